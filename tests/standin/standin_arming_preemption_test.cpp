// A game thread held at each instruction in turn of the first game call, which arms the plugin
// (it writes the death routine's jump under the code lock, with every other thread held for a
// moment), while the DLL unloads, or ended there before it unloads: the game gets its call's
// result, nothing runs in the unloaded DLL, the lock is never left taken, and every byte comes
// back. The path is traced once, stepped; each hold then runs at full speed to a hardware
// breakpoint on that execution of that instruction.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/probe_process.h"
#include "standin/published_pool.h"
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
  const injector::chunk_header* const pool = standin::published_pool();
  return pool == nullptr ? 0 : pool->lock_owner.load();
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
  // Whether the thread stands held at its place while the other threads run. Otherwise it runs
  // its call to the end: it did not get there this time, or it had every other thread suspended
  // there, so that nothing else could run while it stood there.
  bool stands_held(stepped_thread& held) {
    if (!held.wait_until_held()) {
      ++not_reached;
      return false;
    }
    if (!held.held_the_others()) return true;
    ++held_the_others;
    EXPECT_EQ(held.join(), reinterpret_cast<std::uint32_t>(standin_game::setup_callee_result()));
    return false;
  }
};

TEST_F(arming_preemption_test, a_thread_held_at_any_instruction_of_the_arming_call_while_the_dll_unloads_ends_well) {
  const std::vector<stepped_thread::place> places = path();
  ASSERT_GT(places.size(), 1000u);
  for (std::size_t at = 0; at < places.size() && !HasFailure(); ++at) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    stepped_thread held(entry(), 0, places[at]);
    if (!stands_held(held)) continue;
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
  }
  record();
  EXPECT_LT(not_reached, static_cast<int>(places.size()));
}

TEST_F(arming_preemption_test,
       a_thread_ended_at_any_instruction_of_the_arming_call_leaves_the_unload_and_the_next_load_sound) {
  const std::vector<stepped_thread::place> places = path();
  for (std::size_t at = 0; at < places.size() && !HasFailure(); ++at) {
    {
      plugin_library plugin;
      ASSERT_TRUE(plugin.loaded());
      stepped_thread held(entry(), 0, places[at]);
      if (!stands_held(held)) continue;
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

// The process ends while the thread is held at each place in turn, in a process of its own for
// each (standin_exit_probe.exe), a few at a time: each ends, promptly, with the code it chose.
TEST(arming_exit_test, the_process_ends_while_a_thread_is_held_at_any_instruction_of_the_arming_call) {
  char file[MAX_PATH];
  std::snprintf(file, sizeof file, "arming_places_%lu.bin", GetCurrentProcessId());
  ASSERT_EQ(standin::run_probe(std::string("standin_exit_probe.exe trace-arming ") + file), 42u);
  std::FILE* const in = std::fopen(file, "rb");
  ASSERT_NE(in, nullptr);
  std::fseek(in, 0, SEEK_END);
  const auto places = static_cast<std::size_t>(std::ftell(in)) / sizeof(stepped_thread::place);
  std::fclose(in);
  ASSERT_GT(places, 1000u);
  constexpr std::size_t at_once = 4;
  int not_reached = 0;
  for (std::size_t first = 0; first < places && !HasFailure(); first += at_once) {
    void* children[at_once] = {};
    const std::size_t count = std::min(at_once, places - first);
    for (std::size_t at = 0; at < count; ++at)
      children[at] = standin::start_probe("standin_exit_probe.exe arming " + std::to_string(first + at) + " " + file);
    for (std::size_t at = 0; at < count; ++at) {
      const std::optional<std::uint32_t> ended = standin::wait_for_probe(children[at]);
      EXPECT_TRUE(ended.has_value()) << "held before instruction " << first + at + 1 << ": the process did not end";
      if (ended == 5u) {
        ++not_reached;
        continue;
      }
      EXPECT_EQ(ended, 42u) << "held before instruction " << first + at + 1;
    }
  }
  DeleteFileA(file);
  RecordProperty("not_reached", not_reached);
  EXPECT_LT(not_reached, static_cast<int>(places));
}

}  // namespace
