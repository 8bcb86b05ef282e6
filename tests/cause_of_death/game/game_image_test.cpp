/*
 * Checks how the game's release is recognised from 4-byte words in its image, and how addresses
 * written for base 0x400000 are moved to the base the module really has. The tests that detect a
 * release build a fake image, plant probe words in it, ask for the version and then compare the
 * answer with the platform calls recorded meanwhile. That record shows which probes were tried, in
 * which order and under which protection. The translation tests set just a module base, since the
 * result depends on arithmetic alone.
 */
#include "game/game_image.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "game/release_probes.h"
#include "injector/platform/fake_platform.h"
#include "support/fake_game_image.h"
#include "support/platform_test.h"
#include "support/release_names.h"

namespace {

using fake_platform::call_kind;

class game_image_test : public test_support::platform_test {
 protected:
  // Protected 4-byte reads of game memory, each one lift and one restore.
  static std::vector<const void*> lifted_reads() {
    std::vector<const void*> reads;
    for (const auto& c : fake_platform::calls()) {
      // A lift asks for execute_readwrite, while the restore asks for the former protection, so
      // filtering on this value counts a read once. The record's order is kept, which lets tests
      // compare the result with the order of the probes.
      if (c.kind == call_kind::change_protection && c.protection == platform::page_execute_readwrite) {
        reads.push_back(c.address);
      }
    }
    return reads;
  }
};

// One release: the word planted at an address, and what detection should then make of it.
struct release_case {
  std::int32_t version;
  std::uint32_t address;
  std::uint32_t value;
  std::size_t reads;  // probes tried up to the match
  // False for a release that is recognised but whose addresses are not served; address_for_version
  // then answers 0.
  bool served;
};

class release_test : public game_image_test, public ::testing::WithParamInterface<release_case> {};

TEST_P(release_test, identifies_the_release_from_its_probe_and_stops_there) {
  const test_support::fake_game_image image;
  image.put_u32(GetParam().address, GetParam().value);
  EXPECT_EQ(game::game_version(), GetParam().version);
  EXPECT_EQ(lifted_reads().size(), GetParam().reads);
  // The last lifted address is that of the matching probe, so no later probe was tried after the
  // match.
  EXPECT_EQ(lifted_reads().back(), image.at(GetParam().address));
  EXPECT_EQ(game::address_for_version(0x4464C0), GetParam().served ? 0x4464C0u : 0u);
}

// The reads column follows the probe order. Releases 1001 and 1002 are told apart by two values of
// the same word at 0x401000, so 1002 needs two reads, and 1011 needs three although it is matched
// at the second distinct address.
INSTANTIATE_TEST_SUITE_P(probes, release_test,
                         ::testing::Values(release_case{1001, 0x401000, 0x53EC8B55, 1, true},
                                           release_case{1002, 0x401000, 0x16197BE9, 2, true},
                                           release_case{1011, 0x8245BC, 38079, 3, false},
                                           release_case{1101, 0x8252FC, 38079, 4, false},
                                           release_case{1111, 0x82533C, 38079, 5, false},
                                           release_case{3200, 0x858D51, 0x3539F633, 6, false},
                                           release_case{3210, 0x858C61, 0x3539F633, 7, false}),
                         [](const auto& info) { return test_support::release_name(info.param.version); });

// Each probe reads its word for itself, even when the previous probe has just read the same
// address, so the address appears twice in the record.
TEST_F(game_image_test, release_1002_reads_the_first_word_twice) {
  const test_support::fake_game_image image;
  image.put_u32(0x401000, 0x16197BE9);
  EXPECT_EQ(game::detect_game_version(), 1002);
  EXPECT_EQ(lifted_reads(), (std::vector<const void*>{image.at(0x401000), image.at(0x401000)}));
}

// Both words match here. The third probe finds 1011 before the fourth could find 1101, so
// reordering the probes would change the answer.
TEST_F(game_image_test, an_earlier_probe_wins_over_a_later_one) {
  const test_support::fake_game_image image;
  image.put_u32(0x8245BC, 38079);
  image.put_u32(0x8252FC, 38079);
  EXPECT_EQ(game::detect_game_version(), 1011);
}

TEST_F(game_image_test, no_match_is_zero_and_serves_no_address) {
  const test_support::fake_game_image image;
  EXPECT_EQ(game::game_version(), 0);
  EXPECT_EQ(lifted_reads().size(), game::release_probes.size());
  for (std::uint32_t address : {0x401000u, 0x4464C0u, 0x748CFBu, 0xFFFFFFFFu}) {
    EXPECT_EQ(game::address_for_version(address), 0u) << std::hex << address;
  }
  // Plain translation does not depend on a recognised release: address 0 still moves by the base's
  // distance from 0x400000.
  EXPECT_EQ(game::game_address(0), image.base() - 0x400000);
}

// The word is changed to the one of release 1002 after the first answer. A second detection would
// return 1002 and leave platform calls behind; the cached answer does neither.
TEST_F(game_image_test, the_second_call_uses_the_cache_and_touches_nothing) {
  const test_support::fake_game_image image;
  image.put_u32(0x401000, 0x53EC8B55);
  ASSERT_EQ(game::game_version(), 1001);
  fake_platform::clear_calls();
  image.put_u32(0x401000, 0x16197BE9);
  EXPECT_EQ(game::game_version(), 1001);
  EXPECT_EQ(game::address_for_version(0x56E580), 0x56E580u);
  EXPECT_TRUE(fake_platform::calls().empty());
}

TEST_F(game_image_test, an_image_that_stops_short_of_a_probe_is_no_match_and_never_lifted_there) {
  // The last two probes lie past the image's end.
  const test_support::fake_game_image image(0x858000);
  EXPECT_EQ(game::detect_game_version(), 0);
  // Seven probes less the two at 0x858D51 and 0x858C61, which lie beyond 0x858000.
  EXPECT_EQ(lifted_reads().size(), 5u);
  for (const auto& c : fake_platform::calls()) {
    if (c.kind == call_kind::change_protection) {
      EXPECT_LT(c.address, image.at(0x858000));
    }
  }
}

// A committed probe is read with its protection lifted and put back, whatever that protection.
struct probe_page_case {
  const char* name;
  std::uint32_t protection;
};

class probe_page_test : public game_image_test, public ::testing::WithParamInterface<probe_page_case> {};

TEST_P(probe_page_test, a_committed_probe_is_read_under_a_lift_and_its_protection_put_back) {
  const test_support::fake_game_image image(0x860000, GetParam().protection);
  image.put_u32(0x401000, 0x53EC8B55);
  EXPECT_EQ(game::detect_game_version(), 1001);
  EXPECT_EQ(lifted_reads(), std::vector<const void*>{image.at(0x401000)});
  // The exact former value must come back, including the guard bit combined with read_only in the
  // guarded case.
  EXPECT_EQ(fake_platform::protection_at(image.at(0x401000)), GetParam().protection);
}

INSTANTIATE_TEST_SUITE_P(protections, probe_page_test,
                         ::testing::Values(probe_page_case{"no_access", platform::page_noaccess},
                                           probe_page_case{"execute_only", platform::page_execute},
                                           probe_page_case{"guarded", platform::page_readonly | platform::page_guard},
                                           probe_page_case{"read_only", platform::page_readonly},
                                           probe_page_case{"execute_read", platform::page_execute_read}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(game_image_test, a_probe_that_is_not_committed_is_no_match_and_never_lifted) {
  const test_support::fake_game_image image;
  image.put_u32(0x401000, 0x53EC8B55);
  fake_platform::unmap(image.at(0x401000), 4);
  EXPECT_EQ(game::detect_game_version(), 0);
  for (const auto& c : fake_platform::calls()) {
    if (c.kind == call_kind::change_protection) {
      EXPECT_NE(c.address, image.at(0x401000));
    }
  }
  // Releases 1001 and 1002 both probe 0x401000, so unmapping that one word costs two lifts.
  EXPECT_EQ(lifted_reads().size(), game::release_probes.size() - 2);  // both probes of that word
}

TEST_F(game_image_test, a_failed_lift_still_reads_a_readable_probe) {
  const test_support::fake_game_image image;
  image.put_u32(0x401000, 0x53EC8B55);
  fake_platform::fail_protection_change();
  EXPECT_EQ(game::detect_game_version(), 1001);
  // One change and not two: after a refused lift there is nothing to restore, and the word is read
  // under the protection it already has.
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 1u);
}

// The first answer is kept, so the second base set here must have no effect on later translations.
TEST_F(game_image_test, the_module_base_is_asked_once) {
  fake_platform::set_module_base(reinterpret_cast<std::uint8_t*>(0x400000));
  EXPECT_EQ(game::game_module_base(), reinterpret_cast<std::uint8_t*>(0x400000));
  fake_platform::set_module_base(reinterpret_cast<std::uint8_t*>(0x10000000));
  EXPECT_EQ(game::game_module_base(), reinterpret_cast<std::uint8_t*>(0x400000));
  EXPECT_EQ(fake_platform::count(call_kind::main_module_base), 1u);
}

struct translation_case {
  const char* name;
  std::uint32_t base;
  std::uint32_t address;
  std::uint32_t expected;
};

class translation_test : public game_image_test, public ::testing::WithParamInterface<translation_case> {};

// The result is address - 0x400000 + base. For base 0x10000000, 0x56E580 becomes 0x16E580 +
// 0x10000000 = 0x1016E580. The pointers are compared and not read through, so no image is needed.
TEST_P(translation_test, moves_every_address_by_the_distance_of_the_base) {
  fake_platform::set_module_base(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(GetParam().base)));
  EXPECT_EQ(game::game_address(GetParam().address),
            reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(GetParam().expected)));
}

// The last case goes below zero: 0 - 0x400000 + 0x300000 is -0x100000, which wraps in 32 bits to
// 0xFFF00000. The case before it lands exactly on 0.
INSTANTIATE_TEST_SUITE_P(
    bases, translation_test,
    ::testing::Values(translation_case{"preferred_base_death_routine", 0x400000, 0x56E580, 0x56E580},
                      translation_case{"preferred_base_call_site", 0x400000, 0x748CFB, 0x748CFB},
                      translation_case{"preferred_base_zero", 0x400000, 0, 0},
                      translation_case{"higher_base_death_routine", 0x10000000, 0x56E580, 0x1016E580},
                      translation_case{"higher_base_call_site", 0x10000000, 0x748CFB, 0x10348CFB},
                      translation_case{"higher_base_zero", 0x10000000, 0, 0x0FC00000},
                      translation_case{"lower_base_first_code_page", 0x300000, 0x401000, 0x301000},
                      translation_case{"lower_base_down_to_zero", 0x300000, 0x100000, 0},
                      translation_case{"lower_base_zero_wraps_around", 0x300000, 0, 0xFFF00000}),
    [](const auto& info) { return std::string(info.param.name); });

// The lifted address is the translated one, and a single read costs a single lift.
TEST_F(game_image_test, read_game_u32_reads_through_translation) {
  const test_support::fake_game_image image;
  image.put_u32(0x82533C, 0xDEADBEEF);
  EXPECT_EQ(game::read_game_u32(0x82533C), 0xDEADBEEFu);
  EXPECT_EQ(lifted_reads(), std::vector<const void*>{image.at(0x82533C)});
}

}  // namespace
