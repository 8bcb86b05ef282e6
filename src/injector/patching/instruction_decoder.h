// What the instruction copier needs to know of one 32-bit x86 instruction: how long it is, and
// whether it is a relative branch it must re-aim. It knows the instructions compiled code
// begins routines with (integer arithmetic and moves, the string instructions, x87, the common
// SSE moves and arithmetic, multi-byte nops) in every encoding the processor takes as valid, and
// refuses everything else: what is invalid, privileged, 16-bit addressed, locked, or a branch
// whose target cannot be kept (loop, jecxz, far and 16-bit branches).
#pragma once

#include <cstdint>

namespace injector {

enum class branch_kind : std::uint8_t { none, call, jump, conditional };

struct decoded_instruction {
  std::uint8_t length = 0;  // 0: refused, or longer than the bytes at hand
  branch_kind branch = branch_kind::none;
  std::uint8_t condition = 0;     // a conditional branch's condition (the low four bits of its opcode)
  std::int32_t displacement = 0;  // a branch's target, from the end of the instruction
  bool calls = false;             // a call, relative or through a register or memory: it returns after itself
  bool jumps_away = false;        // an unconditional jump, relative or not: what follows runs only if branched to
};

// The instruction at bytes, of which `available` are at hand.
decoded_instruction decode_instruction(const std::uint8_t* bytes, std::uint32_t available);

}  // namespace injector
