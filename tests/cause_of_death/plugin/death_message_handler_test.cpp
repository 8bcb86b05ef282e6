// The handler is entered as the game enters its death routine: a member call at 0x56E580,
// whose first bytes jump to the handler.
#include "plugin/death_message_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "game/game_address_table.h"
#include "game/game_interface.h"
#include "injector/detail/code_access.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace {

using test_support::game_call;
using test_support::game_routine;
using test_support::host_game;

// A recognisable object value for the member call. The first routine the handler calls is expected
// to receive the same value, so losing it on the way in would show in the recorded calls.
constexpr std::uint32_t game_object = 0x00C0FFEE;

// Recorded arguments are 32-bit words, so a float argument is compared by its bit pattern; 1.0f is
// 0x3F800000. Copying the bytes avoids reading a float through a pointer to another type.
std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class death_message_handler_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table leads to a routine of its own, to show that the handler calls through it.
    saved_table = game::game_address_table;
    game::game_address_table.routine_4464c0 =
        test_support::game_pointer<std::remove_pointer_t<game::routine_4464c0_fn>>(
            test_support::table_routine_4464c0_address);

    // Writes a five-byte relative jump, 0xE9 and a 32-bit displacement, over the start of the
    // routine. The displacement counts from the end of the jump, hence the + 5. Unsigned
    // wrap-around serves a handler at a lower address: for one at 0x500000, 0x500000 - 0x56E585
    // gives 0xFFF91A7B, which leads backwards.
    std::uint8_t* const routine = test_support::game_pointer(game::death_routine);
    routine[0] = 0xE9;
    const std::uint32_t displacement =
        injector::address_value(reinterpret_cast<const void*>(&plugin::death_message_handler)) -
        (game::death_routine + 5);
    // The operand starts one byte into the jump and may be unaligned, so it is copied as bytes.
    std::memcpy(routine + 1, &displacement, sizeof displacement);
  }

  // Enters the death routine as the game does; fails the test if the stack or a register the
  // game relies on was not preserved.
  static void die() {
    EXPECT_EQ(test_support::call_as_game(game::death_routine, game_object), 0u)
        << "1 EBX, 2 ESI, 4 EDI, 8 EBP, 16 ESP not preserved";
  }

  // The complete record of one handled death, in the order the handler must make its calls. Only
  // the key varies with the cause, and with it the text shown.
  std::vector<game_call> handled_death_calls(const std::string& key) {
    // The message must receive the very pointer the host hands out for this key, so the address is
    // compared and not the characters.
    const char* const text = host.text_for(key);
    return {
        {game_routine::routine_43dc10, game_object, {}, {}},
        {game_routine::routine_56e210, 0, {0xFFFFFFFF}, {}},
        {game_routine::lookup_text, game::text_table, {}, key},
        {game_routine::show_message, 0, {injector::address_value(text), 4000, 2}, {}},
        {game_routine::routine_55c180, 0, {135, float_bits(1.0f)}, {}},
        {game_routine::routine_4464c0_through_the_table, 0, {0}, {}},
    };
  }

  // The table is shared by the whole program, so the entry replaced in SetUp must not stay for
  // later tests.
  void TearDown() override { game::game_address_table = saved_table; }

  host_game host;
  game::game_address_entries saved_table{};
};

// The code is a signed byte, so the cases reach from -128 to 127.
struct cause_case {
  std::int8_t cause_code;
  const char* key;
};

class cause_of_death_test : public death_message_handler_test, public ::testing::WithParamInterface<cause_case> {};

TEST_P(cause_of_death_test, shows_the_key_of_the_cause) {
  host_game::cause_code() = GetParam().cause_code;
  die();
  // Stops the test when calls are missing, as indexing the third call below would then run past
  // the end of the record.
  ASSERT_EQ(host.calls.size(), 6u);
  EXPECT_EQ(host.calls[2].key, GetParam().key);
  EXPECT_EQ(host.calls, handled_death_calls(GetParam().key));
  EXPECT_EQ(host_game::handled_flag(0), 1);
}

// Codes 49 to 51, 53, 54 and 59 have keys of their own, some shared. The codes between them, the
// neighbours 48 and 60, zero and both ends of the signed range fall back to DEAD.
INSTANTIATE_TEST_SUITE_P(cause_codes, cause_of_death_test,
                         ::testing::Values(cause_case{49, "PANCAKED"}, cause_case{50, "PANCAKED"},
                                           cause_case{51, "KABOOM"}, cause_case{59, "KABOOM"}, cause_case{53, "SOAKED"},
                                           cause_case{54, "SPLAT"}, cause_case{52, "DEAD"}, cause_case{55, "DEAD"},
                                           cause_case{56, "DEAD"}, cause_case{57, "DEAD"}, cause_case{58, "DEAD"},
                                           cause_case{48, "DEAD"}, cause_case{60, "DEAD"}, cause_case{0, "DEAD"},
                                           cause_case{-1, "DEAD"}, cause_case{-128, "DEAD"}, cause_case{127, "DEAD"}),
                         [](const auto& info) {
                           // Widened to int so that the code is formatted and negated as a number.
                           // A test name cannot hold a minus sign, so -128 becomes minus_128_DEAD.
                           const int code = info.param.cause_code;
                           return (code < 0 ? "minus_" + std::to_string(-code) : std::to_string(code)) + "_" +
                                  info.param.key;
                         });

TEST_F(death_message_handler_test, the_keys_are_static_strings_that_outlive_the_call) {
  host_game::cause_code() = 53;
  die();
  ASSERT_EQ(host.calls.size(), 6u);
  // Keeps the bare pointer from the first death. It is read again after a second death with
  // another key, when a buffer reused or released by the handler would no longer hold SOAKED.
  const char* const key = host.last_key;
  // Without clearing the flag the second entry would return at once and look up no key.
  host_game::handled_flag(0) = 0;
  host_game::cause_code() = 49;
  die();
  EXPECT_STREQ(key, "SOAKED");
  EXPECT_STREQ(host.last_key, "PANCAKED");
}

TEST_F(death_message_handler_test, a_burning_record_is_fried_and_the_character_is_not_read) {
  host.routine_56e210_result = test_support::game_pointer(test_support::routine_56e210_record_address);
  host_game::set_routine_56e210_record_value(1);
  // Reading the cause through this address would fault, so the record must be tested first and
  // must settle the key by itself.
  host_game::set_character(0, test_support::no_access_page_address);
  die();
  EXPECT_EQ(host.calls, handled_death_calls("FRIED"));
}

TEST_F(death_message_handler_test, any_non_zero_value_of_the_record_is_fried) {
  host.routine_56e210_result = test_support::game_pointer(test_support::routine_56e210_record_address);
  // Only the top bit is set. A test of the low byte, or a signed test for greater than zero, would
  // miss it and show SPLAT for code 54.
  host_game::set_routine_56e210_record_value(0x80000000);
  host_game::cause_code() = 54;
  die();
  ASSERT_EQ(host.calls.size(), 6u);
  EXPECT_EQ(host.calls[2].key, "FRIED");
}

struct record_case {
  const char* name;
  bool record;
  std::uint32_t value;
};

class no_burn_test : public death_message_handler_test, public ::testing::WithParamInterface<record_case> {};

// A missing record and a record whose field is zero must lead to the same place: the cause code is
// read and 49 gives PANCAKED.
TEST_P(no_burn_test, without_a_burning_record_the_cause_decides) {
  if (GetParam().record) {
    host.routine_56e210_result = test_support::game_pointer(test_support::routine_56e210_record_address);
    host_game::set_routine_56e210_record_value(GetParam().value);
  }
  host_game::cause_code() = 49;
  die();
  EXPECT_EQ(host.calls, handled_death_calls("PANCAKED"));
}

INSTANTIATE_TEST_SUITE_P(records, no_burn_test,
                         ::testing::Values(record_case{"null_record", false, 0}, record_case{"zero_field", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(death_message_handler_test, an_already_handled_death_calls_reads_and_writes_nothing) {
  // Any non-zero flag means handled, not just the 1 that the handler writes. The comparison below
  // also shows that the 7 is not overwritten.
  host_game::handled_flag(0) = 7;
  host_game::set_character(0, test_support::no_access_page_address);
  std::vector<std::uint8_t> before(host_game::player_record(0), host_game::player_record(0) + game::player_info_size);
  die();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(
      std::vector<std::uint8_t>(host_game::player_record(0), host_game::player_record(0) + game::player_info_size),
      before);
}

// Three entries make one set of six calls, because the flag set by the first stops the other two.
// Once it is cleared, the next entry adds six more.
TEST_F(death_message_handler_test, each_death_is_handled_once) {
  host_game::cause_code() = 51;
  die();
  die();
  die();
  EXPECT_EQ(host.calls.size(), 6u);
  host_game::handled_flag(0) = 0;  // the game clears it for the next life
  die();
  EXPECT_EQ(host.calls.size(), 12u);
}

// The flag must be set before the first game routine is called. Set any later, the nested entry
// would handle the death again and call the same routine, without end.
TEST_F(death_message_handler_test, a_nested_entry_from_the_first_routine_returns_at_once) {
  int nested = 0;
  host.during_routine_43dc10 = [&] {
    ++nested;
    die();
  };
  host_game::cause_code() = 54;
  die();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(host.calls, handled_death_calls("SPLAT"));
}

// Index 1 leads to a character with code 50, index 2 to one with code 53. The index changes during
// the first game call, so a handler that read it again afterwards would show SOAKED and might mark
// record 2.
TEST_F(death_message_handler_test, the_record_chosen_at_entry_is_kept_when_the_index_changes) {
  host_game::player_index() = 1;
  std::uint8_t* const other_character = test_support::game_pointer(test_support::character_record_address + 0x800);
  other_character[game::character_cause_code] = 53;
  host_game::cause_code() = 50;
  host_game::set_character(1, test_support::character_record_address);
  host_game::set_character(2, test_support::character_record_address + 0x800);
  host.during_routine_43dc10 = [] { host_game::player_index() = 2; };
  die();
  EXPECT_EQ(host.calls, handled_death_calls("PANCAKED"));
  EXPECT_EQ(host_game::handled_flag(1), 1);
  EXPECT_EQ(host_game::handled_flag(2), 0);
}

TEST_F(death_message_handler_test, the_character_is_read_after_the_first_game_calls) {
  // The game may give the player a character record only while it handles the death.
  host_game::set_character(0, test_support::no_access_page_address);
  // Replaces the unreadable character during the first call; a handler that fetched the character
  // at entry would still hold the old address and fault.
  host.during_routine_43dc10 = [] { host_game::set_character(0, test_support::character_record_address); };
  host_game::cause_code() = 59;
  die();
  EXPECT_EQ(host.calls, handled_death_calls("KABOOM"));
}

// The index is used as it stands, neither clamped nor rejected: -1 marks the record just before
// the first one and leaves record 0 unmarked.
TEST_F(death_message_handler_test, a_negative_index_selects_the_record_before_the_table) {
  host_game::player_index() = -1;
  host_game::cause_code() = 53;
  die();
  EXPECT_EQ(host_game::handled_flag(-1), 1);
  EXPECT_EQ(host_game::handled_flag(0), 0);
  EXPECT_EQ(host.calls, handled_death_calls("SOAKED"));
}

TEST_F(death_message_handler_test, a_player_without_a_character_is_dead_and_nothing_is_read_through_it) {
  // A null character must be noticed before its cause code is read; the key is then the same as
  // for an unlisted code.
  host_game::set_character(0, 0);
  die();
  EXPECT_EQ(host.calls, handled_death_calls("DEAD"));
}

TEST_F(death_message_handler_test, the_text_of_lookup_text_is_passed_on_untested) {
  host_game::cause_code() = 49;
  die();
  ASSERT_EQ(host.calls.size(), 6u);
  // The first argument of show_message is exactly what lookup_text returned, with no check or copy
  // between them.
  EXPECT_EQ(host.calls[3].arguments[0], injector::address_value(host.text_for("PANCAKED")));
}

// Tests the checker that die() relies on: a result of 0 means something only if broken callees
// yield other values. An unbalanced stack gives 16, and lost ESI and EBP give 2 | 8 = 10, so
// several faults can be told apart in one result.
TEST(call_as_game, notices_a_callee_that_breaks_the_convention) {
  EXPECT_EQ(
      test_support::call_as_game(
          injector::address_value(reinterpret_cast<const void*>(&test_support::convention_breaker_pops_a_word)), 0),
      16u);
  EXPECT_EQ(test_support::call_as_game(injector::address_value(reinterpret_cast<const void*>(
                                           &test_support::convention_breaker_clobbers_esi_and_ebp)),
                                       0),
            2u | 8u);
}

}  // namespace
