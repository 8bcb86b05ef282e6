// The plugin in a game whose call site holds something other than its own relative call, and in
// a game whose probe page is not readable as it stands.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "game/game_interface.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::call_site_kind;
using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

struct site_case {
  const char* name;
  call_site_kind kind;
};

class site_kinds_test : public ::testing::TestWithParam<site_case> {
 protected:
  host_game host;
  standin_game game{1001, GetParam().kind};
  const standin_game::image_state before = game.state();
};

TEST_P(site_kinds_test, the_plugin_loads_leaves_the_game_as_it_is_and_the_call_keeps_its_result) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded()) << "error " << GetLastError();
  EXPECT_EQ(game.changes_since(before), "");
  if (standin_game::callable(GetParam().kind)) {
    const int runs = standin_game::setup_callee_runs();
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    EXPECT_EQ(standin_game::setup_callee_runs(), runs + 1);
    // Nothing armed the death routine: the game's own runs.
    const int own_runs = standin_game::own_death_routine_runs();
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = 53;
    host.calls.clear();
    EXPECT_TRUE(game.die());
    EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
    EXPECT_TRUE(host.calls.empty());
  }
  plugin.unload();
  EXPECT_EQ(game.changes_since(before), "");
}

INSTANTIATE_TEST_SUITE_P(
    sites, site_kinds_test,
    ::testing::Values(site_case{"tail_jump", call_site_kind::tail_jump},
                      site_case{"call_through_a_readable_cell", call_site_kind::call_through_cell},
                      site_case{"jump_through_a_readable_cell", call_site_kind::jump_through_cell},
                      site_case{"call_through_an_uncommitted_cell", call_site_kind::call_through_uncommitted_cell},
                      site_case{"call_through_a_no_access_cell", call_site_kind::call_through_no_access_cell},
                      site_case{"no_branch_at_all", call_site_kind::no_branch}),
    [](const auto& info) { return std::string(info.param.name); });

struct probe_page_case {
  const char* name;
  DWORD protection;
};

class probe_page_test : public ::testing::TestWithParam<probe_page_case> {
 protected:
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
};

TEST_P(probe_page_test, the_release_is_still_identified_and_the_page_keeps_its_protection) {
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(game.at(0x401000), 1, GetParam().protection, &previous));
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    // Identified as a served release: the call site is hooked.
    EXPECT_TRUE(plugin.reached_from(game.at(game::setup_call_site)));
    MEMORY_BASIC_INFORMATION page{};
    ASSERT_NE(VirtualQuery(game.at(0x401000), &page, sizeof page), 0u);
    EXPECT_EQ(page.Protect, GetParam().protection);
    DWORD ignored = 0;
    ASSERT_TRUE(VirtualProtect(game.at(0x401000), 1, previous, &ignored));
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
  }
  EXPECT_EQ(game.changes_since(before), "");
}

INSTANTIATE_TEST_SUITE_P(protections, probe_page_test,
                         ::testing::Values(probe_page_case{"no_access", PAGE_NOACCESS},
                                           probe_page_case{"execute_only", PAGE_EXECUTE},
                                           probe_page_case{"guard", PAGE_EXECUTE_READ | PAGE_GUARD},
                                           probe_page_case{"read_only", PAGE_READONLY}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
