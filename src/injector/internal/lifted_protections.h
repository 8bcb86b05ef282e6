// The protections this module has lifted and not yet put back. Every lift is made under the
// code lock and put back before the lock is let go; so when the lock is taken afresh, any lift
// still noted was left by a holder that ended (killed) before its guard could put it back, and
// the new holder puts it back. A note is made before the lift, with the protection the page has
// then, so that a holder ended at any instruction of the lift leaves nothing it cannot undo.
#pragma once

#include <cstdint>

namespace injector::lifted_protections {

// Notes that [address, address + size) is about to be lifted from the protection it has now.
// False when there is no room for another note (the lift is then not undone for an ended holder).
bool note(std::uint8_t* address, std::uint32_t size);
// The last noted lift has been put back.
void forget_last();
// Puts back every noted lift, the last first, and forgets them. The caller has just taken the
// code lock afresh.
void put_back_abandoned();

}  // namespace injector::lifted_protections
