// The patch of a routine's first 5 bytes with a jump, through a forwarder, to a routine of this
// module, made to be (re)asserted from any game thread at any time: while the jump stands, each
// call of stands_in_one_word() or place() costs one aligned 8-byte read and compare.
#pragma once

#include <atomic>
#include <cstdint>

#include "injector/detail/forwarded_patch.h"

namespace injector {

class scoped_jump : public forwarded_patch {
 public:
  scoped_jump() : forwarded_patch(forwarder_kind::routine_entry) {}

  // Makes the routine at site jump to target (entered as the routine, with its stack arguments).
  // The first time, it backs up the 5 bytes the jump replaces: exactly once, however many
  // threads call at once. Later, it writes the jump again only where the site holds those bytes
  // again; where someone else's patch stands over the jump, it leaves it. While another thread
  // writes, the others go on without writing, and without waiting. True for the one call that
  // first wrote the jump. A call that could not write it leaves the routine as it was, and
  // the next call tries again; after a few failures in a row, ever more calls pass by between
  // two tries (at most 65,536).
  bool place(std::uint8_t* site, const void* target, stack_arguments arguments);

  // Whether the jump this placed stands, told by one aligned read and compare: what a caller
  // on every game call asks before it need compute the site. False where the 5 bytes straddle
  // two words, or could not be read as they stand; place() then compares them byte by byte.
  bool stands_in_one_word() const {
    return placed_.load(std::memory_order_acquire) && word_ != nullptr && (*word_ & word_mask_) == jump_bits_;
  }

 private:
  bool site_holds(const std::uint8_t* bytes) const;
  void pass_calls_after_a_failure();
  // Whether the jump stands: read in one aligned 8-byte word where the 5 bytes lie within one,
  // else byte by byte.
  bool jump_stands() const;

  // The aligned word that holds the site's 5 bytes, which of its bits they are, and those bits
  // with the jump in place; no word: the bytes straddle two.
  const volatile std::uint64_t* word_ = nullptr;
  std::uint64_t word_mask_ = 0;
  std::uint64_t jump_bits_ = 0;

  std::atomic<bool> placed_{false};
  // Writes that failed in a row (under the lock), and how many calls pass by before the next try.
  std::uint32_t failures_ = 0;
  std::atomic<std::int32_t> calls_to_pass_{0};
  // Whether the site could be read as it stands when the jump was written.
  bool readable_when_written_ = false;
  std::atomic_flag writing_;
};

}  // namespace injector
