// A copy of the framework built with an older layout of the shared pool, as the other copies in
// the process can see it: a pool of that layout (published, when it came first; linked into the
// published pool's chain, when it came later), and a forwarder in it for each place it patched,
// recorded as such a copy records it. Its forwarders pass every call on, as a retired one of
// that copy does: to where the site led before, or through a copy of the routine's first
// instructions. Unloading does what that copy's unload does, which knows nothing of newer
// layouts: where its branch still stands it writes back the bytes it replaced; where another
// patch stands over it, it retires its forwarder in place. Its chunk has the geometry of its
// layout: the first layout (the 1.0.0 release) gave each slot's code 256 bytes, the later ones
// 512.
#pragma once

#include <cstdint>
#include <vector>

#include "forwarders/shared_state.h"

namespace standin {

class older_layout_copy {
 public:
  explicit older_layout_copy(std::uint32_t layout_version);
  ~older_layout_copy();
  older_layout_copy(const older_layout_copy&) = delete;
  older_layout_copy& operator=(const older_layout_copy&) = delete;

  // site holds a relative call or jump, or is the stand-in's death routine as the game has it.
  void patch(std::uint8_t* site);
  void unload();

  const injector::forwarder_chunk* pool() const { return pool_; }

 private:
  struct patched {
    std::uint8_t* site;
    std::uint32_t slot;
    std::uint8_t written[5];
  };

  std::uint8_t* entry(std::uint32_t slot) const;

  std::uint32_t code_size_;
  injector::forwarder_chunk* pool_;
  std::vector<patched> patched_;
  bool loaded_ = true;
};

}  // namespace standin
