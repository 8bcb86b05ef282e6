#include "injector/detail/code_access.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "injector/platform/fake_platform.h"
#include "patching/protection_guard.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"
#include "support/test_threads.h"

namespace {

using fake_platform::call_kind;

class code_access_test : public test_support::platform_test {
 protected:
  void SetUp() override { fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read); }
  test_support::executable_memory memory{fake_platform::page_size};
  std::uint8_t* at(std::size_t offset) const { return memory.data() + offset; }

  // Every change of protection, as (address, size, protection).
  static std::vector<std::tuple<const void*, std::uint32_t, std::uint32_t>> protection_changes() {
    std::vector<std::tuple<const void*, std::uint32_t, std::uint32_t>> changes;
    for (const auto& c : fake_platform::calls()) {
      if (c.kind == call_kind::change_protection) changes.emplace_back(c.address, c.size, c.protection);
    }
    return changes;
  }
};

TEST_F(code_access_test, reads_little_endian_words_at_unaligned_addresses) {
  const std::uint8_t bytes[] = {0x55, 0x8B, 0xEC, 0x53};
  std::memcpy(at(0x21), bytes, sizeof bytes);
  EXPECT_EQ(injector::read_code_u32(at(0x21)), 0x53EC8B55u);
  EXPECT_EQ(injector::read_code_u8(at(0x22)), 0x8Bu);
  using change = std::tuple<const void*, std::uint32_t, std::uint32_t>;
  EXPECT_EQ(protection_changes(), (std::vector<change>{{at(0x21), 4, platform::page_execute_readwrite},
                                                       {at(0x21), 4, platform::page_execute_read},
                                                       {at(0x22), 1, platform::page_execute_readwrite},
                                                       {at(0x22), 1, platform::page_execute_read}}));
  EXPECT_EQ(fake_platform::count(call_kind::is_readable), 0u);
}

TEST_F(code_access_test, after_a_failed_lift_a_readable_page_is_still_read) {
  at(0x40)[0] = 0x7F;
  fake_platform::fail_protection_change();
  EXPECT_EQ(injector::read_code_u8(at(0x40)), 0x7Fu);
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 1u);
}

TEST_F(code_access_test, after_a_failed_lift_an_unreadable_page_is_left_alone_and_reads_nothing) {
  std::memset(at(0x40), 0, 4);
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_noaccess);
  fake_platform::fail_protection_change();
  EXPECT_EQ(injector::read_code_u32(at(0x40)), std::nullopt);
  fake_platform::fail_protection_change();
  EXPECT_EQ(injector::read_code_u8(at(0x40)), std::nullopt);
}

TEST_F(code_access_test, after_a_failed_lift_a_read_only_page_is_not_written) {
  std::memset(at(0x50), 0x90, 5);
  fake_platform::fail_protection_change();
  const std::uint8_t call[] = {0xE8, 0, 0, 0, 0};
  injector::copy_to_code(at(0x50), call, 5, true);
  const std::uint8_t unchanged[] = {0x90, 0x90, 0x90, 0x90, 0x90};
  EXPECT_EQ(std::memcmp(at(0x50), unchanged, 5), 0);
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 1u);  // the failed lift, no restore
}

TEST_F(code_access_test, after_a_failed_lift_a_writable_page_is_written) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_readwrite);
  fake_platform::fail_protection_change();
  const std::uint8_t word[] = {0xBE, 0xBA, 0xFE, 0xCA};
  injector::copy_to_code(at(0x60), word, 4, true);
  std::uint32_t value;
  std::memcpy(&value, at(0x60), 4);
  EXPECT_EQ(value, 0xCAFEBABEu);
}

struct copy_case {
  const char* name;
  std::uint32_t page_protection;
  std::uint32_t size;
  bool lift_protection;
  std::size_t read_protection_calls;  // a readable page is read as it stands
  std::size_t write_protection_calls;
};

class copy_test : public code_access_test, public ::testing::WithParamInterface<copy_case> {};

TEST_P(copy_test, copies_both_ways_and_lifts_only_where_needed_and_asked) {
  const auto& param = GetParam();
  const std::array<std::uint8_t, 5> original = {1, 2, 3, 4, 5};
  std::memcpy(at(0x70), original.data(), original.size());
  fake_platform::map(memory.data(), fake_platform::page_size, param.page_protection);
  std::array<std::uint8_t, 5> buffer = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

  EXPECT_TRUE(injector::copy_from_code(at(0x70), buffer.data(), param.size, param.lift_protection));
  for (std::size_t i = 0; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], i < param.size ? original[i] : 0xEE) << i;
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), param.read_protection_calls);
  EXPECT_EQ(fake_platform::protection_at(at(0x70)), param.page_protection);

  const std::array<std::uint8_t, 5> replacement = {9, 8, 7, 6, 5};
  fake_platform::clear_calls();
  injector::copy_to_code(at(0x70), replacement.data(), param.size, param.lift_protection);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(at(0x70)[i], i < param.size ? replacement[i] : original[i]) << i;
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), param.write_protection_calls);
  EXPECT_EQ(fake_platform::protection_at(at(0x70)), param.page_protection);
}

TEST_F(code_access_test, a_read_of_a_page_that_cannot_be_read_or_lifted_fails) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_noaccess);
  fake_platform::fail_protection_change();
  std::array<std::uint8_t, 5> buffer = {};
  EXPECT_FALSE(injector::copy_from_code(at(0x70), buffer.data(), 5, true));
}

// A page that cannot be read as it stands reads as readable while another thread's guard has it
// lifted; that thread puts the protection back whenever it is done. A lifting read must not take
// that lift for its own: it waits for the lock, as the lift's holder relies on, and reads under
// its own.
TEST_F(code_access_test, a_lifting_read_of_an_unreadable_page_waits_for_another_threads_lift_to_end) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_noaccess);
  const std::array<std::uint8_t, 5> original = {1, 2, 3, 4, 5};
  std::memcpy(at(0x70), original.data(), original.size());
  std::atomic<bool> lifted{false};
  std::atomic<bool> read_done{false};
  std::array<std::uint8_t, 5> buffer = {};
  test_support::run_in_threads(2, [&](int thread) {
    if (thread == 0) {
      const injector::protection_guard guard(at(0x70), 5);
      EXPECT_TRUE(guard.lifted());
      const std::uint32_t before = fake_platform::clock();
      lifted = true;
      // The reader either finishes or, waiting for the lock, sleeps (which moves the clock).
      while (!read_done && fake_platform::clock() == before)
        test_support::yield_now();
      EXPECT_FALSE(read_done.load()) << "read while another thread's lift stood";
    } else {
      while (!lifted)
        test_support::yield_now();
      EXPECT_TRUE(injector::copy_from_code(at(0x70), buffer.data(), 5, true));
      read_done = true;
    }
  });
  EXPECT_EQ(buffer, original);
  EXPECT_EQ(fake_platform::protection_at(at(0x70)), platform::page_noaccess);
}

constexpr auto readable = platform::page_execute_read;
constexpr auto execute_only = platform::page_execute;
INSTANTIATE_TEST_SUITE_P(cases, copy_test,
                         ::testing::Values(copy_case{"lifted", readable, 5, true, 0, 2},
                                           copy_case{"unlifted", readable, 5, false, 0, 0},
                                           copy_case{"partial", readable, 3, true, 0, 2},
                                           copy_case{"empty", readable, 0, true, 0, 0},
                                           copy_case{"lifted_on_an_execute_only_page", execute_only, 5, true, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(address_arithmetic, wraps_modulo_two_to_the_32) {
  EXPECT_EQ(injector::offset_address(reinterpret_cast<void*>(0xFFFFFFF0u), 0x20),
            reinterpret_cast<std::uint8_t*>(0x10));
  EXPECT_EQ(injector::offset_address(reinterpret_cast<void*>(0x1000), 0xFFFFFFFBu),
            reinterpret_cast<std::uint8_t*>(0xFFB));
}

struct atomic_write_case {
  const char* name;
  std::uint32_t offset;  // from an 8-byte boundary
  bool holds_the_other_threads;
};

class atomic_write_test : public code_access_test, public ::testing::WithParamInterface<atomic_write_case> {};

TEST_P(atomic_write_test, leaves_exactly_the_new_bytes_and_the_protection_as_it_was) {
  std::memset(at(0x40), 0x90, 0x20);
  const std::uint8_t jump[5] = {0xE9, 0x12, 0x34, 0x56, 0x78};
  std::uint8_t* const site = at(0x48 + GetParam().offset);
  EXPECT_TRUE(injector::write_code_atomically(site, jump, sizeof jump));
  std::vector<std::uint8_t> expected(0x20, 0x90);
  std::memcpy(expected.data() + 8 + GetParam().offset, jump, sizeof jump);
  EXPECT_EQ(std::vector<std::uint8_t>(at(0x40), at(0x60)), expected);
  EXPECT_EQ(fake_platform::protection_at(site), platform::page_execute_read);
  // Only where no single store and no wait in the first word can cover the bytes.
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), GetParam().holds_the_other_threads ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(offsets, atomic_write_test,
                         ::testing::Values(atomic_write_case{"at_the_word_start", 0, false},
                                           atomic_write_case{"one_in", 1, false}, atomic_write_case{"two_in", 2, false},
                                           atomic_write_case{"ending_at_the_word_boundary", 3, false},
                                           atomic_write_case{"across_two_words_four_in", 4, false},
                                           atomic_write_case{"across_two_words_five_in", 5, false},
                                           atomic_write_case{"across_two_words_six_in", 6, false},
                                           atomic_write_case{"first_byte_alone_in_the_first_word", 7, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(code_access_test, a_split_write_whose_threads_cannot_be_held_writes_nothing) {
  std::memset(at(0x40), 0x90, 0x20);
  const std::uint8_t jump[5] = {0xE9, 0x12, 0x34, 0x56, 0x78};
  fake_platform::fail_thread_holding();
  EXPECT_FALSE(injector::write_code_atomically(at(0x4F), jump, sizeof jump));
  EXPECT_EQ(std::vector<std::uint8_t>(at(0x40), at(0x60)), std::vector<std::uint8_t>(0x20, 0x90));
  EXPECT_EQ(fake_platform::protection_at(at(0x4F)), platform::page_execute_read);
}

}  // namespace
