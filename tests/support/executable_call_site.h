// A game call instruction (by default the one at 0x748CFB) of a fake game image, made executable: a relative call
// to a callee, framed by code that keeps the stack 16-byte aligned at the call (as the Linux ABI
// and its sanitizers expect) and returns, so that calling the frame is the game's call.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "game/game_interface.h"
#include "injector/detail/code_access.h"
#include "injector/toolchain.h"
#include "support/fake_game_image.h"

namespace test_support {

class executable_call_site {
 public:
  executable_call_site(const fake_game_image& image, const void* callee,
                       std::uint32_t game_address = game::setup_call_site)
      : site_(image.at(game_address)) {
    const std::uint8_t align_stack[] = {0x83, 0xEC, 0x0C};               // sub esp, 12
    const std::uint8_t restore_and_return[] = {0x83, 0xC4, 0x0C, 0xC3};  // add esp, 12; ret
    std::memcpy(site_ - sizeof align_stack, align_stack, sizeof align_stack);
    point_at(callee);
    std::memcpy(site_ + 5, restore_and_return, sizeof restore_and_return);
  }

  std::uint8_t* site() const { return site_; }
  std::vector<std::uint8_t> bytes() const { return {site_, site_ + 5}; }

  // The bytes of a relative call from the site to target.
  std::vector<std::uint8_t> call_to(const void* target) const {
    const std::uint32_t displacement = injector::address_value(target) - (injector::address_value(site_) + 5);
    return {0xE8, static_cast<std::uint8_t>(displacement), static_cast<std::uint8_t>(displacement >> 8),
            static_cast<std::uint8_t>(displacement >> 16), static_cast<std::uint8_t>(displacement >> 24)};
  }

  void point_at(const void* callee) const {
    const auto call = call_to(callee);
    std::memcpy(site_, call.data(), call.size());
  }

  // Executes the game's call instruction.
  void* operator()() const { return reinterpret_cast<void*(INJECTOR_CDECL*)()>(site_ - 3)(); }

 private:
  std::uint8_t* site_;
};

}  // namespace test_support
