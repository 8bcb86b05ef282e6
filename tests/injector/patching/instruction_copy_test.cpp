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
        copy_case{"an_unknown_instruction_is_refused", {0x0F, 0x0B, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"a_branch_into_the_copied_bytes_is_refused", {0xEB, 0x01, 0x90, 0x90, 0x90}, 0, {}},
        copy_case{"an_instruction_past_the_bytes_at_hand_is_refused", {0x55, 0x8B, 0xEC, 0x83, 0xEC}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(instruction_copy, a_copy_without_room_is_refused) {
  const std::uint8_t frame[] = {0x55, 0x8B, 0xEC, 0x53, 0x56};
  std::uint8_t copy[9];
  EXPECT_EQ(
      copy_instructions(reinterpret_cast<const std::uint8_t*>(routine), frame, sizeof frame, 5, copy, sizeof copy), 0u);
}

}  // namespace
