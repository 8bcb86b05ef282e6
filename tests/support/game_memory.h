// The game's address range at its absolute addresses in the test process, so that code which
// uses game addresses as they stand can run: [0x401000, 0xC1C000), readable, writable and
// executable. On Windows the test program's image reserves it (see cmake/game_image.cmake);
// on Linux it is mapped at a fixed address.
#pragma once

#include <cstdint>

namespace test_support {

inline constexpr std::uint32_t game_range_begin = 0x401000;
inline constexpr std::uint32_t game_range_end = 0xC1C000;

// Makes the whole range usable (again) at its absolute addresses; safe to call more than once.
void claim_game_range();

// Where this program holds the range: at 0x401000 when claimed, or (Windows) at its image's
// base + 0x1000 when the image was linked elsewhere.
std::uint8_t* reserved_game_range();

// Page protections inside the range, for memory that must not be touched.
void make_no_access(std::uint32_t address, std::uint32_t size);
void make_accessible(std::uint32_t address, std::uint32_t size);

template <typename T = std::uint8_t>
T* game_pointer(std::uint32_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

}  // namespace test_support
