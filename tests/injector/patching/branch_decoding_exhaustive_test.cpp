// read_branch_target over every pair of first and second byte, against a model written from the
// decoding table alone.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "injector/detail/code_access.h"
#include "injector/platform/fake_platform.h"
#include "patching/branch.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"

namespace {

// The instructions the decoder knows: E8 and E9 with any second byte take a 32-bit displacement
// from site + 5; FF 15 and FF 25 read the destination from the cell named at site + 2.
enum class form { relative, through_cell };
struct known_branch {
  std::uint8_t first;
  std::optional<std::uint8_t> second;
  form kind;
};
constexpr known_branch decoding_table[] = {
    {0xE8, std::nullopt, form::relative},
    {0xE9, std::nullopt, form::relative},
    {0xFF, 0x15, form::through_cell},
    {0xFF, 0x25, form::through_cell},
};

struct site_bytes {
  std::uint8_t bytes[6];
};

// What the bytes at site should decode to; 0 for no branch. 64-bit arithmetic, reduced modulo 2^32.
std::uint32_t modelled_destination(const site_bytes& at, std::uint64_t site, std::uint32_t cell_value) {
  for (const known_branch& branch : decoding_table) {
    if (branch.first != at.bytes[0]) continue;
    if (branch.second && *branch.second != at.bytes[1]) continue;
    if (branch.kind == form::through_cell) return cell_value;
    std::uint64_t displacement = 0;
    for (int i = 4; i >= 1; --i)
      displacement = (displacement << 8) | at.bytes[i];
    if (displacement >= 0x80000000u) displacement += 0xFFFFFFFF00000000ull;  // sign-extended
    return static_cast<std::uint32_t>((site + 5 + displacement) & 0xFFFFFFFFu);
  }
  return 0;
}

class exhaustive_decoding_test : public test_support::platform_test,
                                 public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  exhaustive_decoding_test() {
    fake_platform::map(memory.data(), static_cast<std::uint32_t>(memory.size()), platform::page_execute_read);
  }
  test_support::executable_memory memory{2 * fake_platform::page_size};
};

// The upper bytes of the displacement: forward, backward, and far enough to wrap around 2^32.
TEST_P(exhaustive_decoding_test, every_first_and_second_byte) {
  std::uint8_t* const site = memory.data() + 0x100;
  std::uint8_t* const cell = memory.data() + fake_platform::page_size;
  const std::uint32_t cell_value = 0xFEDCBA98;
  std::memcpy(cell, &cell_value, 4);
  const std::uint32_t upper = GetParam();
  int mismatches = 0;
  for (std::uint32_t first = 0; first < 256; ++first) {
    for (std::uint32_t second = 0; second < 256; ++second) {
      site_bytes at{{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second),
                     static_cast<std::uint8_t>(upper), static_cast<std::uint8_t>(upper >> 8),
                     static_cast<std::uint8_t>(upper >> 16), 0}};
      const bool cell_form = first == 0xFF;
      if (cell_form) {  // the cell's address goes at site + 2
        const std::uint32_t cell_address = injector::address_value(cell);
        std::memcpy(at.bytes + 2, &cell_address, 4);
      }
      std::memcpy(site, at.bytes, sizeof at.bytes);
      const std::uint32_t expected = modelled_destination(at, injector::address_value(site), cell_value);
      const std::uint32_t decoded = injector::address_value(injector::read_branch_target(site));
      if (decoded != expected && ++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "bytes " << first << " " << second << ": decoded 0x" << decoded << ", expected 0x"
                      << expected;
      }
      fake_platform::clear_calls();
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Named for where a displacement with these upper bytes leads.
std::string displacement_name(std::uint32_t upper) {
  switch (upper) {
    case 0x000000u:
      return "near_forward";
    case 0xFFFFFFu:
      return "near_backward";
    case 0x7FFFFFu:
      return "far_forward";
    default:
      return "far_backward_wrapping_around";
  }
}

INSTANTIATE_TEST_SUITE_P(displacements, exhaustive_decoding_test,
                         ::testing::Values(0x000000u, 0xFFFFFFu, 0x7FFFFFu, 0x80FF00u),
                         [](const auto& info) { return displacement_name(info.param); });

}  // namespace
