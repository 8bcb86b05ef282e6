// A game process that ends while one of its threads, suspended, holds the code lock: it loads
// the plugin, arms it, leaves the lock to a thread it then suspends (as a debugger or a library
// that freezes threads would), and calls ExitProcess(42). standin_lock_test runs it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "injector/internal/shared_state.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

DWORD WINAPI spin(void*) {
  for (;;)
    Sleep(1);
}

}  // namespace

int main() {
  test_support::host_game host;
  standin::standin_game game{1001};
  standin::plugin_library plugin;
  if (!plugin.loaded()) return 2;
  game.run_setup_call();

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
