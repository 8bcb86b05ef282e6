#include "patching/instruction_copy.h"

#include <cstring>
#include <iterator>

#include "injector/detail/code_access.h"
#include "patching/relative_branch.h"

namespace injector {

namespace {

// The bytes a ModRM byte (and its SIB and displacement) take, 32-bit addressing.
std::uint32_t modrm_length(const std::uint8_t* modrm, std::uint32_t available) {
  if (available < 1) return 0;
  const std::uint8_t mod = modrm[0] >> 6;
  const std::uint8_t rm = modrm[0] & 7;
  if (mod == 3) return 1;
  std::uint32_t length = 1;
  if (rm == 4) {
    if (available < 2) return 0;
    length = 2;
    if (mod == 0 && (modrm[1] & 7) == 5) return length + 4;
  } else if (mod == 0 && rm == 5) {
    return length + 4;
  }
  if (mod == 1) return length + 1;
  if (mod == 2) return length + 4;
  return length;
}

// Opcodes followed by a ModRM and nothing else: the arithmetic, logic, compare, test, exchange,
// move and lea forms that routines begin with.
bool takes_modrm_only(std::uint8_t opcode) {
  switch (opcode) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x84:
    case 0x85:
    case 0x86:
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8D:
      return true;
    default:
      return false;
  }
}

std::uint32_t plain_length(const std::uint8_t* bytes, std::uint32_t available) {
  const std::uint8_t opcode = bytes[0];
  const auto with_modrm = [&](std::uint32_t immediate) -> std::uint32_t {
    const std::uint32_t modrm = modrm_length(bytes + 1, available - 1);
    return modrm == 0 ? 0 : 1 + modrm + immediate;
  };
  if (opcode >= 0x50 && opcode <= 0x5F) return 1;  // push, pop r32
  if (opcode >= 0xB8 && opcode <= 0xBF) return 5;  // mov r32, imm32
  if (opcode >= 0xB0 && opcode <= 0xB7) return 2;  // mov r8, imm8
  if (takes_modrm_only(opcode)) return with_modrm(0);
  switch (opcode) {
    case 0x90:  // nop
    case 0xCC:  // int3
      return 1;
    case 0x6A:  // push imm8
      return 2;
    case 0x68:  // push imm32
    case 0xA1:  // mov eax, [moffs32]
    case 0xA3:  // mov [moffs32], eax
    case 0x05:
    case 0x0D:
    case 0x25:
    case 0x2D:
    case 0x35:
    case 0x3D:  // op eax, imm32
      return 5;
    case 0x80:  // op r/m8, imm8
    case 0x83:  // op r/m32, imm8
    case 0xC6:  // mov r/m8, imm8
      return with_modrm(1);
    case 0x81:  // op r/m32, imm32
    case 0xC7:  // mov r/m32, imm32
      return with_modrm(4);
    case 0xFF: {  // inc, dec, push r/m32; and the absolute calls and jumps through memory
      if (available < 2) return 0;
      return with_modrm(0);
    }
    default:
      return 0;
  }
}

void put_word(std::uint8_t* at, std::uint32_t value) {
  std::memcpy(at, &value, sizeof value);
}

std::uint32_t word_at(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::uint32_t instruction_length(const std::uint8_t* bytes, std::uint32_t available) {
  if (available == 0) return 0;
  std::uint32_t length = 0;
  if (bytes[0] == 0x64 || bytes[0] == 0x65) {  // fs:, gs:
    const std::uint32_t rest = instruction_length(bytes + 1, available - 1);
    length = rest == 0 ? 0 : 1 + rest;
  } else if (relative_branch::is_opcode(bytes[0])) {
    length = relative_branch::size;
  } else if (bytes[0] == 0xEB || (bytes[0] >= 0x70 && bytes[0] <= 0x7F)) {
    length = 2;
  } else if (bytes[0] == 0x0F) {
    length = available >= 2 && bytes[1] >= 0x80 && bytes[1] <= 0x8F ? 6 : 0;
  } else {
    length = plain_length(bytes, available);
  }
  return length <= available ? length : 0;
}

std::uint32_t copy_instructions(const std::uint8_t* from, const std::uint8_t* bytes, std::uint32_t available,
                                std::uint32_t at_least, std::uint8_t* to, std::uint32_t room,
                                instruction_starts* starts) {
  std::uint32_t taken = 0;
  std::uint32_t written = 0;
  instruction_starts found;
  const auto fits = [&](std::uint32_t size) { return written + size + 5 <= room; };
  const auto branch_target = [&](std::uint32_t at, std::uint32_t length, std::uint32_t displacement) {
    return address_value(from) + at + length + displacement;
  };
  // Branch targets, to refuse those that land inside the replaced bytes (the routine's own start
  // is fine: that is re-entering the routine).
  std::uint32_t targets[16];
  std::uint32_t target_count = 0;
  while (taken < at_least) {
    if (taken != 0) {
      if (found.count == std::size(found.original)) return 0;
      found.original[found.count] = static_cast<std::uint8_t>(taken);
      found.copy[found.count] = static_cast<std::uint8_t>(written);
      ++found.count;
    }
    const std::uint8_t* const instruction = bytes + taken;
    const std::uint32_t length = instruction_length(instruction, available - taken);
    if (length == 0) return 0;
    std::uint8_t* const out = to + written;
    if (relative_branch::is_opcode(instruction[0]) || instruction[0] == 0xEB || instruction[0] == 0x0F ||
        (instruction[0] >= 0x70 && instruction[0] <= 0x7F)) {
      // A relative branch: the same target from the copy, in its 32-bit form.
      std::uint32_t displacement = 0;
      if (length == 2) {
        displacement = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(instruction[1])));
      } else {
        displacement = word_at(instruction + length - 4);
      }
      const std::uint32_t target = branch_target(taken, length, displacement);
      std::uint32_t size = relative_branch::size;
      if (relative_branch::is_opcode(instruction[0]) || instruction[0] == 0xEB) {
        if (!fits(size)) return 0;
        const std::uint8_t opcode = instruction[0] == 0xEB ? relative_branch::jump : instruction[0];
        relative_branch{opcode, target}.encode(address_value(out), out);
      } else {
        size = 6;
        if (!fits(6)) return 0;
        out[0] = 0x0F;
        out[1] = static_cast<std::uint8_t>(instruction[0] == 0x0F ? instruction[1] : 0x80 + (instruction[0] - 0x70));
        put_word(out + 2, target - (address_value(out) + size));
      }
      written += size;
      taken += length;
      if (target_count == std::size(targets)) return 0;
      targets[target_count++] = target;
      continue;
    }
    if (!fits(length)) return 0;
    std::memcpy(out, instruction, length);
    written += length;
    taken += length;
  }
  for (std::uint32_t at = 0; at < target_count; ++at) {
    const std::uint32_t into = targets[at] - address_value(from);
    if (into > 0 && into < taken) return 0;
  }
  if (starts != nullptr) *starts = found;
  // And on to the first instruction not copied.
  relative_branch{relative_branch::jump, address_value(from) + taken}.encode(address_value(to + written), to + written);
  return taken;
}

}  // namespace injector
