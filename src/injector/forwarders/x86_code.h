// Writes the few 32-bit x86 instructions that forwarders are made of, at their final address, so
// that relative branches are computed where they will run.
#pragma once

#include <cstdint>
#include <cstring>

#include "injector/detail/code_access.h"
#include "patching/relative_branch.h"

namespace injector {

class x86_code {
 public:
  explicit x86_code(std::uint8_t* at) : at_(at) {}

  std::uint8_t* here() const { return at_; }

  void lock_increment(const void* cell) {
    op({0xF0, 0xFF, 0x05});
    word(address_value(cell));
  }
  void lock_decrement(const void* cell) {
    op({0xF0, 0xFF, 0x0D});
    word(address_value(cell));
  }
  // inc / dec dword [segment: offset], the segment given by its prefix byte.
  void segment_increment(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0xFF, 0x05});
    word(offset);
  }
  void segment_decrement(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0xFF, 0x0D});
    word(offset);
  }
  // or dword [segment: offset], bits
  void segment_or(std::uint8_t segment_prefix, std::uint32_t offset, std::uint32_t bits) {
    op({segment_prefix, 0x81, 0x0D});
    word(offset);
    word(bits);
  }
  // mov edx, [segment: offset]
  void move_edx_from_segment(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0x8B, 0x15});
    word(offset);
  }
  // push dword [segment: offset]; mov [segment: offset], esp; pop dword [segment: offset]
  void push_segment_word(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0xFF, 0x35});
    word(offset);
  }
  void store_esp_in_segment(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0x89, 0x25});
    word(offset);
  }
  void pop_segment_word(std::uint8_t segment_prefix, std::uint32_t offset) {
    op({segment_prefix, 0x8F, 0x05});
    word(offset);
  }
  // lock or dword [cell], bits
  void lock_or_cell(const void* cell, std::uint8_t bits) {
    op({0xF0, 0x83, 0x0D});
    word(address_value(cell));
    op({bits});
  }
  void push_eax_ecx_edx() { op({0x50, 0x51, 0x52}); }
  void pop_edx_ecx_eax() { op({0x5A, 0x59, 0x58}); }
  void move_ecx(std::uint32_t value) {
    op({0xB9});
    word(value);
  }
  void move_eax_from_ecx_cell() { op({0x8B, 0x01}); }  // mov eax, [ecx]
  void call_through_ecx() { op({0xFF, 0x11}); }        // call [ecx]
  void move_edx_from_ecx() { op({0x89, 0xCA}); }       // mov edx, ecx
  void move_ecx_from_cell(const void* cell) {          // mov ecx, [cell]
    op({0x8B, 0x0D});
    word(address_value(cell));
  }
  void compare_eax_with_edx() { op({0x39, 0xD0}); }                          // cmp eax, edx
  void lock_compare_exchange_edx_at_ecx() { op({0xF0, 0x0F, 0xB1, 0x11}); }  // lock cmpxchg [ecx], edx
  void add_4_to_ecx() { op({0x83, 0xC1, 0x04}); }
  void compare_ecx(std::uint32_t value) {
    op({0x81, 0xF9});
    word(value);
  }
  void subtract_from_esp(std::uint32_t bytes) { esp_arithmetic(0xEC, bytes); }
  void add_to_esp(std::uint32_t bytes) { esp_arithmetic(0xC4, bytes); }
  // Copies `words` stack words from [esp + from] down to [esp], keeping every register:
  // push ecx, esi, edi; lea esi, [esp + 12 + from]; lea edi, [esp + 12]; mov ecx, words;
  // rep movsd (the direction flag is clear at every call); pop edi, esi, ecx.
  void copy_stack_words(std::uint32_t from, std::uint32_t words) {
    op({0x51, 0x56, 0x57, 0x8D, 0xB4, 0x24});
    word(from + 12);
    op({0x8D, 0x7C, 0x24, 0x0C, 0xB9});
    word(words);
    op({0xF3, 0xA5, 0x5F, 0x5E, 0x59});
  }
  // push dword [esp + displacement]
  void push_stack_word(std::uint8_t displacement) { op({0xFF, 0x74, 0x24, displacement}); }
  void push_immediate(std::uint32_t value) {
    op({0x68});
    word(value);
  }
  void call(const void* target) { relative(relative_branch::call, target); }
  // cmp dword [cell], value
  void compare_cell(const void* cell, std::uint8_t value) {
    op({0x83, 0x3D});
    word(address_value(cell));
    op({value});
  }
  void jump_through(const void* cell) {
    op({0xFF, 0x25});
    word(address_value(cell));
  }
  void call_through(const void* cell) {
    op({0xFF, 0x15});
    word(address_value(cell));
  }
  void jump(const void* target) { relative(relative_branch::jump, target); }
  void ret(std::uint16_t pop) {
    if (pop == 0) return op({0xC3});
    op({0xC2, static_cast<std::uint8_t>(pop), static_cast<std::uint8_t>(pop >> 8)});
  }
  void pause() { op({0xF3, 0x90}); }
  // What a mid-routine forwarder keeps the routine's state with.
  void push_flags() { op({0x9C}); }
  void pop_flags() { op({0x9D}); }
  void push_all() { op({0x60}); }
  void pop_all() { op({0x61}); }
  void clear_direction() { op({0xFC}); }
  void push_eax() { op({0x50}); }
  void pop_esp() { op({0x5C}); }
  // lea eax, [esp + displacement]
  void point_eax_into_stack(std::uint8_t displacement) { op({0x8D, 0x44, 0x24, displacement}); }
  // push dword [eax + displacement]; mov eax, [eax + displacement]
  void push_eax_cell(std::int8_t displacement) { op({0xFF, 0x70, static_cast<std::uint8_t>(displacement)}); }
  void move_eax_from_eax_cell(std::int8_t displacement) { op({0x8B, 0x40, static_cast<std::uint8_t>(displacement)}); }
  // pop dword [esp + displacement], the address taken once the word is off the stack
  void pop_to_stack_word(std::uint8_t displacement) { op({0x8F, 0x44, 0x24, displacement}); }
  void align_esp_down_to_4() { op({0x83, 0xE4, 0xFC}); }
  void move_ebx_from_esp() { op({0x89, 0xE3}); }
  void move_esp_from_ebx() { op({0x89, 0xDC}); }
  // lea esp, [ebx - bytes]
  void point_esp_below_ebx(std::uint8_t bytes) { op({0x8D, 0x63, static_cast<std::uint8_t>(-bytes)}); }
  void align_esp_down_to_16() { op({0x83, 0xE4, 0xF0}); }
  void push_ebx() { op({0x53}); }
  // fxsave / fxrstor [esp]: the x87, MMX and SSE state in 512 bytes, 16-aligned.
  void save_fpu_state_at_esp() { op({0x0F, 0xAE, 0x04, 0x24}); }
  void restore_fpu_state_at_esp() { op({0x0F, 0xAE, 0x0C, 0x24}); }
  void init_fpu() { op({0xDB, 0xE3}); }  // fninit
  // cmp byte [esp + displacement], 0
  void compare_stack_byte_with_zero(std::uint8_t displacement) { op({0x80, 0x7C, 0x24, displacement, 0x00}); }
  void test_eax() { op({0x85, 0xC0}); }

  // Short conditional and unconditional branches, resolved once the target is known.
  std::uint8_t* jump_if_zero_short() { return short_branch(0x74); }
  std::uint8_t* jump_if_not_zero_short() { return short_branch(0x75); }
  std::uint8_t* jump_short() { return short_branch(0xEB); }
  std::uint8_t* jump_if_below_short() { return short_branch(0x72); }
  // jne / jb rel32, resolved with resolve_near.
  std::uint8_t* jump_if_not_equal_near() { return near_branch(0x85); }
  std::uint8_t* jump_if_below_near() { return near_branch(0x82); }
  std::uint8_t* jump_if_not_sign_near() { return near_branch(0x89); }
  static void resolve_near(std::uint8_t* branch, const std::uint8_t* target) {
    const std::uint32_t displacement = address_value(target) - (address_value(branch) + 6);
    std::memcpy(branch + 2, &displacement, sizeof displacement);
  }
  static void resolve(std::uint8_t* branch, const std::uint8_t* target) {
    branch[1] = static_cast<std::uint8_t>(target - (branch + 2));
  }

 private:
  template <std::size_t N>
  void op(const std::uint8_t (&bytes)[N]) {
    std::memcpy(at_, bytes, N);
    at_ += N;
  }
  void word(std::uint32_t value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void relative(std::uint8_t opcode, const void* target) {
    relative_branch{opcode, address_value(target)}.encode(address_value(at_), at_);
    at_ += relative_branch::size;
  }
  // add or sub esp, bytes: the short form where the amount fits a signed byte.
  void esp_arithmetic(std::uint8_t operation, std::uint32_t bytes) {
    if (bytes < 0x80) return op({0x83, operation, static_cast<std::uint8_t>(bytes)});
    op({0x81, operation});
    word(bytes);
  }
  std::uint8_t* near_branch(std::uint8_t condition) {
    std::uint8_t* const branch = at_;
    op({0x0F, condition});
    word(0);
    return branch;
  }
  std::uint8_t* short_branch(std::uint8_t opcode) {
    std::uint8_t* const branch = at_;
    op({opcode, 0});
    return branch;
  }

  std::uint8_t* at_;
};

}  // namespace injector
