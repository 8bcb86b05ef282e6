#include "patching/relative_branch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

namespace {

using injector::relative_branch;

struct known_branch {
  const char* name;
  std::uint32_t at;
  std::uint8_t opcode;
  std::uint32_t target;
  std::array<std::uint8_t, 5> bytes;  // as an assembler encodes it
};

const known_branch known_branches[] = {
    {"a call to the next instruction", 0x401000, 0xE8, 0x401005, {0xE8, 0x00, 0x00, 0x00, 0x00}},
    {"a jump to itself", 0x401000, 0xE9, 0x401000, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}},
    {"a call a page further on", 0x401000, 0xE8, 0x402000, {0xE8, 0xFB, 0x0F, 0x00, 0x00}},
    {"a jump far back", 0x7FFF0000, 0xE9, 0x00400000, {0xE9, 0xFB, 0xFF, 0x40, 0x80}},
    {"a jump past the top of the address space", 0xFFFFFFF0, 0xE9, 0x00000010, {0xE9, 0x1B, 0x00, 0x00, 0x00}},
    {"a jump back below the bottom of the address space", 0x00000010, 0xE9, 0xFFFFFFF0, {0xE9, 0xDB, 0xFF, 0xFF, 0xFF}},
};

class relative_branch_known : public testing::TestWithParam<known_branch> {};

TEST_P(relative_branch_known, encodes_as_an_assembler_does) {
  const known_branch& c = GetParam();
  std::array<std::uint8_t, 5> bytes{};
  relative_branch{c.opcode, c.target}.encode(c.at, bytes.data());
  EXPECT_EQ(bytes, c.bytes);
}

TEST_P(relative_branch_known, decodes_to_where_the_processor_goes) {
  const known_branch& c = GetParam();
  const std::optional<relative_branch> branch = relative_branch::decode(c.bytes.data(), c.at);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->opcode, c.opcode);
  EXPECT_EQ(branch->target, c.target);
}

INSTANTIATE_TEST_SUITE_P(cases, relative_branch_known, testing::ValuesIn(known_branches),
                         [](const testing::TestParamInfo<known_branch>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST(relative_branch, decodes_no_other_first_byte) {
  for (unsigned first = 0; first < 0x100; ++first) {
    const std::array<std::uint8_t, 5> bytes{static_cast<std::uint8_t>(first), 0x10, 0x20, 0x30, 0x40};
    const bool is_rel32 = first == 0xE8 || first == 0xE9;
    EXPECT_EQ(relative_branch::decode(bytes.data(), 0x401000).has_value(), is_rel32) << "first byte " << first;
  }
}

}  // namespace
