// A plugin of another author that hooks one slot of the stand-in's actor class, whose virtual
// table lies in read-only data: game threads call through the slot while it loads and unloads,
// a thread inside its hook is waited for, and another module that writes the slot after it keeps
// its pointer. The table, its page's protection and the neighbouring slots are the game's own
// at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "injector/toolchain.h"
#include "standin/game_threads.h"
#include "standin/held_thread_unload.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

constexpr const char* slot_plugin = "slot_hook_library.dll";

class slot_test : public ::testing::Test {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();

  std::uint32_t slot_value(std::uint32_t slot) const {
    std::uint32_t value = 0;
    std::memcpy(&value, game.at(slot), sizeof value);
    return value;
  }
  // Writes the slot as another module does: its page made writable for the write, then put back.
  void write_slot(std::uint32_t slot, std::uint32_t value) const {
    DWORD previous = 0;
    ASSERT_TRUE(VirtualProtect(game.at(slot), 4, PAGE_READWRITE, &previous));
    std::memcpy(game.at(slot), &value, sizeof value);
    ASSERT_TRUE(VirtualProtect(game.at(slot), 4, previous, &previous));
  }
};

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

TEST_F(slot_test, the_plugin_doubles_the_damage_through_the_slot_until_it_is_unloaded) {
  ASSERT_EQ(game.run_damage_call(3), 30);
  {
    plugin_library plugin(slot_plugin);
    ASSERT_TRUE(plugin.loaded());
    EXPECT_NE(slot_value(standin_game::damage_slot), word(standin_game::actor_damage_routine()));
    EXPECT_TRUE(standin::outside_every_module(
        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(slot_value(standin_game::damage_slot)))));
    EXPECT_EQ(game.run_damage_call(3), 60);
    EXPECT_EQ(game.run_damage_call(-7), -140);
    EXPECT_EQ(game.run_heal_call(5), 105) << "the neighbouring slot is the game's";
    EXPECT_EQ(game.protection(standin_game::actor_table), static_cast<std::uint32_t>(PAGE_READONLY));
  }
  EXPECT_EQ(game.run_damage_call(3), 30);
  EXPECT_EQ(game.changes_since(before), "");
}

// Game threads call through the hooked slot and its neighbour while the plugin loads and unloads
// again and again: every call gets the routine's result, hooked or not.
TEST_F(slot_test, threads_calling_through_the_slot_while_the_plugin_comes_and_goes_get_right_results) {
  standin::game_threads callers(4, [this] {
    const int damage = game.run_damage_call(2);
    return (damage == 20 || damage == 40) && game.run_heal_call(1) == 101;
  });
  callers.wait_for_calls(1);
  for (int round = 0; round < 20; ++round) {
    plugin_library plugin(slot_plugin);
    ASSERT_TRUE(plugin.loaded());
    callers.wait_for_more_calls(1);
    EXPECT_EQ(game.run_damage_call(4), 80) << "round " << round;
  }
  callers.stop();
  EXPECT_EQ(callers.wrong(), 0);
  EXPECT_GT(callers.calls(), 0);
  EXPECT_EQ(game.changes_since(before), "");
}

TEST_F(slot_test, an_unload_waits_until_a_thread_inside_the_hook_has_left_it) {
  plugin_library plugin(slot_plugin);
  ASSERT_TRUE(plugin.loaded());
  const standin::unload_beside_a_held_thread unload =
      standin::unload_while_a_thread_is_held(plugin, {&standin_game::hold_damage, &standin_game::threads_in_damage},
                                             [this] { return game.run_damage_call(3) == 60; });
  EXPECT_TRUE(unload.thread_out_first) << "the unload finished before the thread was out of the hook";
  EXPECT_TRUE(unload.right_result);
  EXPECT_EQ(game.changes_since(before), "");
}

// Another module's replacement, written into the slot after the plugin's: it calls what the slot
// held before it, and adds 1000.
std::atomic<std::uint32_t> foreign_previous{0};
std::atomic<int> foreign_runs{0};
int INJECTOR_THISCALL foreign_damage(void* self, int points) {
  ++foreign_runs;
  using damage_routine = int(INJECTOR_THISCALL*)(void*, int);
  return reinterpret_cast<damage_routine>(static_cast<std::uintptr_t>(foreign_previous.load()))(self, points) + 1000;
}

TEST_F(slot_test, a_module_that_wrote_the_slot_after_the_plugin_keeps_its_pointer_and_reaches_the_routine) {
  foreign_runs = 0;
  auto plugin = std::make_unique<plugin_library>(slot_plugin);
  ASSERT_TRUE(plugin->loaded());
  foreign_previous = slot_value(standin_game::damage_slot);
  write_slot(standin_game::damage_slot, word(reinterpret_cast<const void*>(&foreign_damage)));
  EXPECT_EQ(game.run_damage_call(3), 1060);
  plugin.reset();
  EXPECT_EQ(slot_value(standin_game::damage_slot), word(reinterpret_cast<const void*>(&foreign_damage)));
  // Its call of what it replaced goes around the unloaded plugin, to the actor's own routine.
  EXPECT_EQ(game.run_damage_call(3), 1030);
  EXPECT_EQ(foreign_runs, 2);
  // Taken off, the module writes back what it found: the plugin's retired forwarder, which
  // still leads to the routine; the plugin's next load and unload folds it back to the table's
  // own pointer.
  write_slot(standin_game::damage_slot, foreign_previous);
  EXPECT_EQ(game.run_damage_call(3), 30);
  {
    plugin_library again(slot_plugin);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(game.run_damage_call(3), 60);
  }
  EXPECT_EQ(slot_value(standin_game::damage_slot), word(standin_game::actor_damage_routine()));
  EXPECT_EQ(game.changes_since(before), "");
}

}  // namespace
