// Where a hooker's call site is in memory, from the address the hooker names at compile time.
// A hooker takes a translation as a type with a static `locate(std::uint32_t)`; a plugin whose
// host may load at another base supplies one that knows the host's image.
#pragma once

#include <cstdint>

namespace injector {

// The address as it stands: for a host that always loads at its preferred base.
struct absolute_address {
  static std::uint8_t* locate(std::uint32_t address) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  }
};

}  // namespace injector
