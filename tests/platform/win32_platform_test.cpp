// The Win32 seam against real pages of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

class real_pages : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
  }
  void* pages = nullptr;
};

TEST_F(real_pages, an_execute_read_page_is_lifted_and_put_back) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ);
  ASSERT_NE(pages, nullptr);
  auto* byte = static_cast<std::uint8_t*>(pages) + 0x10;

  const auto lift = platform::change_protection(byte, 5, platform::page_execute_readwrite);
  ASSERT_TRUE(lift.succeeded);
  EXPECT_EQ(lift.previous_protection, platform::page_execute_read);
  EXPECT_TRUE(platform::is_writable(byte, 5));
  *byte = 0xE8;

  const auto restore = platform::change_protection(byte, 5, lift.previous_protection);
  EXPECT_TRUE(restore.succeeded);
  EXPECT_EQ(restore.previous_protection, platform::page_execute_readwrite);
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(byte, &region, sizeof region), 0u);
  EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_TRUE(platform::is_readable(byte, 5));
  EXPECT_FALSE(platform::is_writable(byte, 5));
  EXPECT_EQ(*byte, 0xE8);
}

TEST_F(real_pages, reserved_memory_is_neither_readable_nor_protectable) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  EXPECT_FALSE(platform::is_readable(pages, 4));
  EXPECT_FALSE(platform::is_writable(pages, 4));
  EXPECT_FALSE(platform::change_protection(pages, 4, platform::page_execute_readwrite).succeeded);
}

TEST_F(real_pages, a_range_that_runs_into_reserved_memory_is_not_readable) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  ASSERT_NE(VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  auto* last_bytes = static_cast<std::uint8_t*>(pages) + 0xFFE;
  EXPECT_TRUE(platform::is_readable(last_bytes, 2));
  EXPECT_FALSE(platform::is_readable(last_bytes, 4));
}

TEST_F(real_pages, a_no_access_page_is_committed_but_not_readable) {
  pages = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  EXPECT_FALSE(platform::is_readable(pages, 1));
}

TEST(main_module, is_the_executable_image) {
  EXPECT_EQ(platform::main_module_base(), reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr)));
}

}  // namespace
