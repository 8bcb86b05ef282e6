// The patch of an instruction inside a routine: its first 5 bytes become a jump, through a
// forwarder, to a routine of this module that sees the registers and flags as they stand there.
// The forwarder keeps every register, the flags and the x87 and SSE state around that call, takes
// back the registers and flags as the routine changed them, and runs the instructions the jump
// replaced from a copy, then the rest. Put back as a forwarded patch is.
#pragma once

#include <cstdint>

#include "injector/attach_result.h"
#include "injector/detail/forwarded_patch.h"
#include "injector/mid_context.h"
#include "injector/toolchain.h"

namespace injector {

namespace detail {
// The innermost level of a mid-routine hook's chain: there is no call to run, only the
// instructions after the forwarder's return, which the forwarder runs itself.
void INJECTOR_CDECL end_of_mid_chain(mid_context* context);
}  // namespace detail

class scoped_mid : public forwarded_patch {
 public:
  scoped_mid() : forwarded_patch(forwarder_kind::mid_routine) {}

  // Makes the instruction at site jump to target, a C routine that takes the mid_context. The
  // site must be an instruction boundary that no branch of the routine lands inside the next 5
  // bytes of. A thread that stands in the bytes the jump replaces is moved to the same instruction
  // of the copy, with the other threads held while the jump goes in. Where those instructions
  // cannot run elsewhere, the site is unreadable, or the module unloads, the routine stays
  // untouched and the result says why; protection_refused also where the other threads could
  // not be held. Throws std::bad_alloc when no forwarder can be had. arguments is ignored: the
  // forwarder passes the context alone.
  attach_result redirect(std::uint8_t* site, const void* target, stack_arguments arguments);
  // All of redirect but the write, for a batch (see patch_batch).
  attach_result prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments);

  // What a chain runs as its innermost call: nothing.
  std::uint8_t* previous_destination() const { return reinterpret_cast<std::uint8_t*>(&detail::end_of_mid_chain); }
};

}  // namespace injector
