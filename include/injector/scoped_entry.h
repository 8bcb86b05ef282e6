// The patch of a routine's entry: its first 5 bytes become a jump, through a forwarder, to a
// routine of this module, so that every caller of the routine goes there; the instructions the
// jump replaces run from a copy in the forwarder, then the rest of the routine. Put back as a
// forwarded patch is.
#pragma once

#include <cstdint>

#include "injector/attach_result.h"
#include "injector/detail/forwarded_patch.h"

namespace injector {

class scoped_entry : public forwarded_patch {
 public:
  scoped_entry() : forwarded_patch(forwarder_kind::routine_entry, true) {}

  // Makes the routine at site jump to target (entered as the routine, with its stack
  // arguments). A thread that stands in the bytes the jump replaces is moved to the same
  // instruction of the copy, with the other threads held while the jump goes in. An entry that
  // holds another module's jump already is taken as it stands: the copy runs that jump. Where
  // the routine's first instructions cannot run elsewhere, the site is unreadable, or the
  // module unloads, the routine stays untouched and the result says why; protection_refused
  // also where the other threads could not be held. Throws std::bad_alloc when no forwarder
  // can be had.
  attach_result redirect(std::uint8_t* site, const void* target, stack_arguments arguments);
  // All of redirect but the write, for a batch (see patch_batch): its results, with patched
  // where the branch is ready to go in.
  attach_result prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments);

  // What runs the routine as it was: the copy of its first instructions, then on to the rest.
  // Known before the jump leads anywhere, kept after revert, replaced by the next redirect.
  std::uint8_t* previous_destination() const { return forwarder_bypass(); }
};

}  // namespace injector
