// Running-image addresses of the game routines that the plugin calls through translation,
// computed once while the library is initialised.
#pragma once

#include "game/game_interface.h"

namespace game {

struct game_address_entries {
  routine_4464c0_fn routine_4464c0;
};

// What the table holds for the running game: translated on the served releases, and
// game_address(0) elsewhere (no routine; never called there).
game_address_entries compute_game_address_entries();

// Filled by a static initialiser that runs before the plugin's start-up.
extern game_address_entries game_address_table;

}  // namespace game
