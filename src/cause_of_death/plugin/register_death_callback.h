// The plugin's start-up: the last of the library's static initialisers.
#pragma once

namespace plugin {

// Subscribes death_callback to the after list of setup_event; on a served release that hooks
// the game's call at 0x748CFB, whose every return then arms the death routine.
void register_death_callback();

}  // namespace plugin
