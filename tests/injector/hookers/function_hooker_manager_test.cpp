#include "injector/function_hooker_manager.h"

#include <gtest/gtest.h>

#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"

namespace {

using namespace test_support;
using fake_platform::call_kind;

class manager_test : public call_site_test {
 protected:
  std::shared_ptr<setup_manager::shared_manager> manager = setup_manager::shared_instance();
  // Hookers that attach nothing themselves: the manager only compares their addresses. They go
  // before the process state is reset, as the manager does.
  void TearDown() override {
    for (auto& hooker : owners)
      hooker.reset();
    manager.reset();
    call_site_test::TearDown();
  }
  const setup_hooker* owner(int n) const { return owners[n].get(); }
  std::unique_ptr<setup_hooker> owners[4] = {std::make_unique<setup_hooker>(), std::make_unique<setup_hooker>(),
                                             std::make_unique<setup_hooker>(), std::make_unique<setup_hooker>()};

  void add(int n, std::string name) {
    ASSERT_EQ(manager->add_hook(owner(n), passing_hook(std::move(name))), injector::attach_result::patched);
  }
};

TEST_F(manager_test, the_first_hook_backs_up_the_call_and_points_it_at_the_trampoline) {
  add(0, "A");
  EXPECT_TRUE(site_calls_the_trampoline());
  EXPECT_TRUE(manager->is_patched());
  EXPECT_TRUE(manager->patch().is_saved());
  EXPECT_EQ(std::vector<std::uint8_t>(manager->patch().saved_bytes(), manager->patch().saved_bytes() + 5),
            original_bytes);
  EXPECT_EQ(manager->patch().saved_address(), site());
  EXPECT_EQ(manager->previous(), &original_callee);
  EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_read);
}

TEST_F(manager_test, the_game_call_runs_the_hook_around_the_previous_destination) {
  add(0, "A");
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

TEST_F(manager_test, the_game_call_receives_what_the_outermost_hook_returns) {
  static int replacement = 0;
  ASSERT_EQ(manager->add_hook(owner(0),
                              [](inner_call inner) -> void* {
                                inner();
                                return &replacement;
                              }),
            injector::attach_result::patched);
  EXPECT_EQ(game_call(), &replacement);
}

struct chain_case {
  int hooks;
  std::vector<std::string> expected;
};

std::string chain_name(int hooks) {
  static const char* const counts[] = {"one", "two", "three", "four"};
  return std::string(counts[hooks - 1]) + "_hooks";
}

class chain_test : public manager_test, public ::testing::WithParamInterface<chain_case> {};

TEST_P(chain_test, the_last_attached_hook_is_outermost) {
  const char* names[] = {"A", "B", "C", "D"};
  for (int n = 0; n < GetParam().hooks; ++n)
    add(n, names[n]);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(lengths, chain_test,
                         ::testing::Values(chain_case{1, {"A", "callee"}}, chain_case{2, {"B", "A", "callee"}},
                                           chain_case{3, {"C", "B", "A", "callee"}},
                                           chain_case{4, {"D", "C", "B", "A", "callee"}}),
                         [](const auto& info) { return chain_name(info.param.hooks); });

TEST_F(manager_test, a_hook_that_does_not_call_its_argument_stops_the_chain) {
  add(0, "A");
  static int own = 0;
  ASSERT_EQ(manager->add_hook(owner(1),
                              [](inner_call) -> void* {
                                trace.push_back("B");
                                return &own;
                              }),
            injector::attach_result::patched);
  EXPECT_EQ(game_call(), &own);
  EXPECT_EQ(trace, std::vector<std::string>{"B"});
}

TEST_F(manager_test, later_hooks_neither_back_up_nor_write_the_site_again) {
  add(0, "A");
  fake_platform::clear_calls();
  add(1, "B");
  add(0, "A2");
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 0u);
  EXPECT_TRUE(site_calls_the_trampoline());
}

TEST_F(manager_test, setting_the_hook_of_an_owner_keeps_its_place) {
  add(0, "A");
  add(1, "B");
  add(0, "A2");
  ASSERT_EQ(manager->hooks().size(), 2u);
  EXPECT_EQ(manager->hooks().front().owner, owner(0));
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A2", "callee"}));
}

TEST_F(manager_test, removing_an_owner_without_an_entry_changes_nothing) {
  add(0, "A");
  manager->remove_hook(owner(3));
  EXPECT_EQ(manager->hooks().size(), 1u);
  EXPECT_TRUE(manager->is_patched());
}

TEST_F(manager_test, removing_one_of_two_hooks_keeps_the_site_patched) {
  add(0, "A");
  add(1, "B");
  manager->remove_hook(owner(1));
  EXPECT_TRUE(site_calls_the_trampoline());
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

TEST_F(manager_test, removing_the_last_hook_puts_the_bytes_back) {
  add(0, "A");
  manager->remove_hook(owner(0));
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_FALSE(manager->is_patched());
  EXPECT_FALSE(manager->patch().is_saved());
  EXPECT_EQ(manager->previous(), &original_callee);  // kept until the next patch
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

TEST_F(manager_test, a_later_hook_reads_the_site_anew) {
  add(0, "A");
  manager->remove_hook(owner(0));
  point_site_at(reinterpret_cast<const void*>(&other_callee));
  add(1, "B");
  EXPECT_EQ(manager->previous(), &other_callee);
  EXPECT_EQ(game_call(), &other_callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "other callee"}));
}

// A game call inside a hook while the last hook goes, a foreign hook over the call is taken off
// (its detour may go with it) and the site is hooked again: its inner call runs what the call
// leads to now, as a later call does, not the detour the call led to when its chain was made.
TEST_F(manager_test, an_inner_call_after_the_site_is_hooked_again_runs_what_the_call_leads_to_now) {
  point_site_at(reinterpret_cast<const void*>(&other_callee));  // the foreign hook's detour
  const hook_function rehooking = [this](inner_call inner) -> void* {
    trace.push_back("A");
    manager->remove_hook(owner(0));
    point_site_at(reinterpret_cast<const void*>(&original_callee));
    add(1, "B");
    return inner();
  };
  ASSERT_EQ(manager->add_hook(owner(0), rehooking), injector::attach_result::patched);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

TEST_F(manager_test, handing_over_moves_the_entry_to_the_outermost_place_without_touching_the_site) {
  add(0, "A");
  add(1, "B");
  fake_platform::clear_calls();
  const std::vector<std::uint8_t> patched = site_bytes();
  manager->hand_over_as_outermost(owner(0), owner(2));
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::change_protection), 0u);
  EXPECT_EQ(site_bytes(), patched);
  ASSERT_EQ(manager->hooks().size(), 2u);
  EXPECT_EQ(manager->hooks().front().owner, owner(1));
  EXPECT_EQ(manager->hooks().back().owner, owner(2));
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "callee"}));
}

TEST_F(manager_test, handing_over_onto_an_owner_with_an_entry_replaces_its_hook) {
  add(0, "A");
  add(1, "B");
  manager->hand_over_as_outermost(owner(0), owner(1));
  ASSERT_EQ(manager->hooks().size(), 1u);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

TEST_F(manager_test, handing_over_an_owner_without_an_entry_changes_nothing) {
  add(0, "A");
  manager->hand_over_as_outermost(owner(3), owner(2));
  ASSERT_EQ(manager->hooks().size(), 1u);
  EXPECT_EQ(manager->hooks().front().owner, owner(0));
}

TEST_F(manager_test, a_direct_revert_drops_every_hook_and_puts_the_bytes_back) {
  add(0, "A");
  add(1, "B");
  manager->revert();
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_FALSE(manager->is_patched());
  EXPECT_TRUE(manager->hooks().empty());
}

TEST_F(manager_test, a_site_without_a_known_branch_is_left_alone_and_keeps_no_hook) {
  const std::uint8_t no_branch[] = {0x55, 0x8B, 0xEC, 0x53, 0x56};
  std::memcpy(site(), no_branch, 5);
  EXPECT_EQ(manager->add_hook(owner(0), passing_hook("A")), injector::attach_result::not_a_relative_call);
  EXPECT_EQ(site_bytes(), std::vector<std::uint8_t>(no_branch, no_branch + 5));
  EXPECT_FALSE(manager->is_patched());
  EXPECT_FALSE(manager->patch().is_saved());
  EXPECT_TRUE(manager->hooks().empty());

  point_site_at(reinterpret_cast<const void*>(&original_callee));
  add(1, "B");
  EXPECT_TRUE(manager->is_patched());
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "callee"}));
}

TEST_F(manager_test, the_shared_instance_is_one_manager) {
  EXPECT_EQ(setup_manager::shared_instance(), manager);
  EXPECT_EQ(owners[3]->shared_manager(), manager);
}

TEST_F(manager_test, a_new_manager_is_unpatched_and_empty) {
  EXPECT_FALSE(manager->is_patched());
  EXPECT_FALSE(manager->patch().is_saved());
  EXPECT_EQ(manager->patch().saved_address(), nullptr);
  EXPECT_EQ(manager->previous(), nullptr);
  EXPECT_TRUE(manager->hooks().empty());
}

class destroyed_manager_test : public call_site_test {};

TEST_F(destroyed_manager_test, destroying_a_patched_manager_puts_the_bytes_back) {
  char owner = 0;
  {
    auto own = setup_manager::own_instance();
    ASSERT_EQ(own.add_hook(reinterpret_cast<const setup_hooker*>(&owner), passing_hook("A")),
              injector::attach_result::patched);
    EXPECT_TRUE(site_calls_the_trampoline());
  }
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(destroyed_manager_test, destroying_an_unpatched_manager_touches_nothing) {
  { const auto own = setup_manager::own_instance(); }
  EXPECT_TRUE(fake_platform::calls().empty());
}

}  // namespace
