// The patch of one slot of a class's virtual table (a 4-byte pointer to the routine that every
// object of the class calls through it): the slot is pointed through a forwarder at a routine of
// this module, and put back as a forwarded patch is. Only the slot's 4 bytes are written, never
// its neighbours, which may be another module's.
#pragma once

#include <atomic>
#include <cstdint>

#include "injector/attach_result.h"
#include "injector/detail/forwarded_patch.h"

namespace injector {

class scoped_slot : public forwarded_patch {
 public:
  scoped_slot() : forwarded_patch(forwarder_kind::table_slot) {}

  // Points the slot at site to a forwarder that calls target with the call's stack arguments, in
  // one atomic write where the slot is aligned (with the other threads held where it straddles
  // two words). A slot that is null or cannot be read answers site_unreadable, one whose pointer
  // leads into no executable committed memory not_a_code_pointer, and nothing is touched; so
  // too while the module unloads. Throws std::bad_alloc when no forwarder can be had.
  attach_result redirect(std::uint8_t* site, const void* target, stack_arguments arguments);
  // All of redirect but the write, for a batch (see patch_batch): its results, with patched
  // where the pointer is ready to go in.
  attach_result prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments);

  // The routine the slot pointed at before it was redirected: stored before the slot leads
  // anywhere new, kept after revert, replaced by the next redirect.
  std::uint8_t* previous_destination() const { return previous_destination_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint8_t*> previous_destination_{nullptr};
};

}  // namespace injector
