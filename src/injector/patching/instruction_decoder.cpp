#include "patching/instruction_decoder.h"

#include <cstring>

namespace injector {

namespace {

constexpr std::uint32_t longest_instruction = 15;

// What follows an opcode.
enum class operands : std::uint8_t {
  invalid,
  none,
  imm8,
  imm_z,  // 32 bits; 16 with the operand-size prefix
  moffs,  // a 32-bit address
  enter,  // 16 bits, then 8
  modrm,
  modrm_imm8,
  modrm_imm_z,
  rel8,
  rel32,
};

struct form {
  operands kind = operands::invalid;
  bool takes_16 = false;     // the operand-size prefix makes it a 16-bit form
  std::uint8_t regs = 0xFF;  // the ModRM reg values that make an instruction, a bit each
  bool memory_only = false;  // a register operand (mod 3) makes none
};

constexpr form of(operands kind, bool takes_16 = true, std::uint8_t regs = 0xFF, bool memory_only = false) {
  return form{kind, takes_16, regs, memory_only};
}

constexpr bool is_segment_prefix(std::uint8_t byte) {
  return byte == 0x26 || byte == 0x2E || byte == 0x36 || byte == 0x3E || byte == 0x64 || byte == 0x65;
}

// The one-byte opcodes, 0F and the prefixes apart. Byte-sized forms take no operand-size prefix.
form one_byte_form(std::uint8_t opcode) {
  using enum operands;
  if (opcode < 0x40) {
    switch (opcode & 7) {  // the eight arithmetic and logic operations
      case 0:
      case 2:
        return of(modrm, false);
      case 1:
      case 3:
        return of(modrm);
      case 4:
        return of(imm8, false);
      case 5:
        return of(imm_z);
      default:
        return {};  // segment pushes and pops, decimal adjustments
    }
  }
  if (opcode <= 0x5F) return of(none);                           // inc, dec, push, pop r32
  if (opcode >= 0x70 && opcode <= 0x7F) return of(rel8, false);  // jcc rel8
  if (opcode >= 0x91 && opcode <= 0x97) return of(none);         // xchg eax, r32
  if (opcode >= 0xB0 && opcode <= 0xB7) return of(imm8, false);  // mov r8, imm8
  if (opcode >= 0xB8 && opcode <= 0xBF) return of(imm_z);        // mov r32, imm32
  switch (opcode) {
    case 0x60:  // pushad
    case 0x61:  // popad
      return of(none);
    case 0x68:  // push imm32
      return of(imm_z);
    case 0x69:  // imul r32, r/m32, imm32
      return of(modrm_imm_z);
    case 0x6A:  // push imm8
      return of(imm8);
    case 0x6B:  // imul r32, r/m32, imm8
      return of(modrm_imm8);
    case 0x80:  // arithmetic r/m8, imm8
      return of(modrm_imm8, false);
    case 0x81:  // arithmetic r/m32, imm32
      return of(modrm_imm_z);
    case 0x83:  // arithmetic r/m32, imm8
      return of(modrm_imm8);
    case 0x84:  // test, xchg, mov of bytes
    case 0x86:
    case 0x88:
    case 0x8A:
      return of(modrm, false);
    case 0x85:  // test, xchg, mov
    case 0x87:
    case 0x89:
    case 0x8B:
      return of(modrm);
    case 0x8D:  // lea
      return of(modrm, true, 0xFF, true);
    case 0x8F:  // pop r/m32
      return of(modrm, true, 0x01);
    case 0x90:  // nop
    case 0x98:  // cwde
    case 0x99:  // cdq
    case 0x9C:  // pushfd
    case 0x9D:  // popfd
      return of(none);
    case 0x9B:  // fwait
    case 0x9E:  // sahf
    case 0x9F:  // lahf
    case 0xC9:  // leave
    case 0xCC:  // int3
    case 0xF5:  // cmc
    case 0xF8:  // clc
    case 0xF9:  // stc
    case 0xFC:  // cld
    case 0xFD:  // std
      return of(none, false);
    case 0xA0:  // mov al, [moffs]; mov [moffs], al
    case 0xA2:
      return of(moffs, false);
    case 0xA1:  // mov eax, [moffs]; mov [moffs], eax
    case 0xA3:
      return of(moffs);
    case 0xA4:  // movs, cmps, stos, lods, scas of bytes
    case 0xA6:
    case 0xAA:
    case 0xAC:
    case 0xAE:
      return of(none, false);
    case 0xA5:  // movs, cmps, stos, lods, scas
    case 0xA7:
    case 0xAB:
    case 0xAD:
    case 0xAF:
      return of(none);
    case 0xA8:  // test al, imm8
      return of(imm8, false);
    case 0xA9:  // test eax, imm32
      return of(imm_z);
    case 0xC0:  // shifts and rotations; /6 is none
      return of(modrm_imm8, false, 0xBF);
    case 0xC1:
      return of(modrm_imm8, true, 0xBF);
    case 0xD0:
    case 0xD2:
      return of(modrm, false, 0xBF);
    case 0xD1:
    case 0xD3:
      return of(modrm, true, 0xBF);
    case 0xC6:  // mov r/m8, imm8
      return of(modrm_imm8, false, 0x01);
    case 0xC7:  // mov r/m32, imm32
      return of(modrm_imm_z, true, 0x01);
    case 0xC8:  // enter
      return of(enter, false);
    case 0xE8:  // call rel32
    case 0xE9:  // jmp rel32
      return of(rel32, false);
    case 0xEB:  // jmp rel8
      return of(rel8, false);
    case 0xF6:  // test (with its immediate), not, neg, mul, imul, div, idiv; /1 is none
      return of(modrm, false, 0xFD);
    case 0xF7:
      return of(modrm, true, 0xFD);
    case 0xFE:  // inc, dec r/m8
      return of(modrm, false, 0x03);
    case 0xFF:  // inc, dec, call, jmp, push r/m32; the far forms and /7 are none
      return of(modrm, true, 0x57);
    default:
      return {};
  }
}

// x87 escapes: which ModRM bytes make an instruction.
bool is_x87_instruction(std::uint8_t opcode, std::uint8_t modrm) {
  const std::uint8_t reg = (modrm >> 3) & 7;
  if ((modrm >> 6) != 3) {
    switch (opcode) {
      case 0xD9:
        return reg != 1;
      case 0xDB:
        return reg != 4 && reg != 6;
      case 0xDD:
        return reg != 5;
      default:
        return true;
    }
  }
  switch (opcode) {
    case 0xD8:
      return true;
    case 0xD9:  // fld, fxch st(i); fnop; fchs, fabs, ftst, fxam; the constants; the functions
      return modrm <= 0xCF || modrm == 0xD0 || modrm == 0xE0 || modrm == 0xE1 || modrm == 0xE4 || modrm == 0xE5 ||
             (modrm >= 0xE8 && modrm <= 0xEE) || modrm >= 0xF0;
    case 0xDA:  // fcmov; fucompp
      return modrm <= 0xDF || modrm == 0xE9;
    case 0xDB:  // fcmovn; fnclex, fninit; fucomi, fcomi
      return modrm <= 0xDF || modrm == 0xE2 || modrm == 0xE3 || (modrm >= 0xE8 && modrm <= 0xF7);
    case 0xDC:  // arithmetic into st(i)
      return modrm <= 0xCF || modrm >= 0xE0;
    case 0xDD:  // ffree; fst, fstp; fucom, fucomp
      return modrm <= 0xC7 || (modrm >= 0xD0 && modrm <= 0xEF);
    case 0xDE:  // arithmetic and pop; fcompp
      return modrm <= 0xCF || modrm == 0xD9 || modrm >= 0xE0;
    default:  // DF: fnstsw ax; fucomip, fcomip
      return modrm == 0xE0 || (modrm >= 0xE8 && modrm <= 0xF7);
  }
}

// The two-byte opcodes (after 0F) of integer code, with no mandatory prefix (F3 for the three
// that take one).
form two_byte_integer_form(std::uint8_t opcode, std::uint8_t repeat) {
  using enum operands;
  if (repeat == 0xF3) {
    return opcode == 0xB8 || opcode == 0xBC || opcode == 0xBD ? of(modrm, false) : form{};  // popcnt, tzcnt, lzcnt
  }
  if (repeat != 0) return {};
  if (opcode >= 0x40 && opcode <= 0x4F) return of(modrm);               // cmovcc
  if (opcode >= 0x80 && opcode <= 0x8F) return of(rel32, false);        // jcc rel32
  if (opcode >= 0x90 && opcode <= 0x9F) return of(modrm, false, 0x01);  // setcc
  if (opcode >= 0xC8 && opcode <= 0xCF) return of(none, false);         // bswap
  switch (opcode) {
    case 0x1F:  // nop r/m
      return of(modrm, true, 0x01);
    case 0xA3:  // bt, bts, btr, btc r/m32, r32
    case 0xAB:
    case 0xB3:
    case 0xBB:
    case 0xA5:  // shld, shrd by cl
    case 0xAD:
    case 0xAF:  // imul r32, r/m32
    case 0xB1:  // cmpxchg
    case 0xB6:  // movzx, movsx
    case 0xB7:
    case 0xBE:
    case 0xBF:
    case 0xBC:  // bsf, bsr
    case 0xBD:
    case 0xC1:  // xadd
      return of(modrm);
    case 0xA4:  // shld, shrd by imm8
    case 0xAC:
      return of(modrm_imm8);
    case 0xB0:  // cmpxchg, xadd of bytes
    case 0xC0:
      return of(modrm, false);
    case 0xBA:  // bt, bts, btr, btc r/m32, imm8
      return of(modrm_imm8, true, 0xF0);
    default:
      return {};
  }
}

// The SSE instructions compiled code moves and computes floating-point values with, by their
// mandatory prefix (0: none).
bool is_sse_instruction(std::uint8_t opcode, std::uint8_t prefix) {
  const bool any = true;
  const bool packed = prefix == 0 || prefix == 0x66;
  const bool scalar = prefix == 0xF3 || prefix == 0xF2;
  switch (opcode) {
    case 0x10:  // movups, movupd, movss, movsd
    case 0x11:
    case 0x51:  // sqrt
    case 0x58:  // add, mul, cvt, sub, min, div, max
    case 0x59:
    case 0x5A:
    case 0x5C:
    case 0x5D:
    case 0x5E:
    case 0x5F:
      return any;
    case 0x14:  // unpcklps, unpckhps
    case 0x15:
    case 0x28:  // movaps, movapd
    case 0x29:
    case 0x2E:  // ucomiss, comiss
    case 0x2F:
    case 0x54:  // and, andn, or, xor
    case 0x55:
    case 0x56:
    case 0x57:
      return packed;
    case 0x2A:  // cvtsi2ss, cvttss2si, cvtss2si
    case 0x2C:
    case 0x2D:
      return scalar;
    case 0x5B:  // cvtdq2ps, cvtps2dq, cvttps2dq
      return prefix != 0xF2;
    case 0x6E:  // movd xmm, r/m32
    case 0xD4:  // paddq, pand, por, pxor, psubd, psubq, paddd
    case 0xD6:  // movq xmm/m64, xmm
    case 0xDB:
    case 0xEB:
    case 0xEF:
    case 0xFA:
    case 0xFB:
    case 0xFE:
      return prefix == 0x66;
    case 0x6F:  // movdqa, movdqu
    case 0x7F:
    case 0x7E:  // movd r/m32, xmm; movq xmm, xmm/m64
      return prefix == 0x66 || prefix == 0xF3;
    default:
      return false;
  }
}

// The bytes a ModRM byte (and its SIB and displacement) take, 32-bit addressing; 0 where they
// are not all at hand.
std::uint32_t modrm_length(const std::uint8_t* modrm, std::uint32_t available) {
  if (available < 1) return 0;
  const std::uint8_t mod = modrm[0] >> 6;
  const std::uint8_t rm = modrm[0] & 7;
  std::uint32_t length = 1;
  if (mod == 3) return length;
  if (rm == 4) {
    if (available < 2) return 0;
    ++length;
    if (mod == 0 && (modrm[1] & 7) == 5) length += 4;  // no base: a 32-bit displacement
  } else if (mod == 0 && rm == 5) {
    length += 4;
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length <= available ? length : 0;
}

}  // namespace

decoded_instruction decode_instruction(const std::uint8_t* bytes, std::uint32_t available) {
  using enum operands;
  if (available > longest_instruction) available = longest_instruction;
  // Prefixes: each kind once. 16-bit addressing and locked instructions are never taken.
  bool operand_16 = false;
  bool segment = false;
  std::uint8_t repeat = 0;
  std::uint32_t at = 0;
  for (;; ++at) {
    if (at >= available) return {};
    const std::uint8_t byte = bytes[at];
    if (byte == 0x66 && !operand_16) {
      operand_16 = true;
    } else if ((byte == 0xF2 || byte == 0xF3) && repeat == 0) {
      repeat = byte;
    } else if (is_segment_prefix(byte) && !segment) {
      segment = true;
    } else if (byte == 0x66 || byte == 0xF2 || byte == 0xF3 || byte == 0x67 || byte == 0xF0 ||
               is_segment_prefix(byte)) {
      return {};
    } else {
      break;
    }
  }

  const std::uint8_t opcode = bytes[at++];
  form shape;
  bool x87 = false;
  std::uint8_t condition = 0;
  if (opcode == 0x0F) {
    if (at >= available) return {};
    const std::uint8_t second = bytes[at++];
    const std::uint8_t mandatory = operand_16 ? (repeat != 0 ? 0xFF : 0x66) : repeat;
    if (mandatory != 0xFF && is_sse_instruction(second, mandatory)) {
      shape = of(modrm, false);
      operand_16 = false;  // a mandatory prefix, not an operand size
      repeat = 0;
    } else {
      shape = two_byte_integer_form(second, repeat);
      repeat = 0;
    }
    condition = second & 0x0F;
  } else if (opcode >= 0xD8 && opcode <= 0xDF) {
    shape = of(modrm, false);
    x87 = true;
  } else {
    shape = one_byte_form(opcode);
    condition = opcode & 0x0F;
    // Repeat prefixes go with the string instructions (F2 with those that compare), F3 with
    // nop as pause.
    if (repeat == 0xF3 &&
        ((opcode >= 0xA4 && opcode <= 0xA7) || (opcode >= 0xAA && opcode <= 0xAF) || opcode == 0x90)) {
      repeat = 0;
    } else if (repeat == 0xF2 && (opcode == 0xA6 || opcode == 0xA7 || opcode == 0xAE || opcode == 0xAF)) {
      repeat = 0;
    }
  }
  if (shape.kind == invalid || repeat != 0 || (operand_16 && !shape.takes_16)) return {};

  std::uint32_t length = at;
  std::uint32_t immediate = 0;
  if (shape.kind == modrm || shape.kind == modrm_imm8 || shape.kind == modrm_imm_z) {
    if (length >= available) return {};
    const std::uint8_t modrm_byte = bytes[length];
    const std::uint8_t reg = (modrm_byte >> 3) & 7;
    if ((shape.regs & (1u << reg)) == 0) return {};
    if (shape.memory_only && (modrm_byte >> 6) == 3) return {};
    if (x87 && !is_x87_instruction(opcode, modrm_byte)) return {};
    // A near call or jump through memory with a 16-bit operand size drops the upper half of EIP.
    if (opcode == 0xFF && operand_16 && (reg == 2 || reg == 4)) return {};
    if ((opcode == 0xF6 || opcode == 0xF7) && reg == 0) immediate = opcode == 0xF6 ? 1 : (operand_16 ? 2 : 4);
    const std::uint32_t taken = modrm_length(bytes + length, available - length);
    if (taken == 0) return {};
    length += taken;
  }
  switch (shape.kind) {
    case imm8:
    case modrm_imm8:
    case rel8:
      immediate = 1;
      break;
    case imm_z:
    case modrm_imm_z:
      immediate = operand_16 ? 2 : 4;
      break;
    case moffs:
    case rel32:
      immediate = 4;
      break;
    case enter:
      immediate = 3;
      break;
    default:
      break;
  }
  length += immediate;
  if (length > available) return {};

  decoded_instruction decoded;
  decoded.length = static_cast<std::uint8_t>(length);
  decoded.calls = opcode == 0xE8 || (opcode == 0xFF && ((bytes[at] >> 3) & 7) == 2);
  decoded.jumps_away = opcode == 0xE9 || opcode == 0xEB || (opcode == 0xFF && ((bytes[at] >> 3) & 7) == 4);
  if (shape.kind == rel8) {
    decoded.displacement = static_cast<std::int8_t>(bytes[length - 1]);
  } else if (shape.kind == rel32) {
    std::memcpy(&decoded.displacement, bytes + length - 4, 4);
  } else {
    return decoded;
  }
  if (opcode == 0xE8) {
    decoded.branch = branch_kind::call;
  } else if (opcode == 0xE9 || opcode == 0xEB) {
    decoded.branch = branch_kind::jump;
  } else {
    decoded.branch = branch_kind::conditional;
    decoded.condition = condition;
  }
  return decoded;
}

}  // namespace injector
