// The code lock that every copy of the framework shares, left held by a game thread that does
// not run: one killed while it held it, one suspended while the process ends. Neither may keep
// the DLL from unloading or the process from ending.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "forwarders/shared_state.h"
#include "standin/probe_process.h"
#include "standin/published_pool.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

// The pool the loaded framework published for this process.
injector::chunk_header& published_pool() {
  injector::chunk_header* const pool = standin::published_pool();
  EXPECT_NE(pool, nullptr) << standin::pool_variable_name();
  return *pool;
}

DWORD WINAPI end_at_once(void*) {
  return 0;
}

DWORD WINAPI unload(void* plugin) {
  static_cast<plugin_library*>(plugin)->unload();
  return 0;
}

TEST(standin_lock_test, an_unload_takes_over_the_lock_that_a_killed_thread_held) {
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  game.run_setup_call();  // armed: the unload has both patches to put back

  // Its handle stays open, so that no new thread takes its identifier meanwhile.
  HANDLE ended = CreateThread(nullptr, 0, end_at_once, nullptr, 0, nullptr);
  ASSERT_NE(ended, nullptr);
  ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  injector::chunk_header& pool = published_pool();
  pool.lock_owner.store(GetThreadId(ended));
  pool.lock_depth = 1;

  // Bounded only so that a hang reads as a failure rather than as a stuck run.
  HANDLE unloading = CreateThread(nullptr, 0, unload, &plugin, 0, nullptr);
  ASSERT_NE(unloading, nullptr);
  EXPECT_EQ(WaitForSingleObject(unloading, 20000), WAIT_OBJECT_0) << "FreeLibrary does not return";
  CloseHandle(unloading);
  CloseHandle(ended);
  EXPECT_EQ(pool.lock_owner.load(), 0u);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST(standin_lock_test, the_process_ends_while_a_game_thread_holding_the_lock_is_suspended) {
  const std::optional<std::uint32_t> ended = standin::run_probe("standin_exit_probe.exe", 20000);
  ASSERT_TRUE(ended.has_value()) << "the process did not end";
  EXPECT_EQ(*ended, 42u) << "the probe did not get as far as ending the process";
}

}  // namespace
