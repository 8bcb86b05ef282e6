// A game thread inside a plugin's hook on the actors' damage while the plugin unloads: the
// thread enters the game's damage call, which holds it in the actor's own damage routine, under
// the hook; the plugin unloads, and the thread is let go a moment after the unload has begun.
#pragma once

#include "standin/standin_game.h"

namespace standin {

struct unload_beside_damage {
  bool thread_out_first;  // the thread had returned through the hook when the unload ended
  int result;             // what its damage call of 3 points returned
};
unload_beside_damage unload_beside_a_thread_in_the_damage(const standin_game& game, plugin_library& plugin);

}  // namespace standin
