// The words that tell the game's releases apart, in the order they are tried.
#pragma once

#include <array>
#include <cstdint>

namespace game {

struct release_probe {
  std::int32_t version;
  std::uint32_t address;
  std::uint32_t expected;
};

inline constexpr std::array<release_probe, 7> release_probes = {{
    {1001, 0x401000, 0x53EC8B55},
    {1002, 0x401000, 0x16197BE9},
    {1011, 0x8245BC, 38079},
    {1101, 0x8252FC, 38079},
    {1111, 0x82533C, 38079},
    {3200, 0x858D51, 0x3539F633},
    {3210, 0x858C61, 0x3539F633},
}};

}  // namespace game
