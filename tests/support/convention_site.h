// The game's call instruction at 0x748CFB of a fake game image, framed for call_by_convention.
#pragma once

#include <cstdint>
#include <cstring>

#include "game/game_interface.h"
#include "injector/detail/code_access.h"
#include "support/fake_game_image.h"

namespace test_support {

// The game's call instruction framed so that its caller's own call is the call site's: the
// frame takes the caller's return address off the stack, makes the call and puts it back, so
// that the callee finds its arguments right above its own return address.
class convention_site {
 public:
  convention_site(const fake_game_image& image, const void* callee)
      : site_(image.at(game::setup_call_site)), cell_(site_ + 16) {
    std::uint8_t frame[6 + 5 + 7] = {0x8F, 0x05};  // pop dword [cell]
    put_address(frame + 2, cell_);
    frame[6] = 0xE8;  // call callee
    const std::uint32_t displacement = injector::address_value(callee) - (injector::address_value(site_) + 5);
    std::memcpy(frame + 7, &displacement, 4);
    frame[11] = 0xFF;  // push dword [cell]
    frame[12] = 0x35;
    put_address(frame + 13, cell_);
    frame[17] = 0xC3;  // ret
    std::memcpy(site_ - 6, frame, sizeof frame);
  }
  const void* entry() const { return site_ - 6; }

 private:
  static void put_address(std::uint8_t* at, const std::uint8_t* address) {
    const std::uint32_t value = injector::address_value(address);
    std::memcpy(at, &value, 4);
  }
  std::uint8_t* site_;
  std::uint8_t* cell_;
};

}  // namespace test_support
