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
// Whether a lift that stands now (noted and made) covers every page of [address, address + size):
// an access there needs no lift of its own.
bool covers(const void* address, std::uint32_t size);
// Puts back every noted lift, the last first, and forgets them. The caller has just taken the
// code lock afresh.
void put_back_abandoned();

// Restores the system refused twice: each page stays lifted until a restore is granted, so it
// is asked for again before every later lift and at unload. The caller holds the code lock.
// Notes that [address, address + size) is still to go back to protection; false when there is
// no room for another.
bool note_refused_restore(std::uint8_t* address, std::uint32_t size, std::uint32_t protection);
// Asks up to attempts times for each refused restore, and forgets those granted; nothing while
// a noted lift stands, whose guard may rely on its pages staying lifted.
void retry_refused_restores(unsigned attempts);
// What the page at address is to go back to: its refused restore's protection where one is
// still to be made (the page then stands lifted), else reported.
std::uint32_t protection_to_restore(const void* address, std::uint32_t reported);
// The protection of the page at address as its owner left it: where a lift of this module
// stands over it, the one the outermost such lift puts back; else protection_to_restore's.
std::uint32_t protection_beneath_lifts(const void* address, std::uint32_t reported);
// [address, address + size) got a protection back: the refused restores within its pages are made.
void restored(const void* address, std::uint32_t size);
// Forgets every refused restore (tests only).
void forget_refused_restores();

}  // namespace injector::lifted_protections
