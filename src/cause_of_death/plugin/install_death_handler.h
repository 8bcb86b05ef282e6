// Arms the game's death routine: a jump from its first bytes, through a forwarder, to
// death_message_handler.
#pragma once

#include "injector/scoped_jump.h"

namespace plugin {

// Places the jump; the first run keeps the bytes it replaces. Later runs, from any game thread,
// cost one aligned compare while the jump stands (where its 5 bytes lie within one 8-byte word).
void install_death_handler();

// The patch of the death routine. Created during start-up before anything else of the plugin's,
// so that its exit handler runs last: the death routine gets its bytes back only after the
// call site that re-arms it has been put back.
injector::scoped_jump& death_routine_patch();
// What its exit handler (process_wide::destroy) does; tests call it to tear down without exiting.
void restore_death_routine();

}  // namespace plugin
