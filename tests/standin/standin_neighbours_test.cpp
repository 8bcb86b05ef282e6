// The plugin beside other plugins that patch the same game code: a second copy of itself (the
// same framework) unloaded in either order, and a hooking library that knows nothing of the
// framework laying its hooks over the plugin's and taking them off after the plugin is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "game/game_interface.h"
#include "standin/foreign_hook.h"
#include "standin/game_threads.h"
#include "standin/standin_game.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

constexpr const char* copy_file = "cause_of_death_copy.dll";
// Free code room in the game's range for the foreign library's detours.
constexpr std::uint32_t foreign_call_detour = 0xA40000;
constexpr std::uint32_t foreign_death_detour = 0xA40100;

class neighbours_test : public ::testing::Test {
 protected:
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();

  // One death: the key the game was made to show, or "" if the plugin did not handle it.
  std::string die_of(std::int8_t cause) {
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = cause;
    EXPECT_TRUE(game.die()) << "registers or stack not preserved";
    for (const auto& call : host.calls) {
      if (call.routine == test_support::game_routine::lookup_text) return call.key;
    }
    return "";
  }
  bool call_returns_its_result() const { return game.run_setup_call() == standin_game::setup_callee_result(); }

  // A hooking library that knows nothing of the framework, over both of the plugin's places.
  struct foreign_hooks {
    explicit foreign_hooks(const standin_game& game)
        : call(game.at(game::setup_call_site), test_support::game_pointer(foreign_call_detour)),
          death(game.at(game::death_routine), test_support::game_pointer(foreign_death_detour)) {}
    standin::foreign_hook call;
    standin::foreign_hook death;
  };
};

struct order_case {
  const char* name;
  bool first_loaded_goes_first;
};

class two_copies_test : public neighbours_test, public ::testing::WithParamInterface<order_case> {};

TEST_P(two_copies_test, each_copy_works_until_it_goes_and_the_game_gets_back_its_own_bytes) {
  auto first = std::make_unique<plugin_library>();
  auto second = std::make_unique<plugin_library>(copy_file);
  ASSERT_TRUE(first->loaded());
  ASSERT_TRUE(second->loaded());
  EXPECT_TRUE(second->reached_from(game.at(game::setup_call_site)));
  ASSERT_TRUE(call_returns_its_result());
  EXPECT_TRUE(second->reached_from(game.at(game::death_routine)));
  EXPECT_EQ(die_of(53), "SOAKED");
  EXPECT_EQ(host.calls.size(), 6u) << "one handler, not two";

  std::unique_ptr<plugin_library>& going = GetParam().first_loaded_goes_first ? first : second;
  std::unique_ptr<plugin_library>& staying = GetParam().first_loaded_goes_first ? second : first;
  going.reset();
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_TRUE(staying->reached_from(game.at(game::death_routine)));
  EXPECT_EQ(die_of(54), "SPLAT");
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(die_of(49), "PANCAKED");

  staying.reset();
  EXPECT_EQ(game.changes_since(before), "");
  const int own_runs = standin_game::own_death_routine_runs();
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(die_of(53), "");
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
}

TEST_P(two_copies_test, each_copy_alone_in_its_turn_hooks_and_arms_as_if_it_were_the_only_one) {
  // The second copy arrives while the first is armed, and the first goes before the game's call.
  auto first = std::make_unique<plugin_library>();
  ASSERT_TRUE(call_returns_its_result());
  auto second = std::make_unique<plugin_library>(copy_file);
  std::unique_ptr<plugin_library>& going = GetParam().first_loaded_goes_first ? first : second;
  std::unique_ptr<plugin_library>& staying = GetParam().first_loaded_goes_first ? second : first;
  going.reset();
  ASSERT_TRUE(call_returns_its_result());
  EXPECT_TRUE(staying->reached_from(game.at(game::setup_call_site)));
  EXPECT_EQ(die_of(51), "KABOOM");
  staying.reset();
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(neighbours_test,
       a_hundred_copies_loaded_in_turn_each_over_the_last_give_the_game_its_own_bytes_when_the_last_goes) {
  // Two copies in turn, the older one going once the newer stands over it: each leaves its
  // forwarders retired under the next, a hundred deep by the end.
  const char* const files[] = {"cause_of_death.dll", copy_file};
  auto top = std::make_unique<plugin_library>(files[0]);
  ASSERT_TRUE(top->loaded());
  ASSERT_TRUE(call_returns_its_result());
  for (int loaded = 1; loaded < 100; ++loaded) {
    auto next = std::make_unique<plugin_library>(files[loaded % 2]);
    ASSERT_TRUE(next->loaded()) << "copy " << loaded;
    ASSERT_TRUE(call_returns_its_result()) << "copy " << loaded;  // arms the newer copy's jump over the older's
    top = std::move(next);
    ASSERT_TRUE(top->reached_from(game.at(game::setup_call_site))) << "copy " << loaded;
    ASSERT_TRUE(top->reached_from(game.at(game::death_routine))) << "copy " << loaded;
  }
  EXPECT_EQ(die_of(51), "KABOOM");
  top.reset();
  EXPECT_EQ(game.changes_since(before), "");
  const int own_runs = standin_game::own_death_routine_runs();
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(die_of(53), "");
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
}

INSTANTIATE_TEST_SUITE_P(unload_orders, two_copies_test,
                         ::testing::Values(order_case{"last_loaded_goes_first", false},
                                           order_case{"first_loaded_goes_first", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(neighbours_test, a_foreign_hook_over_the_plugin_keeps_running_after_the_plugin_went_and_nothing_leads_into_it) {
  auto plugin = std::make_unique<plugin_library>();
  ASSERT_TRUE(call_returns_its_result());
  foreign_hooks foreign(game);
  standin::foreign_hook& call_hook = foreign.call;
  standin::foreign_hook& death_hook = foreign.death;

  // Both hooks run first, then what they copied: the plugin's branches.
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(die_of(53), "SOAKED");
  EXPECT_EQ(call_hook.runs(), 1u);
  EXPECT_EQ(death_hook.runs(), 1u);
  const auto foreign_jump = game.bytes(game::death_routine);

  plugin.reset();
  // What the foreign hooks copied now leads around the gone plugin: to the game's callee, and to
  // the game's own death routine (its first instructions, run where the plugin's forwarder keeps
  // them). The foreign jump stays where it is, and keeps running.
  const int own_runs = standin_game::own_death_routine_runs();
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(call_hook.runs(), 2u);
  for (int death = 1; death <= 2; ++death) {
    EXPECT_EQ(die_of(53), "");
    EXPECT_EQ(death_hook.runs(), 1u + death);
    EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + death);
  }
  EXPECT_EQ(game.bytes(game::death_routine), foreign_jump);

  // Taken off, the foreign hooks put back what they found: branches to the plugin's retired
  // forwarders, which stay, outside every module, and lead around it.
  call_hook.take_off();
  death_hook.take_off();
  for (const std::uint32_t site : {game::setup_call_site, game::death_routine}) {
    EXPECT_TRUE(standin::outside_every_module(standin::branch_destination(game.at(site))));
  }
  EXPECT_TRUE(call_returns_its_result());
  EXPECT_EQ(die_of(50), "");
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 3);
  EXPECT_EQ(death_hook.runs(), 3u);
  EXPECT_EQ(game.protection(game::death_routine), before.page_protections[(game::death_routine - 0x401000) / 0x1000]);
}

TEST_F(neighbours_test, a_foreign_hook_laid_before_the_plugin_runs_again_once_the_plugin_went) {
  auto foreign = std::make_unique<standin::foreign_hook>(game.at(game::death_routine),
                                                         test_support::game_pointer(foreign_death_detour));
  standin::foreign_hook& death_hook = *foreign;
  const int own_runs = standin_game::own_death_routine_runs();
  EXPECT_EQ(die_of(53), "");
  EXPECT_EQ(death_hook.runs(), 1u);
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
  const auto foreign_jump = game.bytes(game::death_routine);
  {
    plugin_library plugin;
    ASSERT_TRUE(call_returns_its_result());
    // The plugin takes the routine's place: its handler runs, and neither the foreign detour
    // nor the routine's own body.
    EXPECT_EQ(die_of(53), "SOAKED");
    EXPECT_EQ(death_hook.runs(), 1u);
  }
  EXPECT_EQ(game.bytes(game::death_routine), foreign_jump);
  EXPECT_EQ(die_of(53), "");
  EXPECT_EQ(death_hook.runs(), 2u);
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 2);
  foreign.reset();  // taken off, and its library gone
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(neighbours_test, a_foreign_hook_taken_off_before_the_plugin_goes_leaves_the_game_its_own_bytes) {
  auto plugin = std::make_unique<plugin_library>();
  ASSERT_TRUE(call_returns_its_result());
  {
    const foreign_hooks foreign(game);
    EXPECT_TRUE(call_returns_its_result());
    EXPECT_EQ(die_of(59), "KABOOM");
  }
  plugin.reset();
  EXPECT_EQ(game.changes_since(before), "");
}

// Eight copies loaded and unloaded in an order drawn at random (the same every run) while game
// threads call: once the threads have stopped, one game call arms whichever copies are loaded, a
// death shows its message once, and when the last copy goes the game has every byte back.
TEST_F(neighbours_test, eight_copies_loaded_and_unloaded_in_random_order_while_threads_call) {
  const std::vector<std::string> files = {"cause_of_death.dll",        "cause_of_death_copy.dll",
                                          "cause_of_death_copy_2.dll", "cause_of_death_copy_3.dll",
                                          "cause_of_death_copy_4.dll", "cause_of_death_copy_5.dll",
                                          "cause_of_death_copy_6.dll", "cause_of_death_copy_7.dll"};
  std::vector<std::unique_ptr<plugin_library>> copies(files.size());
  std::mt19937 draw(20261231);
  for (int step = 0; step < 300; ++step) {
    {
      standin::game_threads calling(4, [this] { return call_returns_its_result(); });
      calling.wait_for_calls(1);
      const std::size_t chosen = draw() % copies.size();
      if (copies[chosen] != nullptr) {
        copies[chosen].reset();
      } else {
        copies[chosen] = std::make_unique<plugin_library>(files[chosen].c_str());
        ASSERT_TRUE(copies[chosen]->loaded()) << "step " << step;
      }
      calling.wait_for_more_calls(1);
      calling.stop();
      ASSERT_EQ(calling.wrong(), 0) << "step " << step;
    }
    ASSERT_TRUE(call_returns_its_result()) << "step " << step;
    const bool any_loaded = std::any_of(copies.begin(), copies.end(), [](const auto& c) { return c != nullptr; });
    const bool armed = std::any_of(copies.begin(), copies.end(), [&](const auto& c) {
      return c != nullptr && c->reached_from(game.at(game::death_routine));
    });
    EXPECT_EQ(armed, any_loaded) << "step " << step;
    EXPECT_EQ(die_of(54), any_loaded ? "SPLAT" : "") << "step " << step;
    if (any_loaded) {
      EXPECT_EQ(host.calls.size(), 6u) << "step " << step << ": one handler, not several";
    }
  }
  for (auto& copy : copies)
    copy.reset();
  EXPECT_EQ(game.changes_since(before), "");
}

}  // namespace
