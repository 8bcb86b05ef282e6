// A game thread held at each instruction in turn of a call of a routine whose entry the worked
// example hooks, or whose instruction inside it the example hooks, or of that routine before the example's batch
// hooks it (the jump, the forwarder, the example's chain, the copy of the replaced instructions, the rest of the
// routine), or of a virtual call of an actor whose own table copy another plugin hooks, while the plugin unloads,
// or ended there before it unloads: the game gets the routine's result, nothing runs in the unloaded DLL, and every
// byte comes back. The path is short, so each hold steps to its instruction by count: the forwarder's slot, and so the
// addresses on the path, change from one load to the next.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

DWORD WINAPI run_routine(void* routine) {
  return static_cast<DWORD>(reinterpret_cast<int(__cdecl*)()>(routine)());
}

// A game thread preempted right before one instruction of a call, really suspended there (not
// stopped in an exception handler, which no hold could move): a jump to itself stands in for
// the instruction until the thread spins on it, then the instruction's own bytes go back while
// the thread stays suspended.
class parked_thread {
 public:
  parked_thread(const void* routine, std::uint8_t* instruction) {
    std::uint8_t own[2];
    std::memcpy(own, instruction, 2);
    const std::uint8_t jump_to_itself[2] = {0xEB, 0xFE};
    write(instruction, jump_to_itself);
    thread_ = CreateThread(nullptr, 0, run_routine, const_cast<void*>(routine), 0, nullptr);
    for (;;) {
      SuspendThread(thread_);
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      if (GetThreadContext(thread_, &context) != 0 && context.Eip == reinterpret_cast<DWORD>(instruction)) break;
      ResumeThread(thread_);
      Sleep(1);  // lets it run on: a yield alone may hand the processor straight back to us
    }
    write(instruction, own);
  }
  ~parked_thread() { CloseHandle(thread_); }
  parked_thread(const parked_thread&) = delete;
  parked_thread& operator=(const parked_thread&) = delete;

  // Lets it go on; what the call returned.
  std::uint32_t join() {
    ResumeThread(thread_);
    WaitForSingleObject(thread_, INFINITE);
    DWORD result = 0;
    GetExitCodeThread(thread_, &result);
    return result;
  }

 private:
  static void write(std::uint8_t* at, const std::uint8_t (&bytes)[2]) {
    DWORD was = 0;
    VirtualProtect(at, 2, PAGE_EXECUTE_READWRITE, &was);
    std::memcpy(at, bytes, 2);
    VirtualProtect(at, 2, was, &was);
    FlushInstructionCache(GetCurrentProcess(), at, 2);
  }
  HANDLE thread_ = nullptr;
};

DWORD WINAPI unload(void* plugin) {
  static_cast<plugin_library*>(plugin)->unload();
  return 0;
}

// A game call through a place a plugin hooks: the routine a thread runs (no stack arguments), the
// place, what the call gives hooked and unhooked, and the plugin (the worked example where none
// is named).
struct hooked_call {
  const char* name;
  std::uint32_t caller;
  std::uint32_t hooked_place;
  std::uint32_t hooked_result;
  std::uint32_t own_result;
  const char* plugin = nullptr;
  bool one_actor = false;  // the place is a slot of the game's actor's own table copy
};

class hooked_call_preemption_test : public ::testing::TestWithParam<hooked_call> {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  const std::vector<std::uint8_t> own_bytes = game.bytes(GetParam().hooked_place);

  static const char* plugin_file() { return GetParam().plugin != nullptr ? GetParam().plugin : example_file(); }
  const void* entry() const { return game.at(GetParam().caller); }
  // The call as the game makes it, on this thread.
  int call() const { return reinterpret_cast<int(__cdecl*)()>(game.at(GetParam().caller))(); }
  const std::uint32_t hooked_result = GetParam().hooked_result;
  const std::uint32_t own_result = GetParam().own_result;

  // How many instructions the call executes, with the plugin loaded.
  std::uint32_t path_length() {
    plugin_library plugin(plugin_file());
    EXPECT_TRUE(plugin.loaded());
    stepped_thread counting(entry(), 0, 0);
    EXPECT_EQ(counting.join(), hooked_result);
    return counting.instructions();
  }
  // Whether the unload has withdrawn the patch that leads into the plugin, the first thing it
  // does: the place has its own bytes again, or the actor's copy its slot's own pointer.
  bool patch_withdrawn(std::uint32_t actor_copy) const {
    if (!GetParam().one_actor) return game.bytes(GetParam().hooked_place) == own_bytes;
    std::uint32_t slot = 0;
    std::memcpy(&slot, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(actor_copy + 4)), sizeof slot);
    return slot == static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(standin_game::actor_damage_routine()));
  }
  int not_reached = 0;
};

TEST_P(hooked_call_preemption_test,
       a_thread_held_at_any_instruction_of_the_hooked_call_while_the_dll_unloads_ends_well) {
  const std::uint32_t instructions = path_length();
  ASSERT_GT(instructions, 20u);
  for (std::uint32_t at = 1; at <= instructions && !HasFailure(); ++at) {
    plugin_library plugin(plugin_file());
    ASSERT_TRUE(plugin.loaded());
    const std::uint32_t actor_copy = standin_game::actor_table_pointer();
    stepped_thread held(entry(), 0, at);
    if (!held.wait_until_held()) {
      ++not_reached;
      continue;
    }
    HANDLE unloader = CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
    ASSERT_NE(unloader, nullptr);
    // The unload withdraws the patch first, then waits for the thread if it is inside.
    while (!patch_withdrawn(actor_copy))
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

TEST_P(hooked_call_preemption_test, a_thread_ended_at_any_instruction_of_the_hooked_call_leaves_the_unload_sound) {
  const std::uint32_t instructions = path_length();
  for (std::uint32_t at = 1; at <= instructions && !HasFailure(); ++at) {
    {
      plugin_library plugin(plugin_file());
      ASSERT_TRUE(plugin.loaded());
      stepped_thread held(entry(), 0, at);
      if (!held.wait_until_held()) {
        ++not_reached;
        continue;
      }
      held.end();
      HANDLE unloader = CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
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
  // And the plugin loads and hooks the place as before.
  plugin_library plugin(plugin_file());
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(call(), static_cast<int>(hooked_result));
}

// The routine hooks of the example, whose batch writes the jumps into code a thread may stand in.
class entry_hook_preemption_test : public hooked_call_preemption_test {};

// The example applies its hooks as one batch at load; the entry's jump replaces the routine's
// first two instructions. A thread that stands at the second is moved to the same instruction of
// the copy, so that it finishes the routine unhooked; one before or at the entry takes the hook.
TEST_P(entry_hook_preemption_test,
       a_thread_standing_at_any_instruction_of_the_routine_while_the_batch_goes_in_ends_well) {
  stepped_thread counting(entry(), 0, 0, true);
  ASSERT_EQ(counting.join(), own_result);
  const std::uint8_t* const routine = game.at(GetParam().hooked_place);
  bool entered = false;
  for (const stepped_thread::place& place : counting.trace()) {
    std::uint8_t* const instruction = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(place.address));
    const bool before_the_routine_runs = !entered;
    entered = entered || instruction == routine;
    parked_thread parked(entry(), instruction);
    plugin_library example(example_file());
    ASSERT_TRUE(example.loaded());
    const std::uint32_t expected = before_the_routine_runs || instruction == routine ? hooked_result : own_result;
    EXPECT_EQ(parked.join(), expected) << "stood at 0x" << std::hex << place.address;
    EXPECT_EQ(call(), static_cast<int>(hooked_result));
    example.unload();
    ASSERT_EQ(game.changes_since(before), "") << "stood at 0x" << std::hex << place.address;
  }
}

const hooked_call routine_hooks[] = {
    {"a_routine_entry", standin_game::deduct_eight_routine, standin_game::deduct_points_routine, 40, 80},
    {"an_instruction_inside_a_routine", standin_game::combo_of_three_routine, standin_game::combo_points_in_eax, 65,
     35},
};
const hooked_call one_actor_slot{"a_slot_of_one_actor_s_table",
                                 standin_game::damage_of_three_routine,
                                 standin_game::damage_slot,
                                 90,
                                 30,
                                 "object_hook_library.dll",
                                 true};
const auto call_name = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(places, hooked_call_preemption_test,
                         ::testing::Values(routine_hooks[0], routine_hooks[1], one_actor_slot), call_name);
INSTANTIATE_TEST_SUITE_P(places, entry_hook_preemption_test, ::testing::ValuesIn(routine_hooks), call_name);

}  // namespace
