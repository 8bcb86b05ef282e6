// Arms the game's death routine: a jump from its first bytes to death_message_handler.
#pragma once

#include "injector/scoped.h"

namespace plugin {

// Writes the jump; the first run keeps the bytes it replaces, later runs rewrite the same jump.
void install_death_handler();

// The bytes the jump replaced. Created during start-up before anything else of the plugin's,
// so that its exit handler runs last: the death routine gets its bytes back only after the
// call site that re-arms it has been put back.
injector::scoped_basic<5>& death_routine_backup();
void restore_death_routine();  // its exit handler

}  // namespace plugin
