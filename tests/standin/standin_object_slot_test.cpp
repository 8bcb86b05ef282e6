// A plugin of another author that hooks one slot of one stand-in actor through a copy of the
// actor's table: only that actor's calls run the hook, the class's table is never written, game
// threads calling while it loads and unloads get right results, a thread inside its hook is
// waited for, it stacks with a hook on the class's slot in any order, and another module that
// points the actor elsewhere after it keeps its pointer. The actor has its own table at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "injector/toolchain.h"
#include "standin/game_threads.h"
#include "standin/held_thread_unload.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

constexpr const char* object_plugin = "object_hook_library.dll";  // the game's actor's damage, times 3
constexpr const char* class_plugin = "slot_hook_library.dll";     // every actor's damage, times 2

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}
const void* pointer(std::uint32_t value) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value));
}

class object_slot_test : public ::testing::Test {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  const std::uint32_t class_table = word(game.at(standin_game::actor_table));

  std::uint32_t class_slot(std::uint32_t slot) const {
    std::uint32_t value = 0;
    std::memcpy(&value, game.at(standin_game::actor_table + 4 * slot), sizeof value);
    return value;
  }
  void expect_the_game_s_own_tables() const {
    EXPECT_EQ(standin_game::actor_table_pointer(), class_table);
    EXPECT_EQ(standin_game::second_actor_table_pointer(), class_table);
    EXPECT_EQ(class_slot(1), word(standin_game::actor_damage_routine()));
    EXPECT_EQ(game.changes_since(before), "");
  }
};

TEST_F(object_slot_test, the_plugin_triples_the_damage_of_its_actor_alone_until_it_is_unloaded) {
  ASSERT_EQ(game.run_damage_call(3), 30);
  {
    plugin_library plugin(object_plugin);
    ASSERT_TRUE(plugin.loaded());
    EXPECT_NE(standin_game::actor_table_pointer(), class_table);
    EXPECT_TRUE(standin::outside_every_module(pointer(standin_game::actor_table_pointer())));
    EXPECT_EQ(game.run_damage_call(3), 90);
    EXPECT_EQ(game.run_second_actor_damage(3), 30) << "another actor of the class";
    EXPECT_EQ(game.run_heal_call(5), 105) << "the copy's other slots lead to the class's routines";
    EXPECT_EQ(class_slot(1), word(standin_game::actor_damage_routine())) << "the class's table is not written";
    EXPECT_EQ(game.protection(standin_game::actor_table), static_cast<std::uint32_t>(PAGE_READONLY));
  }
  EXPECT_EQ(game.run_damage_call(3), 30);
  expect_the_game_s_own_tables();
}

// Game threads call both actors while the plugin loads and unloads again and again: every call
// gets the routine's result, hooked or not, and the second actor's is never hooked.
TEST_F(object_slot_test, threads_calling_while_the_plugin_comes_and_goes_get_right_results) {
  standin::game_threads callers(4, [this] {
    const int damage = game.run_damage_call(2);
    return (damage == 20 || damage == 60) && game.run_second_actor_damage(2) == 20 && game.run_heal_call(1) == 101;
  });
  callers.wait_for_calls(1);
  for (int round = 0; round < 20; ++round) {
    plugin_library plugin(object_plugin);
    ASSERT_TRUE(plugin.loaded());
    callers.wait_for_more_calls(1);
    EXPECT_EQ(game.run_damage_call(4), 120) << "round " << round;
  }
  callers.stop();
  EXPECT_EQ(callers.wrong(), 0);
  EXPECT_GT(callers.calls(), 0);
  expect_the_game_s_own_tables();
}

TEST_F(object_slot_test, an_unload_waits_until_a_thread_inside_the_hook_has_left_it) {
  plugin_library plugin(object_plugin);
  ASSERT_TRUE(plugin.loaded());
  const standin::unload_beside_a_held_thread unload =
      standin::unload_while_a_thread_is_held(plugin, {&standin_game::hold_damage, &standin_game::threads_in_damage},
                                             [this] { return game.run_damage_call(3) == 90; });
  EXPECT_TRUE(unload.thread_out_first) << "the unload finished before the thread was out of the hook";
  EXPECT_TRUE(unload.right_result);
  expect_the_game_s_own_tables();
}

// With a hook on the class's slot by another module too, loaded before or after and unloaded in
// either order: the actor's copy holds what its table held when it was made, so the class's hook
// runs inside the actor's when it came first and not at all for that actor when it came after.
TEST_F(object_slot_test, a_class_slot_hook_of_another_module_stacks_with_it_in_every_order) {
  struct order {
    bool class_first;
    bool class_unloaded_first;
  };
  for (const order each : {order{true, true}, order{true, false}, order{false, true}, order{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "class first " << each.class_first << ", class unloaded first "
                                      << each.class_unloaded_first);
    auto first = std::make_unique<plugin_library>(each.class_first ? class_plugin : object_plugin);
    auto second = std::make_unique<plugin_library>(each.class_first ? object_plugin : class_plugin);
    ASSERT_TRUE(first->loaded() && second->loaded());
    EXPECT_EQ(game.run_damage_call(3), each.class_first ? 180 : 90);
    EXPECT_EQ(game.run_second_actor_damage(3), 60);
    const bool first_is_class = each.class_first;
    if (first_is_class == each.class_unloaded_first) {
      first.reset();
    } else {
      second.reset();
    }
    const bool object_left = each.class_unloaded_first;
    EXPECT_EQ(game.run_damage_call(3), object_left ? 90 : 60);
    EXPECT_EQ(game.run_second_actor_damage(3), object_left ? 30 : 60);
    first.reset();
    second.reset();
    EXPECT_EQ(game.run_damage_call(3), 30);
    EXPECT_EQ(game.run_second_actor_damage(3), 30);
    expect_the_game_s_own_tables();
  }
}

// Another module's hook on the same actor, made after the plugin's as such hooks are: it points
// the actor at its own copy of the table the actor had (the plugin's copy), with its own routine in
// the slot, which calls what the slot held and adds 1000.
std::atomic<std::uint32_t> foreign_previous{0};
int INJECTOR_THISCALL foreign_damage(void* self, int points) {
  using damage_routine = int(INJECTOR_THISCALL*)(void*, int);
  return reinterpret_cast<damage_routine>(static_cast<std::uintptr_t>(foreign_previous.load()))(self, points) + 1000;
}

TEST_F(object_slot_test, a_module_that_points_the_actor_elsewhere_after_the_plugin_keeps_its_pointer) {
  auto plugin = std::make_unique<plugin_library>(object_plugin);
  ASSERT_TRUE(plugin->loaded());
  const std::uint32_t plugin_copy = standin_game::actor_table_pointer();
  std::vector<std::uint32_t> foreign_copy(5);
  std::memcpy(foreign_copy.data(), pointer(plugin_copy - 4), 4 * foreign_copy.size());
  foreign_previous = foreign_copy[2];
  foreign_copy[2] = word(reinterpret_cast<const void*>(&foreign_damage));
  standin_game::set_actor_table_pointer(word(foreign_copy.data() + 1));
  EXPECT_EQ(game.run_damage_call(3), 1090);
  plugin.reset();
  EXPECT_EQ(standin_game::actor_table_pointer(), word(foreign_copy.data() + 1));
  // Its call of what it replaced goes around the unloaded plugin, to the actor's own routine.
  EXPECT_EQ(game.run_damage_call(3), 1030);
  // Taken off, the module points the actor back at what it found: the plugin's copy, which
  // stays, leading to the class's routines.
  standin_game::set_actor_table_pointer(plugin_copy);
  EXPECT_EQ(game.run_damage_call(3), 30);
  EXPECT_EQ(game.run_heal_call(5), 105);
  {
    plugin_library again(object_plugin);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(game.run_damage_call(3), 90);
  }
  EXPECT_EQ(standin_game::actor_table_pointer(), plugin_copy);
  EXPECT_EQ(game.run_damage_call(3), 30);
  standin_game::set_actor_table_pointer(class_table);
  expect_the_game_s_own_tables();
}

}  // namespace
