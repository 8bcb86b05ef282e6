// Branches of several prepared patches written as one change: one hold of the other threads at
// most (where a routine's entry or a split write needs one), one lift per page of code, and
// all of them written or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace injector {

class forwarded_patch;

class patch_batch {
 public:
  // Whether two of the patches' sites share a byte: their backups would each miss the other's
  // branch, and the second write would undo the first.
  static bool sites_overlap(std::span<forwarded_patch* const> patches);

  // Writes the branch of each prepared patch (see forwarded_patch::prepare) and finishes it.
  // True with all written; false with each finished unwritten, the game's bytes as they were,
  // when one could not be written or the threads could not be held. The caller holds the code
  // lock. Throws std::bad_alloc before anything is written.
  static bool write_all(std::span<forwarded_patch* const> patches);
};

}  // namespace injector
