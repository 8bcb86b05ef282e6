#include "game/game_address_table.h"

#include "game/game_image.h"

namespace game {

game_address_entries compute_game_address_entries() {
  return {reinterpret_cast<routine_4464c0_fn>(game_address(address_for_version(routine_4464c0)))};
}

// Computing it is the first identification of the release and the first read of the base.
INJECTOR_INIT_EARLY game_address_entries game_address_table = compute_game_address_entries();

}  // namespace game
