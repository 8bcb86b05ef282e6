// The worked example, a plugin of another author built on the framework alone, in the stand-in
// game: it doubles the points of the game's other call, beside this plugin or alone, and gives
// the game back its bytes. DOUBLE_POINTS_DLL names the DLL to test (a consumer's build of it);
// by default, this build's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "game/game_interface.h"
#include "standin/foreign_hook.h"
#include "standin/game_threads.h"
#include "standin/standin_game.h"
#include "support/convention_call.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

const char* example_file() {
  const char* const chosen = std::getenv("DOUBLE_POINTS_DLL");
  return chosen != nullptr ? chosen : "examples\\double_points\\double_points.dll";
}

class example_test : public ::testing::Test {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
};

TEST_F(example_test, the_example_doubles_the_points_until_it_is_unloaded) {
  ASSERT_EQ(game.run_award_points_call(3), 30);
  {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded()) << example_file() << ": error " << GetLastError();
    EXPECT_EQ(game.run_award_points_call(3), 60);
    EXPECT_EQ(game.run_award_points_call(-7), -140);
  }
  EXPECT_EQ(game.run_award_points_call(3), 30);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(example_test, the_example_doubles_the_member_call_and_the_stdcall_call_until_it_is_unloaded) {
  ASSERT_EQ(game.run_keeper_award_call(3), 30);
  ASSERT_EQ(game.run_bonus_call(4, 5), 20);
  {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded()) << example_file() << ": error " << GetLastError();
    EXPECT_EQ(game.run_keeper_award_call(3), 60);
    EXPECT_EQ(game.run_keeper_award_call(-7), -140);
    EXPECT_EQ(game.run_bonus_call(4, 5), 40);
    EXPECT_EQ(game.run_bonus_call(-2, 9), -36);
  }
  EXPECT_EQ(game.run_keeper_award_call(3), 30);
  EXPECT_EQ(game.run_bonus_call(4, 5), 20);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(example_test, the_example_s_entry_hook_halves_the_deduction_for_every_caller_until_it_is_unloaded) {
  ASSERT_EQ(game.run_deduct_points(3), 30);
  const auto entry_before = game.bytes(standin_game::deduct_points_routine);
  {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded()) << example_file() << ": error " << GetLastError();
    EXPECT_NE(game.bytes(standin_game::deduct_points_routine), entry_before);
    EXPECT_EQ(game.run_deduct_points(3), 15);
    EXPECT_EQ(game.run_first_deducting_routine(4), 20);
    EXPECT_EQ(game.run_second_deducting_routine(-6), -30);
  }
  EXPECT_EQ(game.run_deduct_points(3), 30);
  EXPECT_EQ(game.run_first_deducting_routine(4), 40);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(example_test, the_example_s_mid_routine_hook_doubles_the_combo_in_eax_until_it_is_unloaded) {
  ASSERT_EQ(game.run_combo(3), 35);
  const auto bytes_before = game.bytes(standin_game::combo_points_in_eax, 6);
  {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded()) << example_file() << ": error " << GetLastError();
    EXPECT_TRUE(example.reached_from(game.at(standin_game::combo_points_in_eax)));
    EXPECT_EQ(game.run_combo(3), 65);
    EXPECT_EQ(game.run_combo(-4), -75);
  }
  EXPECT_EQ(game.bytes(standin_game::combo_points_in_eax, 6), bytes_before);
  EXPECT_EQ(game.run_combo(3), 35);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(example_test, the_example_s_table_slot_hook_doubles_every_actor_s_heal_until_it_is_unloaded) {
  ASSERT_EQ(game.run_heal_call(5), 105);
  const auto table_before = game.bytes(standin_game::actor_table, 16);
  {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded()) << example_file() << ": error " << GetLastError();
    EXPECT_EQ(game.run_heal_call(5), 110);
    EXPECT_EQ(game.run_damage_call(3), 30) << "the neighbouring slot is the game's";
  }
  EXPECT_EQ(game.bytes(standin_game::actor_table, 16), table_before);
  EXPECT_EQ(game.run_heal_call(5), 105);
  EXPECT_EQ(game.changes_since(before), "");
}

// Game threads call the routine through both of its callers while the example loads and
// unloads again and again: every call gets the routine's result, hooked or not, and the
// routine's bytes are its own at the end.
TEST_F(example_test, threads_calling_a_hooked_routine_while_the_example_comes_and_goes_get_right_results) {
  standin::game_threads callers(4, [this] {
    const int first = game.run_first_deducting_routine(2);
    const int second = game.run_second_deducting_routine(3);
    const int combo = game.run_combo(2);
    const int heal = game.run_heal_call(1);
    return (first == 20 || first == 10) && (second == 30 || second == 15) && (combo == 25 || combo == 45) &&
           (heal == 101 || heal == 102);
  });
  callers.wait_for_calls(1);
  for (int round = 0; round < 20; ++round) {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded());
    callers.wait_for_more_calls(1);
    EXPECT_EQ(game.run_deduct_points(8), 40) << "round " << round;
  }
  callers.stop();
  EXPECT_EQ(callers.wrong(), 0);
  EXPECT_EQ(game.changes_since(before), "");
}

// A hooking library that knows nothing of the framework lays an inline hook on the same place as
// the example (a routine's entry, an instruction inside a routine), before the example or over
// it, and takes it off before or after the example goes.
struct foreign_order {
  const char* name;
  bool foreign_first;
  bool foreign_off_first;
};
// The place, the whole instructions its first 5 bytes begin, and a call of the game through it.
struct shared_place {
  const char* name;
  std::uint32_t address;
  std::uint32_t whole_instructions;
  int (standin_game::*call)(int) const;
  int argument;
  int own_result;
  int hooked_result;
};

class foreign_hook_test : public example_test,
                          public ::testing::WithParamInterface<std::tuple<shared_place, foreign_order>> {
 protected:
  int call() const { return (game.*place().call)(place().argument); }
  static const shared_place& place() { return std::get<0>(GetParam()); }
};

TEST_P(foreign_hook_test, both_hooks_run_and_the_place_gets_what_each_found_back) {
  const foreign_order& order = std::get<1>(GetParam());
  std::uint8_t* const site = game.at(place().address);
  std::uint8_t* const detour_room = test_support::game_pointer(0xA40200);
  std::unique_ptr<standin::foreign_hook> foreign;
  auto example = std::make_unique<plugin_library>(example_file());
  if (order.foreign_first) {
    example.reset();
    foreign = std::make_unique<standin::foreign_hook>(site, detour_room, place().whole_instructions);
    example = std::make_unique<plugin_library>(example_file());
  } else {
    foreign = std::make_unique<standin::foreign_hook>(site, detour_room, place().whole_instructions);
  }
  ASSERT_TRUE(example->loaded());
  EXPECT_EQ(call(), place().hooked_result);
  EXPECT_EQ(foreign->runs(), 1u);
  if (order.foreign_off_first) {
    foreign->take_off();
    // Laid first, the foreign library writes the bytes it kept over the example's jump: the
    // place runs as the game's own; laid over the example, it gives the example's jump back.
    EXPECT_EQ(call(), order.foreign_first ? place().own_result : place().hooked_result);
    example.reset();
  } else {
    example.reset();
    EXPECT_EQ(call(), place().own_result);  // the foreign hook runs on alone
    EXPECT_EQ(foreign->runs(), 2u);
    foreign->take_off();
  }
  EXPECT_EQ(call(), place().own_result);
  foreign.reset();
  if (order.foreign_first || order.foreign_off_first) {
    EXPECT_EQ(game.changes_since(before), "");
  } else {
    // Taken off last, the foreign hook puts back what it found: the example's jump, which now
    // leads to a retired forwarder outside every module, and on through the replaced
    // instructions' copy.
    EXPECT_TRUE(standin::outside_every_module(standin::branch_destination(site)));
  }
}

INSTANTIATE_TEST_SUITE_P(orders, foreign_hook_test,
                         ::testing::Combine(
                             // mov eax, [esp+4]; lea eax, [eax+eax*4] at the entry; add esp, 4; add eax, 5 inside
                             ::testing::Values(shared_place{"entry", standin_game::deduct_points_routine, 7,
                                                            &standin_game::run_first_deducting_routine, 4, 40, 20},
                                               shared_place{"inside_a_routine", standin_game::combo_points_in_eax, 6,
                                                            &standin_game::run_combo, 4, 45, 85}),
                             ::testing::Values(foreign_order{"foreign_first_and_off_first", true, true},
                                               foreign_order{"foreign_first_and_off_last", true, false},
                                               foreign_order{"foreign_over_the_example_and_off_first", false, true},
                                               foreign_order{"foreign_over_the_example_and_off_last", false, false})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Entered as the game's callers enter them, the hooked calls keep every register the game
// relies on and the stack as the convention leaves it.
TEST_F(example_test, the_example_s_member_call_and_stdcall_hooks_keep_the_conventions) {
  plugin_library example(example_file());
  ASSERT_TRUE(example.loaded());
  const test_support::convention_outcome keeper =
      test_support::call_by_convention({game.at(standin_game::keeper_award_routine),
                                        injector::convention::c,
                                        {3},
                                        0,
                                        0,
                                        test_support::result_register::eax});
  EXPECT_EQ(keeper.broken, "");
  EXPECT_EQ(keeper.eax, 60u);
  const test_support::convention_outcome bonus = test_support::call_by_convention({game.at(standin_game::bonus_routine),
                                                                                   injector::convention::c,
                                                                                   {4, 5},
                                                                                   0,
                                                                                   0,
                                                                                   test_support::result_register::eax});
  EXPECT_EQ(bonus.broken, "");
  EXPECT_EQ(bonus.eax, 40u);
}

// A second module on the same framework, here a copy of the example under another name, chains
// its hooks onto the first one's, in every convention and on the routine's entry; either may
// go first.
TEST_F(example_test, two_copies_of_the_example_chain_their_hooks_of_every_convention_and_unload_in_either_order) {
  const std::string copy = std::string(example_file()) + ".copy.dll";
  ASSERT_TRUE(CopyFileA(example_file(), copy.c_str(), FALSE)) << "error " << GetLastError();
  for (const bool first_goes_first : {true, false}) {
    {
      plugin_library first(example_file());
      plugin_library second(copy.c_str());
      ASSERT_TRUE(first.loaded());
      ASSERT_TRUE(second.loaded());
      EXPECT_EQ(game.run_award_points_call(3), 120);
      EXPECT_EQ(game.run_keeper_award_call(3), 120);
      EXPECT_EQ(game.run_bonus_call(4, 5), 80);
      EXPECT_EQ(game.run_first_deducting_routine(4), 10);  // an entry hook chained onto another
      (first_goes_first ? first : second).unload();
      EXPECT_EQ(game.run_award_points_call(3), 60);
      EXPECT_EQ(game.run_keeper_award_call(3), 60);
      EXPECT_EQ(game.run_bonus_call(4, 5), 40);
      EXPECT_EQ(game.run_first_deducting_routine(4), 20);
    }
    EXPECT_EQ(game.run_keeper_award_call(3), 30);
    EXPECT_EQ(game.run_bonus_call(4, 5), 20);
    EXPECT_EQ(game.changes_since(before), "") << (first_goes_first ? "first unloaded first" : "second unloaded first");
  }
  DeleteFileA(copy.c_str());
}

// The example asks for nothing at unload: the entry point alone gives the run-time's buffers and
// handles back.
TEST_F(example_test, load_and_unload_cycles_of_the_example_leave_committed_memory_and_handles_as_they_were) {
  const auto cycle = [this] {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded());
    ASSERT_EQ(game.run_award_points_call(3), 60);
  };
  // Warm up first: the loader, the heap and Wine settle during the first cycles.
  for (int round = 0; round < 20; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle()) << "round " << round;
  const std::uint64_t memory_before = standin::committed_private_bytes();
  const std::uint32_t handles_before = standin::open_handles();
  for (int round = 0; round < 110; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle()) << "round " << round;
  const std::uint64_t memory_after = standin::committed_private_bytes();
  EXPECT_EQ(standin::open_handles(), handles_before);
  // One more heap segment may come by chance; a few hundred bytes kept per cycle take several.
  EXPECT_LE(memory_after, memory_before + 64 * 1024) << "grew by " << (memory_after - memory_before) << " bytes";
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(example_test, the_example_and_this_plugin_side_by_side_each_keep_their_hooks) {
  plugin_library example(example_file());
  ASSERT_TRUE(example.loaded());
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    EXPECT_EQ(game.run_award_points_call(5), 100);
  }
  EXPECT_EQ(game.run_award_points_call(5), 100);
  example.unload();
  EXPECT_EQ(game.changes_since(before), "");
}

}  // namespace
