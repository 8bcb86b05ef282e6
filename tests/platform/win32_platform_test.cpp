// The Win32 seam against real pages of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "injector/toolchain.h"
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

// A thread that stands in a frame holding a word that points into `code` (as a return address
// into it would), then leaves the frame and spins above it, where that word is no longer live.
struct thread_with_a_frame {
  static inline unsigned char code[64];
  std::atomic<int> stage{0};  // 1: in the frame; 2: let it leave; 3: out of it; 4: let it end

  static INJECTOR_NOINLINE void frame(thread_with_a_frame& self) {
    volatile std::uintptr_t into_code = reinterpret_cast<std::uintptr_t>(&code[20]);
    self.stage = 1;
    while (self.stage.load() != 2)
      YieldProcessor();
    (void)into_code;
  }
  static DWORD WINAPI run(void* context) {
    auto& self = *static_cast<thread_with_a_frame*>(context);
    frame(self);
    self.stage = 3;
    while (self.stage.load() != 4)
      YieldProcessor();
    return 0;
  }
  void wait_for(int wanted) const {
    while (stage.load() != wanted)
      SwitchToThread();
  }
};

struct shown {
  bool in_code = false;
  bool stack_known = false;
};

shown held_view_of_the_other_thread() {
  shown seen;
  EXPECT_TRUE(platform::with_other_threads_held([](void*) {},
                                                [](platform::held_thread& thread, void* context) {
                                                  auto& s = *static_cast<shown*>(context);
                                                  s.in_code = s.in_code || platform::shows_itself_in(
                                                                               thread, thread_with_a_frame::code,
                                                                               sizeof thread_with_a_frame::code);
                                                  s.stack_known = s.stack_known || thread.stack_known;
                                                },
                                                &seen));
  return seen;
}

TEST(other_threads, a_thread_shows_itself_by_a_live_word_of_its_stack_and_not_by_a_dead_one) {
  thread_with_a_frame other;
  HANDLE thread = CreateThread(nullptr, 0, thread_with_a_frame::run, &other, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  other.wait_for(1);
  EXPECT_FALSE(platform::other_threads_outside(thread_with_a_frame::code, sizeof thread_with_a_frame::code));
  const shown inside = held_view_of_the_other_thread();
  EXPECT_TRUE(inside.in_code);
  EXPECT_TRUE(inside.stack_known);
  other.stage = 2;
  other.wait_for(3);
  EXPECT_TRUE(platform::other_threads_outside(thread_with_a_frame::code, sizeof thread_with_a_frame::code));
  EXPECT_FALSE(held_view_of_the_other_thread().in_code);
  other.stage = 4;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace
