// A game thread held at each instruction in turn of a call of a routine whose entry the worked
// example hooks (the entry's jump, the forwarder, the example's chain, the copy of the routine's
// first instructions, the rest of the routine), while the example unloads, or ended there
// before it unloads: the game gets the routine's result, nothing runs in the unloaded DLL, and
// every byte comes back. The path is short, so each hold steps to its instruction by count:
// the forwarder's slot, and so the addresses on the path, change from one load to the next.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/single_step.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using standin::stepped_thread;

const char* example_file() {
  const char* const chosen = std::getenv("DOUBLE_POINTS_DLL");
  return chosen != nullptr ? chosen : "examples\\double_points\\double_points.dll";
}

DWORD WINAPI unload(void* plugin) {
  static_cast<plugin_library*>(plugin)->unload();
  return 0;
}

class entry_hook_preemption_test : public ::testing::Test {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  const std::vector<std::uint8_t> own_entry = game.bytes(standin_game::deduct_points_routine);

  const void* entry() const { return game.at(standin_game::deduct_eight_routine); }
  static constexpr std::uint32_t hooked_result = 40;
  static constexpr std::uint32_t own_result = 80;

  // How many instructions the call executes, with the example loaded.
  std::uint32_t path_length() {
    plugin_library example(example_file());
    EXPECT_TRUE(example.loaded());
    stepped_thread counting(entry(), 0, 0);
    EXPECT_EQ(counting.join(), hooked_result);
    return counting.instructions();
  }
  int not_reached = 0;
};

TEST_F(entry_hook_preemption_test,
       a_thread_held_at_any_instruction_of_the_hooked_call_while_the_dll_unloads_ends_well) {
  const std::uint32_t instructions = path_length();
  ASSERT_GT(instructions, 20u);
  for (std::uint32_t at = 1; at <= instructions && !HasFailure(); ++at) {
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded());
    stepped_thread held(entry(), 0, at);
    if (!held.wait_until_held()) {
      ++not_reached;
      continue;
    }
    HANDLE unloader = CreateThread(nullptr, 0, unload, &example, 0, nullptr);
    ASSERT_NE(unloader, nullptr);
    // The unload puts the routine's bytes back first, then waits for the thread if it is inside.
    while (game.bytes(standin_game::deduct_points_routine) != own_entry)
      SwitchToThread();
    held.release();
    const std::uint32_t result = held.join();
    WaitForSingleObject(unloader, INFINITE);
    CloseHandle(unloader);
    EXPECT_TRUE(result == hooked_result || result == own_result)
        << result << ", held before instruction " << at << " at 0x" << std::hex << held.held_at();
    ASSERT_EQ(game.changes_since(before), "") << "held before instruction " << at;
  }
  // A new thread's first entry registers it, in a scan whose length depends on the threads
  // before it: a path may come out a few instructions shorter than the one counted.
  RecordProperty("not_reached", not_reached);
  EXPECT_LT(not_reached, static_cast<int>(instructions) / 2);
}

TEST_F(entry_hook_preemption_test, a_thread_ended_at_any_instruction_of_the_hooked_call_leaves_the_unload_sound) {
  const std::uint32_t instructions = path_length();
  for (std::uint32_t at = 1; at <= instructions && !HasFailure(); ++at) {
    {
      plugin_library example(example_file());
      ASSERT_TRUE(example.loaded());
      stepped_thread held(entry(), 0, at);
      if (!held.wait_until_held()) {
        ++not_reached;
        continue;
      }
      held.end();
      HANDLE unloader = CreateThread(nullptr, 0, unload, &example, 0, nullptr);
      ASSERT_NE(unloader, nullptr);
      // Only to name the instruction if the unload never ends.
      const DWORD waited = WaitForSingleObject(unloader, 60000);
      CloseHandle(unloader);
      ASSERT_EQ(waited, WAIT_OBJECT_0) << "ended before instruction " << at << ": the unload did not end";
    }
    ASSERT_EQ(game.changes_since(before), "") << "ended before instruction " << at;
  }
  RecordProperty("not_reached", not_reached);
  EXPECT_LT(not_reached, static_cast<int>(instructions) / 2);
  // And the example loads and hooks the routine as before.
  plugin_library example(example_file());
  ASSERT_TRUE(example.loaded());
  EXPECT_EQ(game.run_deduct_points(8), static_cast<int>(hooked_result));
}

}  // namespace
