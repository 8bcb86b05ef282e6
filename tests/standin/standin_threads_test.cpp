// The plugin among several game threads: calls at once while it arms and once it is armed,
// calls and deaths while it loads and unloads, and an unload while a thread is inside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "forwarders/forwarder.h"
#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/game_threads.h"
#include "standin/held_thread_unload.h"
#include "standin/probe_process.h"
#include "standin/published_pool.h"
#include "standin/single_step.h"
#include "standin/standin_game.h"
#include "support/host_game.h"
#include "support/idle_threads.h"

namespace {

using standin::game_threads;
using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

class threads_test : public ::testing::Test {
 protected:
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();

  std::function<bool()> game_call() const {
    return [this] { return game.run_setup_call() == standin_game::setup_callee_result(); };
  }
  // A death handled by the plugin shows its message: six game calls, the fifth the message.
  bool handled_death(std::int8_t cause, const char* key) {
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = cause;
    return game.die() && host.calls.size() == 6 && host.calls[2].key == key;
  }
};

TEST_F(threads_test, game_threads_calling_at_once_while_it_arms_and_once_it_is_armed_all_get_their_result) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  {
    game_threads threads(6, game_call());
    threads.wait_for_calls(2000);
    threads.stop();
    EXPECT_EQ(threads.wrong(), 0);
  }
  EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine)));
  EXPECT_EQ(game.protection(game::death_routine), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_EQ(game.protection(game::setup_call_site), static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_TRUE(handled_death(53, "SOAKED"));
  plugin.unload();
  EXPECT_EQ(game.changes_since(before), "");
}

// The game makes its first calls on several threads at once, right after the load: whichever
// of them arms, and whatever stands in its way, the death routine leads to the plugin once they
// have all returned.
class first_calls_test : public threads_test, public ::testing::WithParamInterface<int> {};

struct first_call {
  const standin_game& game;
  std::atomic<bool> start{false};
};

DWORD WINAPI first_call_when_released(void* context) {
  auto& call = *static_cast<first_call*>(context);
  while (!call.start)
    YieldProcessor();
  return call.game.run_setup_call() == standin_game::setup_callee_result() ? 0 : 1;
}

TEST_P(first_calls_test, threads_making_the_first_calls_at_once_arm_the_death_routine_every_time) {
  const int threads = GetParam();
  for (int load = 0; load < 24; ++load) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    first_call call{game};
    std::vector<HANDLE> callers;
    for (int thread = 0; thread < threads; ++thread)
      callers.push_back(CreateThread(nullptr, 0, first_call_when_released, &call, 0, nullptr));
    call.start = true;
    for (HANDLE caller : callers) {
      ASSERT_EQ(WaitForSingleObject(caller, INFINITE), WAIT_OBJECT_0);
      DWORD wrong = 1;
      GetExitCodeThread(caller, &wrong);
      CloseHandle(caller);
      EXPECT_EQ(wrong, 0u) << "load " << load;
    }
    EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine))) << "load " << load << ": not armed";
    EXPECT_TRUE(handled_death(51, "KABOOM")) << "load " << load;
    plugin.unload();
    EXPECT_EQ(game.changes_since(before), "") << "load " << load;
  }
}

INSTANTIATE_TEST_SUITE_P(game_threads, first_calls_test, ::testing::Values(2, 4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

DWORD WINAPI ends_with_the_still_active_code(void*) {
  return STILL_ACTIVE;  // as a thread that returns GetLastError() may
}

// Threads of the process that stand in no unload's way: each unload ends, and every byte is back.
TEST_F(threads_test, an_unload_ends_beside_a_thread_that_ended_with_the_still_active_code) {
  HANDLE ended = CreateThread(nullptr, 0, ends_with_the_still_active_code, nullptr, 0, nullptr);
  ASSERT_NE(ended, nullptr);
  ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  for (int load = 0; load < 2; ++load) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine)));
    plugin.unload();
    EXPECT_EQ(game.changes_since(before), "");
  }
  CloseHandle(ended);
}

TEST_F(threads_test, an_unload_ends_beside_more_than_a_thousand_idle_threads) {
  constexpr int idle = 1100;
  // Not waited for: the first of them are idle by now, the last still starting.
  const test_support::idle_threads threads(idle, test_support::idle_threads::start::not_awaited);
  ASSERT_EQ(threads.count(), static_cast<std::size_t>(idle));
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine)));
  EXPECT_TRUE(handled_death(49, "PANCAKED"));
  plugin.unload();
  EXPECT_EQ(game.changes_since(before), "");
}

// The pool's record of the forwarder whose code begins at entry; null when there is none.
const injector::forwarder_record* pool_record_at(const std::uint8_t* entry) {
  auto* chunk = reinterpret_cast<injector::forwarder_chunk*>(standin::published_pool());
  for (; chunk != nullptr; chunk = chunk->header.next) {
    for (std::uint32_t slot = 0; slot < injector::records_per_chunk; ++slot) {
      if (chunk->code(slot) == entry) return &chunk->records[slot];
    }
  }
  return nullptr;
}

std::size_t pool_chunks() {
  std::size_t chunks = 0;
  for (auto* chunk = reinterpret_cast<injector::forwarder_chunk*>(standin::published_pool()); chunk != nullptr;
       chunk = chunk->header.next)
    ++chunks;
  return chunks;
}

// A game thread stands at the forwarder's first instruction when the plugin unloads: the unload
// does not wait for it, and its slot, which cannot be shown free then, is given back once the
// thread has gone on and later loads fill the pool.
TEST_F(threads_test, a_slot_a_thread_stood_in_at_one_unload_is_given_back_once_later_loads_need_it) {
  const std::uint8_t* entry = nullptr;
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    entry = standin::branch_destination(game.at(game::setup_call_site));
    standin::stepped_thread arriving(game.at(game::setup_call_site), 0, 2);  // past the call, at the forwarder
    ASSERT_TRUE(arriving.wait_until_held());
    ASSERT_EQ(arriving.held_at(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry)));
    plugin.unload();
    const injector::forwarder_record* const left = pool_record_at(entry);
    ASSERT_NE(left, nullptr);
    EXPECT_NE(left->kind, 0u) << "given back while a thread stood in it";
    arriving.release();
    EXPECT_EQ(arriving.join(), reinterpret_cast<std::uintptr_t>(standin_game::setup_callee_result()));
  }
  EXPECT_EQ(game.changes_since(before), "");
  const injector::forwarder_record* const left = pool_record_at(entry);
  const std::size_t chunks = pool_chunks();
  bool given_back = false;
  for (std::uint32_t load = 0; load < 2 * injector::records_per_chunk && !given_back; ++load) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    // Free, or taken again by this load's own patch.
    given_back = left->kind == 0 || left->state.load() == static_cast<std::uint32_t>(injector::forwarder_state::live);
    plugin.unload();
  }
  EXPECT_TRUE(given_back) << "the slot left behind stays taken";
  EXPECT_EQ(pool_chunks(), chunks);
  EXPECT_EQ(game.changes_since(before), "");
}

// No thread can be held, however often it is tried: the unload does not wait for ever, takes
// its bytes back, and leaves the library mapped, for a thread that might still be inside it.
TEST(unheld_unload_test, an_unload_that_can_hold_no_thread_ends_and_keeps_the_library_mapped) {
  const std::optional<std::uint32_t> ended = standin::run_probe("standin_exit_probe.exe unheld-unload");
  ASSERT_TRUE(ended.has_value()) << "the unload did not end";
  EXPECT_EQ(*ended, 0u);
}

// The game loads the plugin again after that: it gets the pinned library back, which changes
// nothing and leaves every call as it was.
TEST(unheld_unload_test, a_load_after_an_unload_that_pinned_the_library_leaves_the_game_as_it_is) {
  const std::optional<std::uint32_t> ended = standin::run_probe("standin_exit_probe.exe unheld-unload-and-load");
  ASSERT_TRUE(ended.has_value()) << "the game hung";
  EXPECT_EQ(*ended, 0u);
}

TEST_F(threads_test, calls_and_deaths_go_on_safely_while_the_plugin_loads_and_unloads) {
  std::atomic<long> deaths{0};
  std::atomic<long> broken_deaths{0};
  game_threads callers(4, game_call());
  // The game enters its death routine from one thread at a time: this one.
  game_threads dier(1, [&] {
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    if (!game.die()) ++broken_deaths;
    ++deaths;
    return true;
  });
  for (int round = 0; round < 40; ++round) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded()) << "round " << round;
    callers.wait_for_more_calls(50);
  }
  callers.stop();
  dier.stop();
  EXPECT_EQ(callers.wrong(), 0);
  EXPECT_EQ(broken_deaths, 0);
  EXPECT_GT(deaths, 0);
  EXPECT_EQ(game.changes_since(before), "");
}

// Game threads make the award call while a plugin's hook on another call changes the award
// call's chain round after round (a hook attached and detached, one replaced in a batch, the last
// one taken off and put back): every call gets the result of a chain that stood, and the game
// gets its bytes back.
TEST_F(threads_test, game_calls_beside_hooks_that_come_and_go_get_the_result_of_a_chain_that_stood) {
  {
    plugin_library plugin("chain_churn_library.dll");
    ASSERT_TRUE(plugin.loaded());
    ASSERT_EQ(game.run_award_points_call(2), 40);
    game_threads callers(4, [this] {
      const int points = game.run_award_points_call(2);
      return points == 20 || points == 21 || points == 40 || points == 41;
    });
    callers.wait_for_calls(1);
    for (int turn = 0; turn < 20; ++turn) {
      EXPECT_EQ(game.run_bonus_call(7, 50), 50) << "turn " << turn;
      callers.wait_for_more_calls(1);
    }
    callers.stop();
    EXPECT_EQ(callers.wrong(), 0);
    EXPECT_EQ(game.run_award_points_call(2), 40);
  }
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(threads_test, an_unload_waits_until_a_thread_inside_the_plugin_has_left_it) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  // The thread enters the plugin's hook and, through it, the game's callee, where it is held.
  const standin::unload_beside_a_held_thread unload = standin::unload_while_a_thread_is_held(
      plugin, {&standin_game::hold_callee, &standin_game::threads_in_callee},
      [this] { return game.run_setup_call() == standin_game::setup_callee_result(); });
  EXPECT_TRUE(unload.thread_out_first) << "the unload finished before the thread was out of the plugin";
  EXPECT_TRUE(unload.right_result);
  EXPECT_EQ(game.changes_since(before), "");
}

// What remains unsound: a thread inside the plugin whose callee loads a library while the DLL
// unloads. The unload holds the loader lock and waits for the thread; the thread waits for the
// lock. The probe sees both stay in their calls, then ends itself.
TEST(loader_lock, a_thread_inside_that_needs_the_loader_lock_and_the_unload_wait_for_each_other) {
  const std::optional<std::uint32_t> ended = standin::run_probe("standin_loader_lock_probe.exe");
  ASSERT_TRUE(ended.has_value()) << "the probe did not end";
  EXPECT_EQ(*ended, 43u) << "44: the unload ended; 45: the thread's load ended";
}

}  // namespace
