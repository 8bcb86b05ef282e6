// Branches of several prepared patches written as one change: one hold of the other threads at
// most (where a routine's entry or a split write needs one), one lift per page of code, and
// all of them written or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace injector {

class forwarded_patch;
class protection_guard;

// For the length of a batch: the protection of each run of pages its sites lie on (with the
// bytes a routine's entry is read beyond them) and of the pool's code lifted once, so that the
// reads and writes of its patches ask the system nothing more, the writes while the other threads
// are held included. What cannot be lifted so is lifted by each access, as without a batch. The
// caller holds the code lock throughout.
class batch_lifts {
 public:
  // A site, and how many bytes its patch writes there.
  struct site {
    std::uint8_t* code;
    std::uint32_t size;
  };
  explicit batch_lifts(std::span<const site> sites);
  ~batch_lifts();
  batch_lifts(const batch_lifts&) = delete;
  batch_lifts& operator=(const batch_lifts&) = delete;

 private:
  std::vector<std::unique_ptr<protection_guard>> guards_;  // put back the last first
};

class patch_batch {
 public:
  // Whether two of the patches' sites share a byte: their backups would each miss the other's
  // branch, and the second write would undo the first.
  static bool sites_overlap(std::span<forwarded_patch* const> patches);

  // Writes the branch of each prepared patch (see forwarded_patch::prepare) and finishes it.
  // True with all written; false with each finished unwritten, the game's bytes as they were,
  // when one could not be written or the threads could not be held. Where the other threads are
  // held, the pool gives back in the same hold what it can (see reclaim_slots), which saves a
  // later take a hold of its own. The caller holds the code lock. Throws std::bad_alloc before
  // anything is written.
  // then runs once every branch is in, with the other threads still held where they are held
  // (what the batch puts back, so that it holds them once).
  static bool write_all(std::span<forwarded_patch* const> patches, void (*then)(void* context) = nullptr,
                        void* context = nullptr);
};

}  // namespace injector
