// The real DLL with each of its protection changes refused in turn, once or twice in a row,
// from the moment it has loaded: through the arming game call, deaths and the unload; and each
// of its protection changes and page allocations from the load on, the load's own included.
// Nothing faults, the game's calls get their results, and once the DLL has gone the game has
// every byte and every page protection of its own back: a refused change is asked for again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "game/game_interface.h"
#include "injector/toolchain.h"
#include "standin/import_redirect.h"
#include "standin/kernel_entry_patch.h"
#include "standin/published_pool.h"
#include "standin/standin_game.h"
#include "support/host_game.h"
#include "support/idle_threads.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

using protect_routine = BOOL(WINAPI*)(void*, SIZE_T, DWORD, DWORD*);
protect_routine real_protect = nullptr;
volatile LONG changes = 0;
LONG refused_change = 0;    // 0: none refused
LONG refused_in_a_row = 1;  // from refused_change on

BOOL WINAPI refusing_protect(void* address, SIZE_T size, DWORD protection, DWORD* previous) {
  const LONG change = InterlockedIncrement(&changes);
  if (refused_change != 0 && change >= refused_change && change < refused_change + refused_in_a_row) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return real_protect(address, size, protection, previous);
}

class kernel_failure_test : public ::testing::Test {
 protected:
  kernel_failure_test() { refused_in_a_row = 1; }

  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();

  // Loads, arms, dies twice and unloads, with the nth protection change from the load on refused.
  void live_a_life(LONG refused) {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    void* original = nullptr;
    ASSERT_TRUE(standin::redirect_kernel32_import(plugin.base(), "VirtualProtect",
                                                  reinterpret_cast<const void*>(&refusing_protect), &original));
    real_protect = reinterpret_cast<protect_routine>(original);
    changes = 0;
    refused_change = refused;
    play(refused);
  }

  // Two game calls (the first arms) and two deaths, with the plugin loaded.
  void play(LONG refused) {
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result()) << "refused call " << refused;
    for (int death = 0; death < 2; ++death) {
      const int own_runs = standin_game::own_death_routine_runs();
      host_game::handled_flag(0) = 0;
      host_game::cause_code() = 53;
      ASSERT_TRUE(game.die()) << "refused call " << refused;
      // The plugin's handler, or the game's own routine where the plugin could not arm.
      EXPECT_NE(host_game::handled_flag(0) == 1, standin_game::own_death_routine_runs() == own_runs + 1)
          << "refused call " << refused;
    }
  }

  // Once the DLL is gone: the game's calls still work, and its image is as it was.
  void check_the_game_after(LONG refused) {
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result()) << "refused call " << refused;
    host_game::handled_flag(0) = 0;
    const int own_runs = standin_game::own_death_routine_runs();
    ASSERT_TRUE(game.die());
    EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1) << "refused call " << refused;
    EXPECT_EQ(game.changes_since(before), "") << "refused call " << refused;
  }
};

TEST_F(kernel_failure_test, each_protection_change_refused_in_turn_leaves_the_game_sound) {
  live_a_life(0);
  const LONG all_changes = changes;
  ASSERT_GT(all_changes, 0);
  RecordProperty("protection_changes", static_cast<int>(all_changes));
  ASSERT_EQ(game.changes_since(before), "");
  for (LONG refused = 1; refused <= all_changes; ++refused) {
    live_a_life(refused);
    check_the_game_after(refused);
    refused_change = 0;
    if (HasFailure()) break;
  }
}

// Two refused in a row: a restore refused twice leaves a page lifted until a later change or
// the unload asks for it again.
TEST_F(kernel_failure_test, each_two_protection_changes_in_a_row_refused_leave_the_game_sound) {
  live_a_life(0);
  const LONG all_changes = changes;
  ASSERT_GT(all_changes, 0);
  ASSERT_EQ(game.changes_since(before), "");
  refused_in_a_row = 2;
  for (LONG refused = 1; refused <= all_changes; ++refused) {
    live_a_life(refused);
    check_the_game_after(refused);
    refused_change = 0;
    if (HasFailure()) break;
  }
}

// The same from the load on, for every caller in the process, through the routine's entry; only
// the DLL's own calls count and are refused: its protection changes, page allocations, the TLS
// slot its pool counts threads in, and what its looks at the threads ask of the kernel.
volatile LONG calls_of_the_plugin = 0;
LONG refused_call = 0;                          // 0: none refused
const char* refused_module = "cause_of_death";  // whose calls count

bool refuse(const void* caller) {
  return standin::in_module_named(caller, refused_module) && InterlockedIncrement(&calls_of_the_plugin) == refused_call;
}

BOOL WINAPI protect_from_the_load_on(void* address, SIZE_T size, DWORD protection, DWORD* previous) {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  unsigned long old = 0;
  const bool changed = standin::nt_protect(address, size, protection, &old);
  if (previous != nullptr) *previous = old;
  return changed ? TRUE : FALSE;
}

void* WINAPI allocate_from_the_load_on(void* address, SIZE_T size, DWORD type, DWORD protection) {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return standin::nt_allocate(address, size, type, protection);
}

template <typename Routine>
Routine from_ntdll(const char* name) {
  return reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

using nt_read_routine = LONG(NTAPI*)(HANDLE, const void*, void*, SIZE_T, SIZE_T*);
const auto nt_read = from_ntdll<nt_read_routine>("NtReadVirtualMemory");

BOOL WINAPI read_from_the_load_on(HANDLE process, const void* address, void* buffer, SIZE_T size, SIZE_T* read) {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SIZE_T done = 0;
  const LONG status = nt_read(process, address, buffer, size, &done);
  if (read != nullptr) *read = done;
  return status >= 0 ? TRUE : FALSE;
}

struct client_id {
  void* process;
  void* thread;
};
struct object_attributes {
  ULONG length;
  HANDLE root;
  void* name;
  ULONG attributes;
  void* security;
  void* quality_of_service;
};
using nt_open_thread_routine = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, object_attributes*, client_id*);
using nt_suspend_routine = LONG(NTAPI*)(HANDLE, ULONG*);
using status_to_error_routine = ULONG(NTAPI*)(LONG);
const auto nt_open_thread = from_ntdll<nt_open_thread_routine>("NtOpenThread");
const auto nt_suspend = from_ntdll<nt_suspend_routine>("NtSuspendThread");
const auto status_to_error = from_ntdll<status_to_error_routine>("RtlNtStatusToDosError");

HANDLE WINAPI open_thread_from_the_load_on(DWORD access, BOOL inherit, DWORD thread_id) {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  object_attributes attributes{sizeof attributes, nullptr, nullptr, inherit ? 2u : 0u, nullptr, nullptr};
  client_id id{nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread_id))};
  HANDLE thread = nullptr;
  const LONG status = nt_open_thread(&thread, access, &attributes, &id);
  if (status < 0) {
    SetLastError(status_to_error(status));
    return nullptr;
  }
  return thread;
}

DWORD WINAPI suspend_from_the_load_on(HANDLE thread) {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  ULONG previous = 0;
  const LONG status = nt_suspend(thread, &previous);
  if (status < 0) {
    SetLastError(status_to_error(status));
    return static_cast<DWORD>(-1);
  }
  return previous;
}

// TLS slots taken before TlsAlloc's entry is patched and handed out in its place, to the DLL and
// to anything else in the process that asks meanwhile; the slots nobody took go back after.
constexpr LONG spare_slots = 8;
DWORD spare_slot[spare_slots];
volatile LONG spare_slots_taken = 0;

DWORD WINAPI tls_alloc_from_the_load_on() {
  if (refuse(INJECTOR_RETURN_ADDRESS())) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  const LONG at = InterlockedIncrement(&spare_slots_taken) - 1;
  return at < spare_slots ? spare_slot[at] : TLS_OUT_OF_INDEXES;
}

void take_spare_slots() {
  spare_slots_taken = 0;
  for (DWORD& slot : spare_slot)
    slot = TlsAlloc();
}

void give_back_spare_slots() {
  for (LONG at = spare_slots_taken; at < spare_slots; ++at)
    TlsFree(spare_slot[at]);
}

struct kernel_routine {
  const char* name;
  const void* replacement;
  void (*before)() = nullptr;  // runs before the entry is patched
  void (*after)() = nullptr;   // runs once it is put back
  // A second game thread, registered, that waits through the unload with its count left up (as
  // an exception taken past a hooked call leaves it): the looks read its count, and hold it.
  bool with_a_thread_counted_in = false;
};

// The game thread with its count left up, until told to end.
struct counted_in_thread {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;

  counted_in_thread() {
    thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
    WaitForSingleObject(ready, INFINITE);
  }
  ~counted_in_thread() {
    SetEvent(finish);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(ready);
    CloseHandle(finish);
  }
  static DWORD WINAPI run(void* context) {
    auto& self = *static_cast<counted_in_thread*>(context);
    const DWORD index = standin::count_in_as_left_by_an_unwind();
    SetEvent(self.ready);
    WaitForSingleObject(self.finish, INFINITE);
    if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, nullptr);
    return 0;
  }
};

class load_failure_test : public kernel_failure_test, public ::testing::WithParamInterface<kernel_routine> {
 protected:
  // Loads (with the routine's nth call by the DLL refused), plays and unloads; how many calls the
  // DLL made.
  LONG live_a_life_from_the_load_on(LONG refused) {
    if (GetParam().before != nullptr) GetParam().before();
    const LONG calls = live_a_life_with_the_entry_patched(refused);
    if (GetParam().after != nullptr) GetParam().after();
    return calls;
  }

  LONG live_a_life_with_the_entry_patched(LONG refused) {
    const standin::kernel_entry_patch patch(GetParam().name, GetParam().replacement);
    EXPECT_TRUE(patch.patched());
    // No pool published: the DLL makes one as it loads, as the first copy in a game does.
    SetEnvironmentVariableA(standin::pool_variable_name().c_str(), nullptr);
    calls_of_the_plugin = 0;
    refused_call = refused;
    std::unique_ptr<counted_in_thread> counted;
    {
      plugin_library plugin;
      EXPECT_TRUE(plugin.loaded()) << "refused call " << refused;  // a plugin that cannot start stays loaded, quiet
      if (GetParam().with_a_thread_counted_in) counted = std::make_unique<counted_in_thread>();
      play(refused);
    }
    counted.reset();
    refused_call = 0;
    return calls_of_the_plugin;
  }
};

TEST_P(load_failure_test, each_call_from_the_load_on_refused_in_turn_leaves_the_game_sound) {
  const LONG all_calls = live_a_life_from_the_load_on(0);
  ASSERT_GT(all_calls, 0);
  RecordProperty("calls", static_cast<int>(all_calls));
  ASSERT_EQ(game.changes_since(before), "");
  for (LONG refused = 1; refused <= all_calls; ++refused) {
    live_a_life_from_the_load_on(refused);
    check_the_game_after(refused);
    if (HasFailure()) break;
  }
}

// The worked example applies its six hooks as one batch at load, an entry's, a mid-routine one's
// and a table slot's among them: with each of its calls from the load on refused in turn, it hooks
// all six or none, and its unload
// leaves the game as it was.
class example_load_failure_test : public load_failure_test {
 protected:
  example_load_failure_test() { refused_module = "double_points"; }
  ~example_load_failure_test() override { refused_module = "cause_of_death"; }

  // Other threads for the batch's hold to hold: its thread calls are refused too.
  const test_support::idle_threads idle{2};

  static const char* example_file() {
    const char* const chosen = std::getenv("DOUBLE_POINTS_DLL");
    return chosen != nullptr ? chosen : "examples\\double_points\\double_points.dll";
  }

  LONG live_a_life_with_the_example(LONG refused) {
    if (GetParam().before != nullptr) GetParam().before();
    LONG calls = 0;
    {
      const standin::kernel_entry_patch patch(GetParam().name, GetParam().replacement);
      EXPECT_TRUE(patch.patched());
      calls_of_the_plugin = 0;
      refused_call = refused;
      {
        plugin_library example(example_file());
        EXPECT_TRUE(example.loaded()) << "refused call " << refused;
        const bool hooked = game.run_award_points_call(3) == 60;
        EXPECT_EQ(game.run_award_points_call(3), hooked ? 60 : 30) << "refused call " << refused;
        EXPECT_EQ(game.run_keeper_award_call(3), hooked ? 60 : 30) << "refused call " << refused;
        EXPECT_EQ(game.run_bonus_call(4, 5), hooked ? 40 : 20) << "refused call " << refused;
        EXPECT_EQ(game.run_deduct_points(8), hooked ? 40 : 80) << "refused call " << refused;
        EXPECT_EQ(game.run_first_deducting_routine(8), hooked ? 40 : 80) << "refused call " << refused;
        EXPECT_EQ(game.run_combo(3), hooked ? 65 : 35) << "refused call " << refused;
        EXPECT_EQ(game.run_heal_call(5), hooked ? 110 : 105) << "refused call " << refused;
      }
      refused_call = 0;
      calls = calls_of_the_plugin;
    }
    if (GetParam().after != nullptr) GetParam().after();
    EXPECT_EQ(game.run_award_points_call(3), 30) << "refused call " << refused;
    EXPECT_EQ(game.run_deduct_points(8), 80) << "refused call " << refused;
    EXPECT_EQ(game.run_combo(3), 35) << "refused call " << refused;
    EXPECT_EQ(game.run_heal_call(5), 105) << "refused call " << refused;
    EXPECT_EQ(game.changes_since(before), "") << "refused call " << refused;
    return calls;
  }
};

TEST_P(example_load_failure_test, each_call_of_the_example_s_batch_refused_in_turn_hooks_all_or_nothing) {
  const LONG all_calls = live_a_life_with_the_example(0);
  ASSERT_GT(all_calls, 0);
  RecordProperty("calls", static_cast<int>(all_calls));
  for (LONG refused = 1; refused <= all_calls && !HasFailure(); ++refused)
    live_a_life_with_the_example(refused);
}

// Plugins of another author that hook the stand-in's actor class at their load: one a slot of the
// class's virtual table, in a page of read-only data (every actor's damage, times 2), one the same
// slot of one actor's own copy of the table (that actor's damage alone, times 3). With each of a
// plugin's calls refused in turn, the damage leads to its hook or stays the game's, and its
// unload gives the table, the page's protection and the actor's table pointer back.
struct table_plugin {
  const char* module;
  int factor;
  bool one_actor;  // the second actor is never hooked
};

class slot_load_failure_test : public kernel_failure_test,
                               public ::testing::WithParamInterface<std::tuple<kernel_routine, table_plugin>> {
 protected:
  slot_load_failure_test() { refused_module = plugin().module; }
  ~slot_load_failure_test() override { refused_module = "cause_of_death"; }
  static const table_plugin& plugin() { return std::get<1>(GetParam()); }
  static const kernel_routine& routine() { return std::get<0>(GetParam()); }

  LONG live_a_life_with_the_slot_plugin(LONG refused) {
    if (routine().before != nullptr) routine().before();
    LONG calls = 0;
    const int factor = plugin().factor;
    {
      const standin::kernel_entry_patch patch(routine().name, routine().replacement);
      EXPECT_TRUE(patch.patched());
      // No pool published: the plugin makes one as it loads, whatever ran in the process before.
      SetEnvironmentVariableA(standin::pool_variable_name().c_str(), nullptr);
      calls_of_the_plugin = 0;
      refused_call = refused;
      {
        plugin_library loaded((std::string(plugin().module) + ".dll").c_str());
        EXPECT_TRUE(loaded.loaded()) << "refused call " << refused;
        const bool hooked = game.run_damage_call(3) == 30 * factor;
        EXPECT_EQ(game.run_damage_call(-4), hooked ? -40 * factor : -40) << "refused call " << refused;
        EXPECT_EQ(game.run_second_actor_damage(3), hooked && !plugin().one_actor ? 30 * factor : 30)
            << "refused call " << refused;
        EXPECT_EQ(game.run_heal_call(5), 105) << "refused call " << refused;
      }
      refused_call = 0;
      calls = calls_of_the_plugin;
    }
    if (routine().after != nullptr) routine().after();
    EXPECT_EQ(game.run_damage_call(3), 30) << "refused call " << refused;
    EXPECT_EQ(standin_game::actor_table_pointer(),
              static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(game.at(standin_game::actor_table))))
        << "refused call " << refused;
    EXPECT_EQ(game.changes_since(before), "") << "refused call " << refused;
    return calls;
  }
};

TEST_P(slot_load_failure_test, each_call_of_the_slot_plugin_refused_in_turn_leaves_the_table_sound) {
  const LONG all_calls = live_a_life_with_the_slot_plugin(0);
  ASSERT_GT(all_calls, 0);
  RecordProperty("calls", static_cast<int>(all_calls));
  for (LONG refused = 1; refused <= all_calls && !HasFailure(); ++refused)
    live_a_life_with_the_slot_plugin(refused);
}

INSTANTIATE_TEST_SUITE_P(
    routines, slot_load_failure_test,
    ::testing::Combine(
        ::testing::Values(kernel_routine{"VirtualProtect", reinterpret_cast<const void*>(&protect_from_the_load_on)},
                          kernel_routine{"VirtualAlloc", reinterpret_cast<const void*>(&allocate_from_the_load_on)}),
        ::testing::Values(table_plugin{"slot_hook_library", 2, false}, table_plugin{"object_hook_library", 3, true})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).module; });

INSTANTIATE_TEST_SUITE_P(
    routines, example_load_failure_test,
    ::testing::Values(kernel_routine{"VirtualProtect", reinterpret_cast<const void*>(&protect_from_the_load_on)},
                      kernel_routine{"VirtualAlloc", reinterpret_cast<const void*>(&allocate_from_the_load_on)},
                      kernel_routine{"SuspendThread", reinterpret_cast<const void*>(&suspend_from_the_load_on)}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    routines, load_failure_test,
    ::testing::Values(kernel_routine{"VirtualProtect", reinterpret_cast<const void*>(&protect_from_the_load_on)},
                      kernel_routine{"VirtualAlloc", reinterpret_cast<const void*>(&allocate_from_the_load_on)},
                      // The pool's thread word: refused, the forwarders count in their records.
                      kernel_routine{"TlsAlloc", reinterpret_cast<const void*>(&tls_alloc_from_the_load_on),
                                     &take_spare_slots, &give_back_spare_slots},
                      // The looks: the registered counts read, the thread counted in opened and held.
                      kernel_routine{"ReadProcessMemory", reinterpret_cast<const void*>(&read_from_the_load_on),
                                     nullptr, nullptr, true},
                      kernel_routine{"OpenThread", reinterpret_cast<const void*>(&open_thread_from_the_load_on),
                                     nullptr, nullptr, true},
                      kernel_routine{"SuspendThread", reinterpret_cast<const void*>(&suspend_from_the_load_on), nullptr,
                                     nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
