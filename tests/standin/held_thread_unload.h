// A game thread inside a plugin's hook while the plugin unloads: the thread makes a game call
// that the hook leads into a routine of the game which holds every thread entering it; the
// plugin unloads, and the thread is let go a moment after the unload has begun.
#pragma once

#include <functional>

#include "standin/standin_game.h"

namespace standin {

// The game's routine that holds the threads: hold(true) makes it hold them, held() says how many
// it holds.
struct holding_routine {
  void (*hold)(bool);
  int (*held)();
};

struct unload_beside_a_held_thread {
  bool thread_out_first;  // the thread had returned through the hook when the unload ended
  bool right_result;      // what its call returned was right
};
unload_beside_a_held_thread unload_while_a_thread_is_held(plugin_library& plugin, holding_routine routine,
                                                          const std::function<bool()>& call);

}  // namespace standin
