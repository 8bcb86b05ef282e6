// The real DLL in the real Windows loader, inside the stand-in game at the game's base.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "game/game_interface.h"
#include "standin/standin_game.h"
#include "support/game_memory.h"
#include "support/host_game.h"
#include "support/release_names.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using test_support::game_call;
using test_support::game_routine;
using test_support::host_game;

std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class standin_test : public ::testing::TestWithParam<std::int32_t> {
 protected:
  // The host's routines and data first, then the stand-in's layout and page protections.
  host_game host;
  standin_game game{GetParam()};
  const int own_deaths_before = standin_game::own_death_routine_runs();
  const int setup_calls_before = standin_game::setup_callee_runs();

  std::vector<game_call> shown(const std::string& key) {
    return {
        {game_routine::routine_43dc10, standin::game_object, {}, {}},
        {game_routine::routine_56e210, 0, {0xFFFFFFFF}, {}},
        {game_routine::lookup_text, game::text_table, {}, key},
        {game_routine::show_message,
         0,
         {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(host.text_for(key))), 4000, 2},
         {}},
        {game_routine::routine_55c180, 0, {135, float_bits(1.0f)}, {}},
        {game_routine::routine_4464c0_at_its_address, 0, {0}, {}},
    };
  }

  // One death of the player with this cause, handled by the plugin.
  void die_of(std::int8_t cause, const std::string& key) {
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = cause;
    ASSERT_TRUE(game.die()) << "registers or stack not preserved";
    EXPECT_EQ(host.calls, shown(key)) << "cause " << int{cause};
    EXPECT_EQ(host_game::handled_flag(0), 1);
    ASSERT_TRUE(game.die());  // the same death again: already handled
    EXPECT_EQ(host.calls.size(), 6u);
  }
};

class served_release : public standin_test {};

TEST_P(served_release, load_arm_die_and_unload) {
  ASSERT_TRUE(game.at_preferred_base());
  const auto call_before = game.bytes(game::setup_call_site);
  const auto death_before = game.bytes(game::death_routine);
  ASSERT_EQ(call_before, game.original_call());

  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());

  // Loaded: the call reaches the plugin's trampoline; the death routine is still the game's.
  const auto hooked_call = game.bytes(game::setup_call_site);
  EXPECT_EQ(hooked_call[0], 0xE8);
  EXPECT_TRUE(plugin.reached_from(game.at(game::setup_call_site)));
  EXPECT_EQ(game.protection(game::setup_call_site), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(game.bytes(game::death_routine), death_before);
  ASSERT_TRUE(game.die());
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_deaths_before + 1);
  EXPECT_TRUE(host.calls.empty());

  // Armed by the first return of the game's call.
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(standin_game::setup_callee_runs(), setup_calls_before + 1);
  const auto armed = game.bytes(game::death_routine);
  EXPECT_EQ(armed[0], 0xE9);
  EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine)));
  EXPECT_EQ(game.protection(game::death_routine), static_cast<DWORD>(PAGE_EXECUTE_READ));

  for (const auto& [cause, key] : std::vector<std::pair<std::int8_t, std::string>>{{49, "PANCAKED"},
                                                                                   {50, "PANCAKED"},
                                                                                   {51, "KABOOM"},
                                                                                   {59, "KABOOM"},
                                                                                   {53, "SOAKED"},
                                                                                   {54, "SPLAT"},
                                                                                   {52, "DEAD"},
                                                                                   {-1, "DEAD"}}) {
    die_of(cause, key);
  }
  host.routine_56e210_result = test_support::game_pointer(test_support::routine_56e210_record_address);
  host_game::set_routine_56e210_record_value(1);
  die_of(54, "FRIED");
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_deaths_before + 1);

  // A later call rewrites the same jump.
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(game.bytes(game::death_routine), armed);
  EXPECT_EQ(game.bytes(game::setup_call_site), hooked_call);

  // Unloaded: every byte back, and the game's own routines run again.
  plugin.unload();
  EXPECT_EQ(game.bytes(game::setup_call_site), call_before);
  EXPECT_EQ(game.bytes(game::death_routine), death_before);
  EXPECT_EQ(game.protection(game::setup_call_site), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(game.protection(game::death_routine), static_cast<DWORD>(PAGE_EXECUTE_READ));
  host.calls.clear();
  host_game::handled_flag(0) = 0;
  ASSERT_TRUE(game.die());
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_deaths_before + 2);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(game.bytes(game::death_routine), death_before);
}

TEST_P(served_release, unload_before_the_game_call_gives_back_the_call) {
  const auto before = game.state();
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_NE(game.bytes(game::setup_call_site), game.original_call());
  }
  EXPECT_EQ(game.state(), before);
}

TEST_P(served_release, the_plugin_loads_again_with_fresh_state) {
  for (int round = 0; round < 3; ++round) {
    const auto protections = game.state().page_protections;
    const auto death_before = game.bytes(game::death_routine);
    plugin_library plugin;
    game.run_setup_call();
    EXPECT_EQ(game.bytes(game::death_routine)[0], 0xE9) << "round " << round;
    die_of(53, "SOAKED");
    plugin.unload();
    EXPECT_EQ(game.state().page_protections, protections);
    EXPECT_EQ(game.bytes(game::death_routine), death_before);
    EXPECT_EQ(game.bytes(game::setup_call_site), game.original_call());
  }
}

INSTANTIATE_TEST_SUITE_P(releases, served_release, ::testing::Values(1001, 1002),
                         [](const auto& info) { return test_support::release_name(info.param); });

class unserved_release : public standin_test {};

TEST_P(unserved_release, nothing_changes_before_or_after_unload) {
  const auto before = game.state();
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(game.state(), before);
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  ASSERT_TRUE(game.die());
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_deaths_before + 1);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(game.state(), before);
  plugin.unload();
  EXPECT_EQ(game.state(), before);
}

INSTANTIATE_TEST_SUITE_P(releases, unserved_release, ::testing::Values(0, 1011, 1101, 1111, 3200, 3210),
                         [](const auto& info) { return test_support::release_name(info.param); });

}  // namespace
