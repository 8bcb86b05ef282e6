// The plugin's feature: takes the place of the game's death routine and has the game show a
// message that names the cause of death, once per death.
#pragma once

#include "injector/toolchain.h"

namespace plugin {

// Entered by the jump at the start of the game's death routine, as that routine: the game's
// object in ECX, the return address on top of the stack, no stack arguments, no result.
void INJECTOR_THISCALL death_message_handler(void* object);

}  // namespace plugin
