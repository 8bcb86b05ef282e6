// Test memory that stands in for the game's image: the fake platform's module base is set so
// that game_address(a) lands at the same offset in this memory as a in the real image.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "support/executable_memory.h"

namespace test_support {

class fake_game_image {
 public:
  // Covers the game addresses [0x400000, end); every page is known to the fake platform.
  explicit fake_game_image(std::uint32_t end = 0x860000, std::uint32_t protection = platform::page_execute_read);
  ~fake_game_image();

  std::uint8_t* base() const { return memory_.data(); }
  std::uint8_t* at(std::uint32_t game_address) const { return base() + (game_address - 0x400000); }

  void put_u32(std::uint32_t game_address, std::uint32_t value) const {
    std::memcpy(at(game_address), &value, sizeof value);
  }

  // Writes the probe word by which the game's image of this release is known (as the releases
  // hold them, written out here rather than taken from the plugin); 0 clears the first probe,
  // so that no release matches.
  void play_release(std::int32_t release) const;

 private:
  executable_memory memory_;
};

}  // namespace test_support
