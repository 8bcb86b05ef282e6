#include "standin/held_in_damage.h"

#include <windows.h>

#include <atomic>

#include "standin/game_threads.h"

namespace standin {

unload_beside_damage unload_beside_a_thread_in_the_damage(const standin_game& game, plugin_library& plugin) {
  standin_game::hold_damage(true);
  std::atomic<bool> returned{false};
  std::atomic<int> result{0};
  // It returns through the hook, which must still be mapped.
  game_threads inside(1, [&] {
    if (returned) return true;
    result = game.run_damage_call(3);
    returned = true;
    return true;
  });
  while (standin_game::threads_in_damage() == 0)
    SwitchToThread();
  // The releaser must be running before the unload takes the loader's lock, which a thread's
  // start waits for.
  std::atomic<bool> releaser_running{false};
  std::atomic<bool> released{false};
  game_threads releaser(1, [&] {
    releaser_running = true;
    if (!released.exchange(true)) {
      Sleep(200);
      standin_game::hold_damage(false);
    }
    Sleep(1);
    return true;
  });
  while (!releaser_running)
    SwitchToThread();
  plugin.unload();
  const bool out_first = returned;
  inside.stop();
  releaser.stop();
  return {out_first, result};
}

}  // namespace standin
