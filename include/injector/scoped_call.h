// The patch of one call instruction (E8 rel32): redirected through a forwarder to a routine of
// this module, and put back as a forwarded patch is.
#pragma once

#include <atomic>
#include <cstdint>

#include "injector/attach_result.h"
#include "injector/detail/forwarded_patch.h"

namespace injector {

class scoped_call : public forwarded_patch {
 public:
  scoped_call() : forwarded_patch(forwarder_kind::call_site) {}

  // Redirects the call at site to target, with the call's stack arguments. Only a relative call
  // is redirected, the one instruction a 5-byte call that returns to site + 5 replaces exactly;
  // for anything else, an unreadable site or while the module unloads, the site stays untouched
  // and the result says why. Throws std::bad_alloc when no forwarder can be had.
  attach_result redirect(std::uint8_t* site, const void* target, stack_arguments arguments);
  // All of redirect but the write, for a batch (see patch_batch): its results, with patched
  // where the branch is ready to go in.
  attach_result prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments);

  // Where the call led before it was redirected: stored before the site leads anywhere new,
  // kept after revert, replaced by the next redirect.
  std::uint8_t* previous_destination() const { return previous_destination_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint8_t*> previous_destination_{nullptr};
};

}  // namespace injector
