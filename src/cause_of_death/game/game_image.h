// Release identification and translation of game addresses to the running image.
#pragma once

#include <cstdint>
#include <optional>

namespace game {

// Addresses of the game image laid out at its preferred base.
inline constexpr std::uint32_t preferred_base = 0x400000;

inline constexpr std::int32_t release_1001 = 1001;
inline constexpr std::int32_t release_1002 = 1002;

// Identifies the release from its probe words, uncached; 0 when no probe matches.
std::int32_t detect_game_version();
// Identifies once and caches for the life of the process.
std::int32_t game_version();
// The address unchanged on the served releases, 0 on every other.
std::uint32_t address_for_version(std::uint32_t address);

// Base of the process's main module, cached.
std::uint8_t* game_module_base();
// base + address - preferred_base, wrapping modulo 2^32.
std::uint8_t* game_address(std::uint32_t address);
// The 32-bit word at game_address(address), read under lifted protection; nothing where it
// could not be read.
std::optional<std::uint32_t> read_game_u32(std::uint32_t address);

// The translation the framework's hookers take: game addresses into the running image.
struct image_address {
  static std::uint8_t* locate(std::uint32_t address) { return game_address(address); }
};

}  // namespace game
