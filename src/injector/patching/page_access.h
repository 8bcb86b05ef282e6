// What the pages under game data allow, as a patch that reads them or follows a pointer in them
// must know first: a read of memory the game could not read would fault where the game never
// does.
#pragma once

#include <cstdint>

namespace injector {

// Whether every page under the size bytes at address is committed with a protection that lets
// them be read, and no guard. A page this module has lifted (a batch's, a table's own among them)
// counts with the protection it goes back to.
bool game_may_read(const void* address, std::uint32_t size);

// Whether address lies in committed executable memory: what a pointer to a routine points into.
bool is_code_pointer(const void* address);

}  // namespace injector
