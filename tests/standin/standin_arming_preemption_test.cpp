// A game thread held at each instruction in turn of the first game call, which arms the plugin
// (it writes the death routine's jump under the code lock, with every other thread held for a
// moment), while the DLL unloads, or ended there before it unloads: the game gets its call's
// result, nothing runs in the unloaded DLL, the lock is never left taken, and every byte comes
// back. The path is traced once, stepped; each hold then runs at full speed to a hardware
// breakpoint on that execution of that instruction.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "game/game_interface.h"
#include "injector/internal/shared_state.h"
#include "standin/single_step.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using standin::stepped_thread;
using test_support::host_game;

// The code lock's holder, read from the pool the plugin published (0: free, or no pool).
std::uint32_t code_lock_owner() {
  char name[64];
  std::snprintf(name, sizeof name, "INJECTOR_SHARED_STATE_%lX", GetCurrentProcessId());
  char value[16] = {};
  if (GetEnvironmentVariableA(name, value, sizeof value) == 0) return 0;
  const auto* const pool = reinterpret_cast<const injector::chunk_header*>(std::strtoul(value, nullptr, 16));
  return pool->lock_owner.load();
}

struct unloading {
  plugin_library* plugin;
  std::atomic<bool> began{false};
};

DWORD WINAPI unload(void* context) {
  auto& u = *static_cast<unloading*>(context);
  u.began = true;
  u.plugin->unload();
  return 0;
}

class arming_preemption_test : public ::testing::Test {
 protected:
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  const std::vector<std::uint8_t> own_call = game.bytes(game::setup_call_site);

  const void* entry() const { return game.at(game::setup_call_site); }
  // The places of the first game call's instructions, with the plugin loaded and not armed.
  std::vector<stepped_thread::place> path() {
    plugin_library plugin;
    EXPECT_TRUE(plugin.loaded());
    stepped_thread counting(entry(), 0, 0, true);
    counting.join();
    return counting.trace();
  }
  // Counts of what the holds met, for the test's record.
  int held_the_others = 0;
  int not_reached = 0;
  void record() {
    RecordProperty("with_every_other_thread_held", held_the_others);
    RecordProperty("not_reached", not_reached);
  }
};

TEST_F(arming_preemption_test, a_thread_held_at_any_instruction_of_the_arming_call_while_the_dll_unloads_ends_well) {
  const std::vector<stepped_thread::place> places = path();
  ASSERT_GT(places.size(), 1000u);
  for (std::size_t at = 0; at < places.size(); ++at) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    stepped_thread held(entry(), 0, places[at]);
    if (!held.wait_until_held()) {
      ++not_reached;
      continue;
    }
    if (held.held_the_others()) {  // nothing else could run while it stood there
      ++held_the_others;
      ASSERT_EQ(held.join(), reinterpret_cast<std::uint32_t>(standin_game::setup_callee_result()));
      continue;
    }
    unloading u{&plugin};
    HANDLE unloader = CreateThread(nullptr, 0, unload, &u, 0, nullptr);
    ASSERT_NE(unloader, nullptr);
    // The thread goes on once the unload has put the call back; or, if it holds the code lock,
    // which the unload waits for, once the unload has begun.
    const bool holds_the_lock = code_lock_owner() == held.thread_id();
    while (holds_the_lock ? !u.began.load() : game.bytes(game::setup_call_site) != own_call)
      SwitchToThread();
    held.release();
    const std::uint32_t result = held.join();
    WaitForSingleObject(unloader, INFINITE);
    CloseHandle(unloader);
    EXPECT_EQ(result, reinterpret_cast<std::uint32_t>(standin_game::setup_callee_result()))
        << "held before instruction " << at + 1 << " at 0x" << std::hex << held.held_at();
    ASSERT_EQ(game.changes_since(before), "") << "held before instruction " << at + 1;
    if (HasFailure()) break;
  }
  record();
  EXPECT_LT(not_reached, static_cast<int>(places.size()));
}

TEST_F(arming_preemption_test,
       a_thread_ended_at_any_instruction_of_the_arming_call_leaves_the_unload_and_the_next_load_sound) {
  const std::vector<stepped_thread::place> places = path();
  for (std::size_t at = 0; at < places.size(); ++at) {
    {
      plugin_library plugin;
      ASSERT_TRUE(plugin.loaded());
      stepped_thread held(entry(), 0, places[at]);
      if (!held.wait_until_held()) {
        ++not_reached;
        continue;
      }
      if (held.held_the_others()) {
        ++held_the_others;
        held.join();
        continue;
      }
      held.end();
      unloading u{&plugin};
      HANDLE unloader = CreateThread(nullptr, 0, unload, &u, 0, nullptr);
      ASSERT_NE(unloader, nullptr);
      // Only to name the instruction if the unload never ends.
      const DWORD waited = WaitForSingleObject(unloader, 60000);
      CloseHandle(unloader);
      ASSERT_EQ(waited, WAIT_OBJECT_0) << "ended before instruction " << at + 1 << ": the unload did not end";
    }
    ASSERT_EQ(game.changes_since(before), "") << "ended before instruction " << at + 1;
  }
  record();
  // And the plugin loads and arms as before.
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(game.bytes(game::death_routine, 1)[0], 0xE9) << "the death routine's jump is not in place";
}

}  // namespace
