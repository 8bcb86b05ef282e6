// A module built on the framework, loaded and unloaded by the real loader and run-time: its
// process-wide objects go at unload, every one of them, and a process that ends while a game
// thread is in the middle of registering one still ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "standin/probe_process.h"

namespace {

std::string exit_order() {
  char order[64] = {};
  const DWORD length = GetEnvironmentVariableA("EXIT_ORDER", order, sizeof order);
  return length < sizeof order ? std::string(order, length) : std::string();
}

TEST(standin_exit_order_test, an_object_made_while_the_exit_handlers_run_leaves_the_older_ones_to_go_after_it) {
  SetEnvironmentVariableA("EXIT_ORDER", nullptr);
  HMODULE module = LoadLibraryA("exit_order_library.dll");
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(FreeLibrary(module));
  ASSERT_EQ(GetModuleHandleA("exit_order_library.dll"), nullptr);
  // 'M' goes first and makes 'L' as it goes; 'F', made first at load, goes last.
  EXPECT_EQ(exit_order(), "MLF");
}

TEST(standin_exit_order_test, the_process_ends_while_a_game_thread_is_held_registering_an_exit_handler) {
  // Bounded only so that a hang reads as a failure rather than as a stuck run.
  const std::optional<std::uint32_t> ended = standin::run_probe("standin_exit_probe.exe exit-list-held", 20000);
  ASSERT_TRUE(ended.has_value()) << "the process did not end";
  EXPECT_EQ(*ended, 42u);
}

}  // namespace
