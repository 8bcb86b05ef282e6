// A game process that ends while one of its threads does not run. Without arguments: the thread,
// suspended once it runs its own code, holds the code lock (as a debugger or a library that freezes
// threads leaves it). With "call N" or "death N": the thread is held before instruction N of the
// armed game call or of a death. Either way the plugin is loaded and armed, and the process calls
// ExitProcess(42); standin_lock_test and standin_preemption_test run it. With "trace-arming F", it
// writes the places of the first game call's instructions (which arms) to the file F; with "arming
// N F", the thread is held at the Nth place of F, before the plugin is armed (5: it did not get
// there); standin_arming_preemption_test runs those. With "unheld-unload", see unheld_unload below;
// with "exit-list-held", exit_list_held.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/import_redirect.h"
#include "standin/published_pool.h"
#include "standin/single_step.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

void host_game_ready_for_a_death() {
  test_support::host_game::handled_flag(0) = 0;
  test_support::host_game::cause_code() = 53;
}

DWORD WINAPI spin(void*) {
  for (;;)
    Sleep(1);
}

// Signals that it runs its own code, then holds nothing. Until then it is in the system's start
// of a thread, under the loader lock, which ExitProcess takes first: suspended there, it would
// keep any process from ending, whatever the plugin does.
DWORD WINAPI started_then_spin(void* started) {
  SetEvent(static_cast<HANDLE>(started));
  return spin(nullptr);
}

}  // namespace

// The arming call, traced or held at one of its places; the process ends as above.
int arming(const char* mode, const char* index, const char* file) {
  test_support::host_game host;
  standin::standin_game game{1001};
  standin::plugin_library plugin;
  if (!plugin.loaded()) return 2;
  using place = standin::stepped_thread::place;
  if (std::strcmp(mode, "trace-arming") == 0) {
    standin::stepped_thread counting(game.at(game::setup_call_site), 0, 0, true);
    counting.join();
    const std::vector<place> places = counting.trace();
    std::FILE* const out = std::fopen(file, "wb");
    if (out == nullptr) return 6;
    std::fwrite(places.data(), sizeof(place), places.size(), out);
    std::fclose(out);
    ExitProcess(42);
  }
  std::FILE* const in = std::fopen(file, "rb");
  if (in == nullptr) return 6;
  std::vector<place> places(20000);
  places.resize(std::fread(places.data(), sizeof(place), places.size(), in));
  std::fclose(in);
  const auto at = static_cast<std::size_t>(std::atoi(index));
  if (at >= places.size()) return 6;
  standin::stepped_thread held(game.at(game::setup_call_site), 0, places[at]);
  if (!held.wait_until_held()) return 5;
  ExitProcess(42);
}

namespace {

// Spins with its count left up, as a thread that an exception took out of a hooked call without
// counting it out leaves it: registered and counted in, so that an unload must hold it to see it
// is not inside.
DWORD WINAPI spin_counted_in(void* ready) {
  standin::count_in_as_left_by_an_unwind();
  SetEvent(static_cast<HANDLE>(ready));
  for (;;)
    Sleep(1);
}

DWORD WINAPI refused_suspend(HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return static_cast<DWORD>(-1);
}

}  // namespace

// The unload of the armed plugin while a thread counted in cannot be held (each suspension
// refused, as for a thread in a state that cannot be suspended): it ends, the game's bytes are
// back, and the library stays mapped. 0 when all of that holds; the process ends with the plugin still there.
// With load_again, the threads can then be held again and the game loads the plugin once more:
// it gets the pinned library back, which serves it no more (its start-up does not run again)
// and changes nothing.
int unheld_unload(bool load_again) {
  test_support::host_game host;
  standin::standin_game game{1001};
  const standin::standin_game::image_state before = game.state();
  HMODULE module = LoadLibraryA("cause_of_death.dll");
  if (module == nullptr) return 2;
  game.run_setup_call();
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateThread(nullptr, 0, spin_counted_in, ready, 0, nullptr);
  if (other == nullptr || ready == nullptr) return 4;
  WaitForSingleObject(ready, INFINITE);
  void* original = nullptr;
  if (!standin::redirect_kernel32_import(module, "SuspendThread", reinterpret_cast<const void*>(&refused_suspend),
                                         &original)) {
    return 7;
  }
  if (!FreeLibrary(module)) return 8;
  if (GetModuleHandleA("cause_of_death.dll") != module) return 9;  // unmapped, or mapped elsewhere
  if (!game.changes_since(before).empty()) return 10;
  if (game.run_setup_call() != standin::standin_game::setup_callee_result()) return 11;
  if (!load_again) return 0;
  void* refused = nullptr;
  if (!standin::redirect_kernel32_import(module, "SuspendThread", original, &refused)) return 7;
  if (LoadLibraryA("cause_of_death.dll") != module) return 12;
  if (game.run_setup_call() != standin::standin_game::setup_callee_result()) return 11;
  if (!game.changes_since(before).empty()) return 13;
  if (!FreeLibrary(module)) return 8;
  if (!game.changes_since(before).empty()) return 13;
  return 0;
}

// A thread of the game makes the first use of a process-wide object of a module built on the
// framework and is held where that registration is handed to the run-time (the module's list
// of exit handlers locked); then the process ends with ExitProcess(42).
int exit_list_held() {
  HMODULE module = LoadLibraryA("exit_order_library.dll");
  if (module == nullptr) return 2;
  char routines[32] = {};
  if (GetEnvironmentVariableA("EXIT_ORDER_ROUTINES", routines, sizeof routines) == 0) return 3;
  unsigned make_another = 0;
  unsigned routine = 0;
  if (std::sscanf(routines, "%x %x", &make_another, &routine) != 2) return 3;
  standin::stepped_thread held(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(make_another)), 0,
                               standin::stepped_thread::place{routine, 1});
  if (!held.wait_until_held()) return 5;
  ExitProcess(42);
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exit-list-held") == 0) return exit_list_held();
  if (argc == 2 && std::strcmp(argv[1], "unheld-unload") == 0) return unheld_unload(false);
  if (argc == 2 && std::strcmp(argv[1], "unheld-unload-and-load") == 0) return unheld_unload(true);
  if (argc == 3 && std::strcmp(argv[1], "trace-arming") == 0) return arming(argv[1], nullptr, argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "arming") == 0) return arming(argv[1], argv[2], argv[3]);
  test_support::host_game host;
  standin::standin_game game{1001};
  standin::plugin_library plugin;
  if (!plugin.loaded()) return 2;
  game.run_setup_call();

  if (argc == 3) {
    const bool death = std::strcmp(argv[1], "death") == 0;
    host_game_ready_for_a_death();
    standin::stepped_thread held(game.at(death ? game::death_routine : game::setup_call_site),
                                 death ? standin::game_object : 0, static_cast<std::uint32_t>(std::atoi(argv[2])),
                                 true);
    if (!held.wait_until_held()) return 5;
    ExitProcess(42);
  }

  injector::chunk_header* const published = standin::published_pool();
  if (published == nullptr) return 3;
  auto& pool = *published;

  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD holder_id = 0;
  HANDLE holder = CreateThread(nullptr, 0, started_then_spin, started, 0, &holder_id);
  if (started == nullptr || holder == nullptr) return 4;
  if (WaitForSingleObject(started, INFINITE) != WAIT_OBJECT_0) return 4;
  SuspendThread(holder);
  pool.lock_owner.store(holder_id);
  pool.lock_depth = 1;
  ExitProcess(42);
}
