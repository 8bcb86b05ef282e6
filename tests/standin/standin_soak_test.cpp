// Many cycles and many calls in one process: nothing accumulates, nothing drifts.
#include <gtest/gtest.h>

#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/game_threads.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

class soak_test : public ::testing::Test {
 protected:
  host_game host;
  standin_game game{1001};

  // One life of the plugin: load, first call, one death, unload.
  void cycle() {
    const auto call_before = game.bytes(game::setup_call_site);
    const auto death_before = game.bytes(game::death_routine);
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    game.run_setup_call();
    ASSERT_EQ(game.bytes(game::death_routine)[0], 0xE9);
    host.calls.clear();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = 54;
    ASSERT_TRUE(game.die());
    ASSERT_EQ(host.calls.size(), 6u);
    ASSERT_EQ(host.calls[2].key, "SPLAT");
    plugin.unload();
    ASSERT_EQ(game.bytes(game::setup_call_site), call_before);
    ASSERT_EQ(game.bytes(game::death_routine), death_before);
  }
};

TEST_F(soak_test, hundreds_of_load_and_unload_cycles_leave_memory_and_handles_as_they_were) {
  // Warm up first: the loader, the heap and Wine settle during the first cycles.
  for (int round = 0; round < 50; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle()) << "round " << round;
  const std::uint64_t memory_before = standin::committed_private_bytes();
  const std::uint32_t handles_before = standin::open_handles();
  constexpr int cycles = 600;
  for (int round = 0; round < cycles; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle()) << "round " << round;
  const std::uint64_t memory_after = standin::committed_private_bytes();
  // One more heap segment may come by chance; a few hundred bytes kept per cycle take several.
  EXPECT_LE(memory_after, memory_before + 64 * 1024) << "grew by " << (memory_after - memory_before) << " bytes";
  EXPECT_EQ(standin::open_handles(), handles_before);
}

// Four game threads call all the while, so that every unload has threads counted in and slots
// stood in: what the pool gives back keeps it at one chunk's worth.
TEST_F(soak_test,
       thousands_of_cycles_with_game_threads_calling_keep_handles_and_committed_memory_within_one_pool_chunk) {
  standin::game_threads callers(4, [this] { return game.run_setup_call() == standin_game::setup_callee_result(); });
  callers.wait_for_calls(1);
  const auto call_before = game.bytes(game::setup_call_site);
  const auto death_before = game.bytes(game::death_routine);
  const auto cycle_with_callers = [&] {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    callers.wait_for_more_calls(1);
    plugin.unload();
    ASSERT_EQ(game.bytes(game::setup_call_site), call_before);
    ASSERT_EQ(game.bytes(game::death_routine), death_before);
  };
  for (int round = 0; round < 100; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle_with_callers()) << "round " << round;
  const std::uint64_t memory_after_the_first = standin::committed_private_bytes();
  const std::uint32_t handles_after_the_first = standin::open_handles();
  constexpr int cycles = 10000;
  for (int round = 0; round < cycles; ++round)
    ASSERT_NO_FATAL_FAILURE(cycle_with_callers()) << "round " << round;
  const std::uint64_t memory_after = standin::committed_private_bytes();
  EXPECT_EQ(standin::open_handles(), handles_after_the_first);
  callers.stop();
  EXPECT_EQ(callers.wrong(), 0);
  constexpr std::uint64_t pool_chunk = injector::chunk_size;
  EXPECT_LE(memory_after, memory_after_the_first + pool_chunk)
      << "grew by " << (memory_after - memory_after_the_first) << " bytes";
}

TEST_F(soak_test, thousands_of_armed_calls_keep_the_jump_and_every_protection) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  game.run_setup_call();
  const auto armed = game.bytes(game::death_routine);
  const auto hooked = game.bytes(game::setup_call_site);
  const auto protections = game.state().page_protections;
  for (int call = 0; call < 20000; ++call) {
    ASSERT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    if (call % 1000 == 0) {
      ASSERT_EQ(game.bytes(game::death_routine), armed) << "call " << call;
    }
  }
  EXPECT_EQ(game.bytes(game::death_routine), armed);
  EXPECT_EQ(game.bytes(game::setup_call_site), hooked);
  EXPECT_EQ(game.state().page_protections, protections);
}

}  // namespace
