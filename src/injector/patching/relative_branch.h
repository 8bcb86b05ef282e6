// The 5-byte relative call or jump (E8 or E9, then a 32-bit displacement): the branch every patch
// writes at a site and reads back to follow a chain, and every forwarder writes. Each of those
// encodes and decodes it here; the instruction copier re-aims other relative branches too.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

namespace injector {

struct relative_branch {
  static constexpr std::uint32_t size = 5;
  static constexpr std::uint8_t call = 0xE8;
  static constexpr std::uint8_t jump = 0xE9;

  std::uint8_t opcode;
  std::uint32_t target;

  static constexpr bool is_opcode(std::uint8_t byte) { return byte == call || byte == jump; }

  // Where a branch standing at address `at` with this displacement leads; the sum wraps around
  // the address space as the processor's does.
  static constexpr std::uint32_t target_from(std::uint32_t at, std::uint32_t displacement) {
    return at + size + displacement;
  }

  // The branch that the first five of bytes encode when they stand at address `at`; none when
  // they begin another instruction.
  static std::optional<relative_branch> decode(const std::uint8_t* bytes, std::uint32_t at) {
    if (!is_opcode(bytes[0])) return std::nullopt;
    std::uint32_t displacement;
    std::memcpy(&displacement, bytes + 1, sizeof displacement);
    return relative_branch{bytes[0], target_from(at, displacement)};
  }

  // Its five bytes, written to out, for it to stand at address `at`.
  void encode(std::uint32_t at, std::uint8_t* out) const {
    const std::uint32_t displacement = target - (at + size);
    out[0] = opcode;
    std::memcpy(out + 1, &displacement, sizeof displacement);
  }
};

}  // namespace injector
