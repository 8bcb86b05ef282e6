// The stand-in game linked at a base other than the game's: the plugin finds the call site and
// the death routine through the running image's base.
#include <windows.h>

#include <gtest/gtest.h>
#include "support/release_names.h"

#include "game/game_interface.h"
#include "standin/standin_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

class relocated_image : public ::testing::TestWithParam<std::int32_t> {
 protected:
  standin_game game{GetParam()};
};

TEST_P(relocated_image, the_call_site_and_the_jump_are_translated) {
  ASSERT_FALSE(game.at_preferred_base());
  const auto before = game.state();
  const int own_deaths_before = standin_game::own_death_routine_runs();

  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(game.bytes(game::setup_call_site)[0], 0xE8);
  EXPECT_TRUE(plugin.reached_from(game.at(game::setup_call_site)));

  EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  EXPECT_EQ(game.bytes(game::death_routine)[0], 0xE9);
  EXPECT_TRUE(plugin.reached_from(game.at(game::death_routine)));
  EXPECT_EQ(game.protection(game::death_routine), static_cast<DWORD>(PAGE_EXECUTE_READ));

  // Nothing at the untranslated addresses belongs to this image.
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(game::death_routine), &region, sizeof region), 0u);
  EXPECT_NE(region.AllocationBase, static_cast<void*>(game.base()));

  plugin.unload();
  EXPECT_EQ(game.state(), before);
  ASSERT_TRUE(game.die());
  EXPECT_EQ(standin_game::own_death_routine_runs(), own_deaths_before + 1);
}

INSTANTIATE_TEST_SUITE_P(releases, relocated_image, ::testing::Values(1001, 1002),
                         [](const auto& info) { return test_support::release_name(info.param); });

}  // namespace
