// The addresses at which the test host can lay out a call site: its image's first section,
// reserved at the place where a game's code lies (its image at 0x400000).
#pragma once

#include <cstdint>

namespace test_host {

inline constexpr std::uint32_t host_range_begin = 0x401000;
inline constexpr std::uint32_t host_range_end = 0x2000000;

// The bytes [address, address + size) made writable and executable, or null when they are not
// all inside the range.
std::uint8_t* claim_bytes(std::uint32_t address, std::uint32_t size);

}  // namespace test_host
