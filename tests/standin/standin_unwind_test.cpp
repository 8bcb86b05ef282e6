// A game that catches exceptions around its calls: one raised in the hooked call's callee
// unwinds past the forwarder, which counts the thread out on the way, so that no count is left
// up for an unload to wonder about.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/catching_caller.h"
#include "standin/published_pool.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

// The calling thread's count in the pool's thread word, without its registered mark.
std::uint32_t own_count() {
  const injector::chunk_header* const pool = standin::published_pool();
  if (pool == nullptr || pool->thread_word_offset == 0) return 0xFFFFFFFF;
  const auto word = reinterpret_cast<std::uintptr_t>(TlsGetValue((pool->thread_word_offset - 0xE10) / 4));
  return injector::count_in_word(static_cast<std::uint32_t>(word));
}

class unwind_test : public ::testing::Test {
 protected:
  ~unwind_test() override { standin_game::set_callee_action(nullptr); }

  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
};

TEST_F(unwind_test, an_exception_caught_above_a_hooked_call_counts_the_thread_out) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  ASSERT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  ASSERT_EQ(own_count(), 0u);
  standin_game::set_callee_action(&standin::raise_an_exception);
  for (int unwound = 1; unwound <= 3; ++unwound) {
    ASSERT_TRUE(standin::setup_call_catching(game)) << "not caught, unwind " << unwound;
    EXPECT_EQ(own_count(), 0u) << "unwind " << unwound;
  }
  standin_game::set_callee_action(nullptr);
  EXPECT_FALSE(standin::setup_call_catching(game));
  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(own_count(), 0u);
  plugin.unload();
  EXPECT_EQ(game.changes_since(before), "");
}

// The thread that caught goes on to wait until the unload is over, with whatever its stack
// still holds below: the unload ends, and every byte is back.
struct waiting_catcher {
  const standin_game* game;
  HANDLE caught = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint32_t count_after = 0xFFFFFFFF;
  bool was_caught = false;

  static DWORD WINAPI run(void* context) {
    auto& self = *static_cast<waiting_catcher*>(context);
    self.was_caught = standin::setup_call_catching(*self.game);
    self.count_after = own_count();
    SetEvent(self.caught);
    WaitForSingleObject(self.finish, INFINITE);
    return 0;
  }
};

TEST_F(unwind_test, an_unload_ends_beside_a_thread_that_caught_an_exception_raised_beneath_a_hooked_call) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  ASSERT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  standin_game::set_callee_action(&standin::raise_an_exception);
  waiting_catcher catcher{&game};
  HANDLE thread = CreateThread(nullptr, 0, waiting_catcher::run, &catcher, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(catcher.caught, INFINITE);
  standin_game::set_callee_action(nullptr);
  EXPECT_TRUE(catcher.was_caught);
  EXPECT_EQ(catcher.count_after, 0u);
  plugin.unload();
  EXPECT_EQ(game.changes_since(before), "");
  SetEvent(catcher.finish);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(catcher.caught);
  CloseHandle(catcher.finish);
}

// The frame's handler lies in the DLL's image: the system's dispatch calls it only where the
// image does not refuse frame handlers outright and keeps no table of the handlers it allows
// (which would have to name it).
TEST(unwind_image_test, the_dll_lets_the_system_call_the_handler_of_its_frames) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  const auto* const image = reinterpret_cast<const std::uint8_t*>(plugin.base());
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0);
  const IMAGE_DATA_DIRECTORY& load_config = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (load_config.VirtualAddress != 0) {
    const auto* const config =
        reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY32*>(image + load_config.VirtualAddress);
    EXPECT_TRUE(load_config.Size <= offsetof(IMAGE_LOAD_CONFIG_DIRECTORY32, SEHandlerTable) ||
                config->SEHandlerTable == 0)
        << "a table of allowed handlers that does not name the forwarders' one";
  }
}

}  // namespace
