// A game process that ends while one of its threads does not run. Without arguments: the
// thread, suspended, holds the code lock (as a debugger or a library that freezes threads
// leaves it). With "call N" or "death N": the thread is held before instruction N of the armed
// game call or of a death. Either way the plugin is loaded and armed, and the process calls
// ExitProcess(42); standin_lock_test and standin_preemption_test run it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game_interface.h"
#include "injector/internal/shared_state.h"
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

}  // namespace

int main(int argc, char** argv) {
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

  char name[64];
  std::snprintf(name, sizeof name, "INJECTOR_SHARED_STATE_%lX", GetCurrentProcessId());
  char value[16] = {};
  if (GetEnvironmentVariableA(name, value, sizeof value) == 0) return 3;
  auto& pool = *reinterpret_cast<injector::chunk_header*>(std::strtoul(value, nullptr, 16));

  DWORD holder_id = 0;
  HANDLE holder = CreateThread(nullptr, 0, spin, nullptr, 0, &holder_id);
  if (holder == nullptr) return 4;
  SuspendThread(holder);
  pool.lock_owner.store(holder_id);
  pool.lock_depth = 1;
  ExitProcess(42);
}
