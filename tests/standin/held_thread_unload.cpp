#include "standin/held_thread_unload.h"

#include <windows.h>

#include <atomic>

#include "standin/game_threads.h"

namespace standin {

unload_beside_a_held_thread unload_while_a_thread_is_held(plugin_library& plugin, holding_routine routine,
                                                          const std::function<bool()>& call) {
  routine.hold(true);
  std::atomic<bool> returned{false};
  std::atomic<bool> right_result{false};
  // It returns through the hook, which must still be mapped.
  game_threads inside(1, [&] {
    if (returned) return true;
    right_result = call();
    returned = true;
    return true;
  });
  while (routine.held() == 0)
    SwitchToThread();
  // The releaser must be running before the unload takes the loader's lock, which a thread's
  // start waits for.
  std::atomic<bool> releaser_running{false};
  std::atomic<bool> released{false};
  game_threads releaser(1, [&] {
    releaser_running = true;
    if (!released.exchange(true)) {
      Sleep(200);
      routine.hold(false);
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
  return {out_first, right_result};
}

}  // namespace standin
