// Re-asserting a routine's jump from the game's threads, at every alignment of the routine: the
// standing jump is left as it is, the routine's own bytes come back armed, and someone else's
// jump over it is never written over.
#include "injector/scoped_jump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "injector/detail/module_patches.h"
#include "injector/platform/fake_platform.h"
#include "injector/toolchain.h"
#include "support/executable_memory.h"
#include "support/forwarders.h"
#include "support/platform_test.h"

namespace {

int INJECTOR_CDECL replacement() {
  return 7;
}

// A routine's first bytes: push ebp; mov ebp, esp; sub esp, 8; then a ret to keep it whole.
const std::vector<std::uint8_t> routine_start = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08, 0xC3};

class placement_test : public test_support::platform_test, public ::testing::WithParamInterface<int> {
 protected:
  placement_test() {
    std::memset(memory.data(), 0xCC, 64);
    std::memcpy(routine(), routine_start.data(), routine_start.size());
    fake_platform::map(memory.data(), static_cast<std::uint32_t>(memory.size()), 0x40);
  }
  void TearDown() override {
    jump.revert();
    injector::module_patches::unload(false);
    platform_test::TearDown();
  }
  std::uint8_t* routine() const { return memory.data() + 16 + GetParam(); }
  bool place() { return jump.place(routine(), reinterpret_cast<const void*>(&replacement), {0, false}); }
  std::vector<std::uint8_t> bytes() const { return {routine(), routine() + 8}; }

  test_support::executable_memory memory{0x1000};
  injector::scoped_jump jump;
};

TEST_P(placement_test, a_standing_jump_is_left_as_it_is_and_changes_no_protection) {
  ASSERT_TRUE(place());
  ASSERT_TRUE(test_support::leads_to_live_forwarder(routine(), 0xE9));
  const std::vector<std::uint8_t> armed = bytes();
  fake_platform::clear_calls();
  for (int call = 0; call < 3; ++call)
    EXPECT_FALSE(place());
  EXPECT_EQ(bytes(), armed);
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::change_protection), 0u);
}

TEST_P(placement_test, the_routines_own_bytes_coming_back_are_armed_again) {
  ASSERT_TRUE(place());
  const std::vector<std::uint8_t> armed = bytes();
  std::memcpy(routine(), routine_start.data(), 5);
  EXPECT_FALSE(place());
  EXPECT_EQ(bytes(), armed);
}

TEST_P(placement_test, another_jump_over_it_is_never_written_over) {
  ASSERT_TRUE(place());
  const std::uint8_t foreign[5] = {0xE9, 0x10, 0x20, 0x30, 0x40};
  std::memcpy(routine(), foreign, 5);
  EXPECT_FALSE(place());
  EXPECT_EQ(std::memcmp(routine(), foreign, 5), 0);
}

TEST_P(placement_test, one_aligned_compare_tells_the_standing_jump_where_its_bytes_fit_one_word) {
  EXPECT_FALSE(jump.stands_in_one_word());  // nothing placed yet
  ASSERT_TRUE(place());
  const bool fits_one_word = GetParam() % 8 <= 3;
  EXPECT_EQ(jump.stands_in_one_word(), fits_one_word);
  const std::uint8_t foreign[5] = {0xE9, 0x10, 0x20, 0x30, 0x40};
  std::memcpy(routine(), foreign, 5);
  EXPECT_FALSE(jump.stands_in_one_word());
  std::memcpy(routine(), routine_start.data(), 5);
  EXPECT_FALSE(jump.stands_in_one_word());
  EXPECT_FALSE(place());  // armed again
  EXPECT_EQ(jump.stands_in_one_word(), fits_one_word);
}

std::string alignment_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"at_an_aligned_word", "one_byte_in",   "two_bytes_in", "three_bytes_in",
                                      "four_bytes_in",      "five_bytes_in", "six_bytes_in", "seven_bytes_in"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(alignments, placement_test, ::testing::Range(0, 8), alignment_name);

}  // namespace
