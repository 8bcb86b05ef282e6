// Heap use of the trampoline, and what survives an allocation failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "injector/hookers/call_site_fixture.h"
#include "support/counting_allocator.h"

namespace {

using namespace test_support;

class hook_allocation_test : public call_site_test {
 protected:
  void TearDown() override {
    fail_allocation(0);
    call_site_test::TearDown();
  }
  // Hook functions small enough for a callable's inline storage, as the event's is.
  static hook_function plain_hook() {
    return [](inner_call inner) -> void* { return inner(); };
  }
};

TEST_F(hook_allocation_test, no_hooks_and_one_hook_allocate_nothing_per_call) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(plain_hook()), injector::attach_result::patched);
  void* results[10];
  const allocation_scope one_hook;
  for (void*& result : results)
    result = game_call();
  EXPECT_EQ(one_hook.count(), 0u);
  for (void* result : results)
    EXPECT_EQ(result, &callee_result_object);
}

struct chain_allocation_case {
  const char* name;
  int hooks;
};

class chain_allocation_test : public hook_allocation_test,
                              public ::testing::WithParamInterface<chain_allocation_case> {};

TEST_P(chain_allocation_test, a_call_through_the_chain_allocates_nothing) {
  const int n = GetParam().hooks;
  std::vector<std::unique_ptr<setup_hooker>> hookers;
  for (int i = 0; i < n; ++i) {
    hookers.push_back(std::make_unique<setup_hooker>());
    ASSERT_EQ(hookers.back()->attach(plain_hook()), injector::attach_result::patched);
  }
  const allocation_scope one_call;
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(one_call.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(lengths, chain_allocation_test,
                         ::testing::Values(chain_allocation_case{"one_hook", 1}, chain_allocation_case{"two_hooks", 2},
                                           chain_allocation_case{"eight_hooks", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(hook_allocation_test, hooks_that_call_their_inner_call_twice_or_keep_it_in_a_function_allocate_nothing) {
  setup_hooker outer;
  setup_hooker middle;
  setup_hooker inner_most;
  int callee_reached = 0;
  ASSERT_EQ(inner_most.attach([&](inner_call inner) -> void* {
    ++callee_reached;
    return inner();
  }),
            injector::attach_result::patched);
  ASSERT_EQ(middle.attach([](inner_call inner) -> void* {
    inner();
    return inner();
  }),
            injector::attach_result::patched);
  ASSERT_EQ(outer.attach([](inner_call inner) -> void* {
    const std::function<void*()> kept_for_the_call = inner;
    return kept_for_the_call();
  }),
            injector::attach_result::patched);
  const allocation_scope one_call;
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(one_call.count(), 0u);
  EXPECT_EQ(callee_reached, 2);
}

TEST_F(hook_allocation_test, a_failed_first_attach_says_so_and_leaves_the_site_unpatched) {
  setup_hooker hooker;
  fail_allocation(1);
  EXPECT_EQ(hooker.attach(plain_hook()), injector::attach_result::out_of_memory);
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_FALSE(hooker.is_patched());
  EXPECT_TRUE(hooker.shared_manager()->hooks().empty());
  // Once memory is there again, the same hooker attaches.
  EXPECT_EQ(hooker.attach(plain_hook()), injector::attach_result::patched);
  EXPECT_TRUE(site_calls_the_trampoline());
}

// Each allocation of a first attach refused in turn: the attach says it ran out of memory with
// the site as it was, or it hooked the site, and the game's call then runs the hook and the
// routine either way.
TEST_F(hook_allocation_test, a_first_attach_whose_nth_allocation_fails_hooks_fully_or_not_at_all) {
  for (std::size_t nth = 1; nth <= 16; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    {
      setup_hooker hooker;
      hook_function hook = passing_hook("hook");
      fail_allocation(nth);
      const injector::attach_result result = hooker.attach(std::move(hook));
      fail_allocation(0);
      trace.clear();
      EXPECT_EQ(game_call(), &callee_result_object);
      if (result == injector::attach_result::patched) {
        EXPECT_EQ(trace, (std::vector<std::string>{"hook", "callee"}));
      } else {
        EXPECT_EQ(result, injector::attach_result::out_of_memory);
        EXPECT_EQ(site_bytes(), original_bytes);
        EXPECT_EQ(trace, std::vector<std::string>{"callee"});
      }
    }
    EXPECT_EQ(site_bytes(), original_bytes);
    setup_manager::release_shared_instance();
  }
}

TEST_F(hook_allocation_test, a_failed_registration_leaves_the_argument_its_entry) {
  setup_hooker local;
  ASSERT_EQ(local.attach(passing_hook("A")), injector::attach_result::patched);
  // The registry's list element, then the kept copy's memory.
  for (const std::size_t failing : {1u, 2u}) {
    fail_allocation(failing);
    EXPECT_THROW(injector::register_hooker(local), std::bad_alloc) << "allocation " << failing;
    ASSERT_EQ(local.shared_manager()->hooks().size(), 1u);
    EXPECT_EQ(local.shared_manager()->hooks().front().owner, &local);
    EXPECT_TRUE(injector::hooker_registry::kept<setup_hooker>().empty());
  }
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

// The hook handed over is not the outermost: the copy takes it as the outermost, which needs a
// new chain.
TEST_F(hook_allocation_test, a_failed_hand_over_leaves_the_hook_with_its_source) {
  setup_hooker local;
  ASSERT_EQ(local.attach(passing_hook("A")), injector::attach_result::patched);
  setup_hooker outer;
  ASSERT_EQ(outer.attach(passing_hook("B")), injector::attach_result::patched);
  fail_allocation(3);  // the registry's element and the copy's memory are had; the chain that hands over is not
  EXPECT_THROW(injector::register_hooker(local), std::bad_alloc);
  EXPECT_TRUE(injector::hooker_registry::kept<setup_hooker>().empty());
  ASSERT_EQ(local.shared_manager()->hooks().size(), 2u);
  EXPECT_EQ(local.shared_manager()->hooks().front().owner, &local);
  EXPECT_EQ(local.shared_manager()->hooks().back().owner, &outer);
  EXPECT_TRUE(site_calls_the_trampoline());
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "callee"}));
}

TEST_F(hook_allocation_test, a_failed_creation_of_the_shared_instance_is_tried_again) {
  setup_manager::release_shared_instance();
  fail_allocation(1);
  EXPECT_THROW(setup_hooker{}, std::bad_alloc);
  EXPECT_FALSE(setup_manager::has_shared_instance());
  const setup_hooker hooker;
  EXPECT_EQ(hooker.shared_manager(), setup_manager::shared_instance());
}

}  // namespace
