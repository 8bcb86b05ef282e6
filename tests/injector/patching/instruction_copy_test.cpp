// A routine's first instructions copied to run elsewhere: how much is taken, and where every
// branch of the copy leads (the same places as the originals, then back after the copied bytes).
#include "patching/instruction_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using injector::copy_instructions;
using injector::instruction_length;

constexpr std::uint32_t routine = 0x56E580;  // where the copied bytes stand (never read there)

struct copy_case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint32_t taken;                 // 0: refused
  std::vector<std::uint32_t> targets;  // where the copy's relative branches lead, in order, the last one back
};

std::uint32_t value_at(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The targets of the relative branches in code, which holds only the copied instructions (with
// their lengths known to the test) and branches of the copy's own forms, up to the int3 filler
// that follows the last of them (a displacement may hold an 0xCC byte too).
std::vector<std::uint32_t> branch_targets(const std::uint8_t* code, std::uint32_t size) {
  std::vector<std::uint32_t> targets;
  const auto here = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code));
  for (std::uint32_t at = 0; at < size && code[at] != 0xCC;) {
    if (code[at] == 0xE8 || code[at] == 0xE9) {
      targets.push_back(here + at + 5 + value_at(code + at + 1));
      at += 5;
    } else if (code[at] == 0x0F && code[at + 1] >= 0x80 && code[at + 1] <= 0x8F) {
      targets.push_back(here + at + 6 + value_at(code + at + 2));
      at += 6;
    } else {
      const std::uint32_t length = instruction_length(code + at, size - at);
      if (length == 0) break;
      at += length;
    }
  }
  return targets;
}

class instruction_copy_test : public ::testing::TestWithParam<copy_case> {};

TEST_P(instruction_copy_test, the_copy_does_what_the_first_instructions_did_and_returns_after_them) {
  const copy_case& c = GetParam();
  std::vector<std::uint8_t> available = c.bytes;
  std::uint8_t copy[64];
  std::memset(copy, 0xCC, sizeof copy);
  const std::uint32_t taken = copy_instructions(reinterpret_cast<const std::uint8_t*>(routine), available.data(),
                                                static_cast<std::uint32_t>(available.size()), 5, copy, sizeof copy);
  ASSERT_EQ(taken, c.taken);
  if (taken == 0) return;
  EXPECT_EQ(branch_targets(copy, sizeof copy), c.targets);
  // Instructions that are no branches stand in the copy as they stood.
  if (c.targets.size() == 1) {
    EXPECT_EQ(std::memcmp(copy, c.bytes.data(), taken), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    routine_starts, instruction_copy_test,
    ::testing::Values(
        copy_case{"push_ebp_mov_ebp_esp_push_ebx_push_esi", {0x55, 0x8B, 0xEC, 0x53, 0x56}, 5, {routine + 5}},
        copy_case{"a_frame_and_sub_esp_by_a_byte", {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10}, 6, {routine + 6}},
        copy_case{"sub_esp_by_a_word", {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6, {routine + 6}},
        copy_case{"inc_of_an_absolute_word", {0xFF, 0x05, 0x10, 0x20, 0x30, 0x00, 0xC3}, 6, {routine + 6}},
        copy_case{"mov_eax_from_fs_zero", {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, 6, {routine + 6}},
        copy_case{"push_through_ebp_and_sib", {0xFF, 0x75, 0x08, 0x8B, 0x04, 0x24}, 6, {routine + 6}},
        copy_case{
            "a_relative_jump_keeps_its_target", {0xE9, 0x00, 0x10, 0x00, 0x00}, 5, {routine + 5 + 0x1000, routine + 5}},
        copy_case{"a_relative_call_keeps_its_target", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 5, {routine, routine + 5}},
        copy_case{
            "a_short_jump_becomes_a_long_one", {0xEB, 0x10, 0x90, 0x90, 0x90}, 5, {routine + 2 + 0x10, routine + 5}},
        copy_case{"a_short_conditional_becomes_a_long_one",
                  {0x74, 0x30, 0x55, 0x8B, 0xEC},
                  5,
                  {routine + 2 + 0x30, routine + 5}},
        copy_case{"a_short_jump_with_a_segment_prefix_is_re_aimed",
                  {0x64, 0xEB, 0x10, 0x90, 0x90},
                  5,
                  {routine + 3 + 0x10, routine + 5}},
        copy_case{"a_short_conditional_with_a_segment_prefix_is_re_aimed",
                  {0x64, 0x74, 0x10, 0x90, 0x90},
                  5,
                  {routine + 3 + 0x10, routine + 5}},
        copy_case{"a_call_with_a_segment_prefix_is_re_aimed",
                  {0x65, 0xE8, 0x00, 0x01, 0x00, 0x00},
                  6,
                  {routine + 6 + 0x100, routine + 6}},
        copy_case{"a_long_conditional_with_a_segment_prefix_is_re_aimed",
                  {0x64, 0x0F, 0x85, 0x00, 0x02, 0x00, 0x00},
                  7,
                  {routine + 7 + 0x200, routine + 7}},
        copy_case{"a_branch_hint_is_dropped_and_the_branch_re_aimed",
                  {0x3E, 0x74, 0x20, 0x55, 0x8B, 0xEC},
                  6,
                  {routine + 3 + 0x20, routine + 6}},
        copy_case{"a_prefixed_branch_into_the_copied_bytes_is_refused", {0x64, 0xEB, 0x00, 0x90, 0x90}, 0, {}},
        copy_case{"a_call_that_returns_into_the_copied_bytes_is_refused", {0x51, 0xFF, 0xD2, 0x59, 0x01, 0xC0}, 0, {}},
        copy_case{
            "a_call_through_memory_that_ends_the_copied_bytes", {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00}, 6, {routine + 6}},
        copy_case{"a_sixteen_bit_jump_is_refused", {0x66, 0xE9, 0x00, 0x10, 0x90}, 0, {}},
        copy_case{"a_loop_is_refused", {0xE2, 0x10, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"jecxz_is_refused", {0xE3, 0x10, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"an_unknown_instruction_is_refused", {0x0F, 0x0B, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"a_branch_into_the_copied_bytes_is_refused", {0xEB, 0x01, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"an_instruction_past_the_bytes_at_hand_is_refused", {0x55, 0x8B, 0xEC, 0x83, 0xEC}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The instructions compiled routines begin with, each taken whole.
struct opening_case {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

class opening_instruction_test : public ::testing::TestWithParam<opening_case> {};

TEST_P(opening_instruction_test, is_taken_with_its_whole_length) {
  const std::vector<std::uint8_t>& bytes = GetParam().bytes;
  std::vector<std::uint8_t> code = bytes;
  code.insert(code.end(), 8, 0x90);  // what follows it
  EXPECT_EQ(instruction_length(code.data(), static_cast<std::uint32_t>(code.size())), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    compiled_code, opening_instruction_test,
    ::testing::Values(
        opening_case{"push_ebp", {0x55}}, opening_case{"mov_ebp_esp", {0x8B, 0xEC}},
        opening_case{"mov_ebp_esp_the_other_way", {0x89, 0xE5}}, opening_case{"sub_esp_by_a_byte", {0x83, 0xEC, 0x18}},
        opening_case{"sub_esp_by_a_word", {0x81, 0xEC, 0x00, 0x02, 0x00, 0x00}},
        opening_case{"and_esp_to_an_alignment", {0x83, 0xE4, 0xF8}}, opening_case{"mov_edi_edi", {0x8B, 0xFF}},
        opening_case{"movzx_from_a_byte", {0x0F, 0xB6, 0x41, 0x04}},
        opening_case{"movzx_from_a_word", {0x0F, 0xB7, 0x45, 0x08}},
        opening_case{"movsx_from_a_byte", {0x0F, 0xBE, 0x44, 0x24, 0x04}}, opening_case{"inc_a_register", {0x40}},
        opening_case{"dec_a_register", {0x49}}, opening_case{"test_eax_with_a_word", {0xA9, 0x00, 0x00, 0x01, 0x00}},
        opening_case{"test_al_with_a_byte", {0xA8, 0x01}},
        opening_case{"test_a_byte_in_memory", {0xF6, 0x41, 0x10, 0x01}},
        opening_case{"test_a_word_in_memory", {0xF7, 0x40, 0x08, 0x00, 0x10, 0x00, 0x00}}, opening_case{"cdq", {0x99}},
        opening_case{"cwde", {0x98}}, opening_case{"a_sixteen_bit_load", {0x66, 0x8B, 0x41, 0x02}},
        opening_case{"a_sixteen_bit_store_of_a_constant", {0x66, 0xC7, 0x00, 0x34, 0x12}},
        opening_case{"a_sixteen_bit_compare", {0x66, 0x3D, 0x34, 0x12}}, opening_case{"xchg_ax_ax", {0x66, 0x90}},
        opening_case{"a_four_byte_nop", {0x0F, 0x1F, 0x40, 0x00}},
        opening_case{"a_six_byte_nop", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}},
        opening_case{"fld_of_a_float_on_the_stack", {0xD9, 0x44, 0x24, 0x04}},
        opening_case{"fld_of_a_double", {0xDD, 0x45, 0x08}}, opening_case{"fldz", {0xD9, 0xEE}},
        opening_case{"fstp_of_st1", {0xDD, 0xD9}}, opening_case{"shl_by_a_constant", {0xC1, 0xE0, 0x02}},
        opening_case{"sar_by_one", {0xD1, 0xF8}}, opening_case{"shr_by_cl", {0xD3, 0xE8}},
        opening_case{"imul_by_a_byte", {0x6B, 0xC1, 0x0A}},
        opening_case{"imul_by_a_word", {0x69, 0x45, 0x08, 0xE8, 0x03, 0x00, 0x00}}, opening_case{"neg", {0xF7, 0xD8}},
        opening_case{"lea_of_a_scaled_index", {0x8D, 0x04, 0x40}},
        opening_case{"mov_a_byte_constant", {0xC6, 0x01, 0x00}},
        opening_case{"mov_eax_from_fs", {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}},
        opening_case{"push_a_word", {0x68, 0x78, 0x56, 0x34, 0x12}}, opening_case{"push_a_byte", {0x6A, 0xFF}},
        opening_case{"push_through_memory", {0xFF, 0x75, 0x08}}, opening_case{"sete", {0x0F, 0x94, 0xC0}},
        opening_case{"cmovge", {0x0F, 0x4D, 0xC1}}, opening_case{"xorps", {0x0F, 0x57, 0xC0}},
        opening_case{"movss_from_the_stack", {0xF3, 0x0F, 0x10, 0x44, 0x24, 0x04}},
        opening_case{"movsd_from_the_frame", {0xF2, 0x0F, 0x10, 0x45, 0x08}},
        opening_case{"pxor", {0x66, 0x0F, 0xEF, 0xC0}}, opening_case{"rep_stosd", {0xF3, 0xAB}},
        opening_case{"bswap", {0x0F, 0xC8}}, opening_case{"enter", {0xC8, 0x10, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Encodings the processor takes for no instruction, and ones that cannot run elsewhere as they
// stand: none is taken.
INSTANTIATE_TEST_SUITE_P(
    refused, instruction_copy_test,
    ::testing::Values(copy_case{"mov_of_a_byte_constant_with_another_reg", {0xC6, 0x08, 0x00, 0x90, 0x90}, 0, {}},
                      copy_case{"mov_of_a_word_constant_with_another_reg", {0xC7, 0x38, 0x00, 0x00, 0x00, 0x00}, 0, {}},
                      copy_case{"lea_of_a_register", {0x8D, 0xC0, 0x90, 0x90, 0x90}, 0, {}},
                      copy_case{"the_seventh_form_of_ff", {0xFF, 0xF8, 0x90, 0x90, 0x90}, 0, {}},
                      copy_case{"a_far_call_through_memory", {0xFF, 0x18, 0x90, 0x90, 0x90}, 0, {}},
                      copy_case{"a_locked_add", {0xF0, 0x01, 0x01, 0x90, 0x90}, 0, {}},
                      copy_case{"sixteen_bit_addressing", {0x67, 0x8B, 0x07, 0x90, 0x90}, 0, {}},
                      copy_case{"a_return", {0xC3, 0x90, 0x90, 0x90, 0x90}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(instruction_copy, a_copy_without_room_is_refused) {
  const std::uint8_t frame[] = {0x55, 0x8B, 0xEC, 0x53, 0x56};
  std::uint8_t copy[9];
  EXPECT_EQ(
      copy_instructions(reinterpret_cast<const std::uint8_t*>(routine), frame, sizeof frame, 5, copy, sizeof copy), 0u);
}

}  // namespace
