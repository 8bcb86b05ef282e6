// A game process in which a thread inside the plugin's hooked call needs the loader lock while
// the DLL unloads under it: the unload waits for the thread, the thread waits for the lock, and
// neither goes on. Once both have been inside their calls for a while (an observation, not a
// proof), the process ends itself with 43, which standin_threads_test expects; 44: the
// unload ended; 45: the thread's load ended; 2: the plugin did not load.
#include <windows.h>

#include <atomic>
#include <vector>

#include "game/game_interface.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

std::atomic<bool> load_began{false};
std::atomic<bool> load_ended{false};
std::atomic<bool> unload_began{false};
std::atomic<bool> unload_ended{false};

void load_a_library() {
  load_began = true;
  HMODULE library = LoadLibraryA("empty_library.dll");
  load_ended = true;
  if (library != nullptr) FreeLibrary(library);
}

DWORD WINAPI game_call(void* game) {
  static_cast<standin::standin_game*>(game)->run_setup_call();
  return 0;
}

DWORD WINAPI unload(void* plugin) {
  unload_began = true;
  static_cast<standin::plugin_library*>(plugin)->unload();
  unload_ended = true;
  return 0;
}

}  // namespace

int main() {
  test_support::host_game host;
  standin::standin_game game{1001};
  const std::vector<std::uint8_t> own_call = game.original_call();
  standin::plugin_library plugin;  // the process ends without destroying it
  if (!plugin.loaded()) return 2;
  game.run_setup_call();

  standin::standin_game::hold_callee(true);
  standin::standin_game::set_callee_action(load_a_library);
  CreateThread(nullptr, 0, game_call, &game, 0, nullptr);
  while (standin::standin_game::threads_in_callee() == 0)
    SwitchToThread();
  CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
  // The unload has put the game's call back, under the loader lock, and waits.
  while (game.bytes(game::setup_call_site) != own_call)
    SwitchToThread();
  standin::standin_game::hold_callee(false);
  while (!load_began)
    SwitchToThread();
  for (int round = 0; round < 4000; ++round) {
    if (unload_ended) TerminateProcess(GetCurrentProcess(), 44);
    if (load_ended) TerminateProcess(GetCurrentProcess(), 45);
    Sleep(1);
  }
  // Not ExitProcess: it would wait for the loader lock too.
  TerminateProcess(GetCurrentProcess(), 43);
  return 43;
}
