// A game thread held before each instruction in turn of the armed game call and of a death, as
// the scheduler may preempt it anywhere, while the DLL unloads: the unload goes on, the thread
// then gets its right result, nothing runs in the unloaded DLL, and every byte comes back.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "game/game_interface.h"
#include "standin/probe_process.h"
#include "standin/single_step.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using standin::stepped_thread;
using test_support::host_game;

DWORD WINAPI unload(void* plugin) {
  static_cast<plugin_library*>(plugin)->unload();
  return 0;
}

struct path_case {
  const char* name;
  std::uint32_t site;  // what the thread enters, and what the unload puts back first
};

class preemption_test : public ::testing::TestWithParam<path_case> {
 protected:
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();

  const void* entry() const { return game.at(GetParam().site); }
  std::uint32_t object() const { return GetParam().site == game::death_routine ? standin::game_object : 0; }
  // Made ready for the path: loaded and armed, a death to come.
  void arm(plugin_library& plugin) {
    ASSERT_TRUE(plugin.loaded());
    ASSERT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = 53;
  }
  // How many instructions the path runs, stepped from its entry with the plugin armed.
  std::uint32_t instructions_of_the_path() {
    plugin_library plugin;
    arm(plugin);
    stepped_thread counting(entry(), object(), 0, true);
    counting.join();
    return counting.instructions();
  }
};

TEST_P(preemption_test, a_thread_held_at_any_instruction_while_the_dll_unloads_ends_well) {
  const std::vector<std::uint8_t> own_bytes = game.bytes(GetParam().site);
  const std::uint32_t instructions = instructions_of_the_path();
  ASSERT_GT(instructions, 10u);
  ASSERT_LT(instructions, 10000u);
  RecordProperty("instructions", static_cast<int>(instructions));

  for (std::uint32_t hold = 1; hold <= instructions; ++hold) {
    const int own_deaths = standin_game::own_death_routine_runs();
    plugin_library plugin;
    arm(plugin);
    stepped_thread held(entry(), object(), hold, true);
    if (!held.wait_until_held()) break;  // a shorter path this time: all of it was covered
    HANDLE unloading = CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
    ASSERT_NE(unloading, nullptr);
    // The unload puts the game's bytes back first; the thread goes on once it has, and once
    // the unload is over if the thread is not inside the DLL (then the unload waits for it).
    while (game.bytes(GetParam().site) != own_bytes)
      SwitchToThread();
    held.release();
    const std::uint32_t result = held.join();
    WaitForSingleObject(unloading, INFINITE);
    CloseHandle(unloading);

    if (GetParam().site == game::setup_call_site) {
      EXPECT_EQ(result, reinterpret_cast<std::uint32_t>(standin_game::setup_callee_result()))
          << "held before instruction " << hold << " at 0x" << std::hex << held.held_at();
    } else {
      // The death went one way or the other: the plugin's handler, or the game's own routine.
      const bool handled = host_game::handled_flag(0) == 1;
      const bool own_ran = standin_game::own_death_routine_runs() == own_deaths + 1;
      EXPECT_NE(handled, own_ran) << "held before instruction " << hold << " at 0x" << std::hex << held.held_at();
      if (handled) {
        EXPECT_EQ(host.calls.size(), 6u) << "held before instruction " << hold;
      }
    }
    ASSERT_EQ(game.changes_since(before), "") << "held before instruction " << hold;
    if (HasFailure()) break;
  }
}

// The held thread is ended where it stands, as a thread killed in the middle of the game's call,
// and then the DLL unloads: the unload does not wait for a thread that will never come back,
// every byte comes back, and the plugin loads and works again (the next round arms it).
TEST_P(preemption_test, a_thread_ended_at_any_instruction_leaves_the_unload_and_the_next_load_sound) {
  const std::uint32_t instructions = instructions_of_the_path();
  for (std::uint32_t hold = 1; hold <= instructions; ++hold) {
    plugin_library plugin;
    arm(plugin);
    stepped_thread held(entry(), object(), hold, true);
    if (!held.wait_until_held()) break;
    held.end();
    HANDLE unloading = CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
    ASSERT_NE(unloading, nullptr);
    // Only to name the instruction if the unload never ends.
    const DWORD waited = WaitForSingleObject(unloading, 60000);
    CloseHandle(unloading);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "ended before instruction " << hold << ": the unload did not end";
    ASSERT_EQ(game.changes_since(before), "") << "ended before instruction " << hold;
  }
  plugin_library plugin;
  arm(plugin);
}

// The process ends while the thread is held at each instruction in turn: it ends, promptly,
// with the code it chose, whatever the thread was doing.
TEST_P(preemption_test, the_process_ends_while_a_thread_is_held_at_any_instruction) {
  const std::uint32_t instructions = instructions_of_the_path();
  const char* const path = GetParam().site == game::death_routine ? "death" : "call";
  for (std::uint32_t hold = 1; hold <= instructions; ++hold) {
    const std::optional<std::uint32_t> ended =
        standin::run_probe("standin_exit_probe.exe " + std::string(path) + " " + std::to_string(hold), 20000);
    ASSERT_TRUE(ended.has_value()) << "held before instruction " << hold << ": the process did not end";
    ASSERT_EQ(*ended, 42u) << "held before instruction " << hold;
  }
}

// The first game call, which arms, is not among them: it runs some 3,000 instructions, mostly
// under the code lock, whose own tests have a holder that stops there.
INSTANTIATE_TEST_SUITE_P(paths, preemption_test,
                         ::testing::Values(path_case{"the_armed_game_call", game::setup_call_site},
                                           path_case{"a_death", game::death_routine}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
