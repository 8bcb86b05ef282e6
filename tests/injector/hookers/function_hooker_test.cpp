#include "injector/function_hooker.h"

#include <gtest/gtest.h>

#include <utility>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "injector/hooker_registry.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"
#include "support/test_threads.h"

namespace {

using namespace test_support;

class hooker_test : public call_site_test {
 protected:
  static const setup_manager::shared_manager& manager() { return *setup_manager::shared_instance(); }
};

TEST_F(hooker_test, a_hooker_that_never_attached_leaves_the_site_alone) {
  std::weak_ptr<setup_manager::shared_manager> watched;
  {
    setup_hooker hooker;
    watched = hooker.shared_manager();
    EXPECT_EQ(watched.use_count(), 2);
    hooker.revert();
    EXPECT_FALSE(hooker.is_attached());
  }
  EXPECT_EQ(watched.use_count(), 1);  // the hooker's reference is gone, the static's stays
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(hooker_test, attaching_patches_the_site_and_revert_puts_it_back) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), injector::attach_result::patched);
  EXPECT_TRUE(hooker.is_attached());
  EXPECT_TRUE(site_calls_the_trampoline());
  EXPECT_EQ(game_call(), &callee_result_object);
  hooker.revert();
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(hooker_test, attaching_twice_keeps_one_entry_with_the_second_hook) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), injector::attach_result::patched);
  fake_platform::clear_calls();
  ASSERT_EQ(hooker.attach(passing_hook("A2")), injector::attach_result::patched);
  EXPECT_EQ(manager().hooks().size(), 1u);
  // The site is not written again: no protection is lifted.
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::change_protection), 0u);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A2", "callee"}));
}

struct destruction_case {
  const char* name;
  bool first_destroyed_is_a;
  std::vector<std::string> remaining_trace;
};

class destruction_order_test : public hooker_test, public ::testing::WithParamInterface<destruction_case> {};

TEST_P(destruction_order_test, the_site_is_patched_until_the_last_hooker_goes) {
  std::optional<setup_hooker> a(std::in_place);
  std::optional<setup_hooker> b(std::in_place);
  ASSERT_EQ(a->attach(passing_hook("A")), injector::attach_result::patched);
  ASSERT_EQ(b->attach(passing_hook("B")), injector::attach_result::patched);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "callee"}));

  trace.clear();
  (GetParam().first_destroyed_is_a ? a : b).reset();
  EXPECT_TRUE(site_calls_the_trampoline());
  game_call();
  EXPECT_EQ(trace, GetParam().remaining_trace);

  (GetParam().first_destroyed_is_a ? b : a).reset();
  EXPECT_EQ(site_bytes(), original_bytes);
}

INSTANTIATE_TEST_SUITE_P(orders, destruction_order_test,
                         ::testing::Values(destruction_case{"b_then_a", false, {"A", "callee"}},
                                           destruction_case{"a_then_b", true, {"B", "callee"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(hooker_test, a_copy_takes_over_the_entry) {
  setup_hooker source;
  ASSERT_EQ(source.attach(passing_hook("A")), injector::attach_result::patched);
  {
    const setup_hooker copy(source);
    EXPECT_TRUE(copy.is_attached());
    EXPECT_TRUE(source.is_attached());  // kept, though it has no entry any more
    ASSERT_EQ(manager().hooks().size(), 1u);
    EXPECT_EQ(manager().hooks().front().owner, &copy);
    source.revert();
    EXPECT_TRUE(site_calls_the_trampoline());
  }
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(hooker_test, a_copied_hook_becomes_the_outermost) {
  setup_hooker a;
  setup_hooker b;
  ASSERT_EQ(a.attach(passing_hook("A")), injector::attach_result::patched);
  ASSERT_EQ(b.attach(passing_hook("B")), injector::attach_result::patched);
  const setup_hooker copy_of_a(a);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "callee"}));
}

TEST_F(hooker_test, a_copy_of_a_detached_hooker_has_no_entry) {
  setup_hooker a;
  setup_hooker b;
  ASSERT_EQ(b.attach(passing_hook("B")), injector::attach_result::patched);
  const setup_hooker copy_of_a(a);
  ASSERT_EQ(manager().hooks().size(), 1u);
  EXPECT_EQ(manager().hooks().front().owner, &b);
}

TEST_F(hooker_test, a_registered_hook_stays_after_the_local_goes) {
  {
    setup_hooker local;
    ASSERT_EQ(local.attach(passing_hook("kept")), injector::attach_result::patched);
    injector::register_hooker(local);
  }
  EXPECT_TRUE(site_calls_the_trampoline());
  for (int run = 0; run < 3; ++run)
    EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"kept", "callee", "kept", "callee", "kept", "callee"}));
  EXPECT_EQ(manager().hooks().front().owner, injector::hooker_registry::kept<setup_hooker>().front());
}

// An author's plugin attaches each hook and registers it at once: the hook is the outermost
// already, its chain stays as it is, and no thread is looked for.
TEST_F(hooker_test, registering_the_outermost_hook_changes_no_chain_and_holds_no_thread) {
  setup_hooker inner;
  ASSERT_EQ(inner.attach(passing_hook("inner")), injector::attach_result::patched);
  setup_hooker local;
  ASSERT_EQ(local.attach(passing_hook("outer")), injector::attach_result::patched);
  fake_platform::clear_calls();
  const setup_hooker& kept = injector::register_hooker(std::move(local));
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 0u);
  ASSERT_EQ(manager().hooks().size(), 2u);
  EXPECT_EQ(manager().hooks().back().owner, &kept);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "callee"}));
}

// The chain runs the newest entry outermost: attaching appends, and a hand-over to a copy makes
// the copy's entry the newest. Hooks registered in another order than they were attached run
// in the order of registration.
TEST_F(hooker_test, hooks_registered_in_another_order_than_attached_run_the_last_registered_outermost) {
  setup_hooker a, b, c;
  ASSERT_EQ(a.attach(passing_hook("A")), injector::attach_result::patched);
  ASSERT_EQ(b.attach(passing_hook("B")), injector::attach_result::patched);
  ASSERT_EQ(c.attach(passing_hook("C")), injector::attach_result::patched);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"C", "B", "A", "callee"}));
  trace.clear();
  injector::register_hooker(c);
  injector::register_hooker(a);
  injector::register_hooker(b);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "C", "callee"}));
}

// Attaching, detaching and registering run on several threads at once without corrupting the
// site's entries or its chain. (Game calls beside them run in the stand-in game: the test
// double cannot see this process's own threads counted in.)
TEST_F(hooker_test, hookers_of_one_site_attached_detached_and_registered_on_several_threads_at_once_keep_the_chain) {
  constexpr int thread_count = 4;
  constexpr int rounds = 300;
  constexpr int registered_every = 50;
  test_support::run_in_threads(thread_count, [&](int index) {
    const std::string name = "T" + std::to_string(index);
    for (int round = 0; round < rounds; ++round) {
      setup_hooker hooker;
      ASSERT_EQ(hooker.attach(passing_hook(name)), injector::attach_result::patched);
      if (round % registered_every == 0) injector::register_hooker(hooker);
    }
  });
  // What stays is exactly the registered copies, one entry each.
  const std::size_t kept = injector::hooker_registry::kept<setup_hooker>().size();
  EXPECT_EQ(kept, static_cast<std::size_t>(thread_count * rounds / registered_every));
  EXPECT_EQ(manager().hooks().size(), kept);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace.size(), kept + 1);
  EXPECT_EQ(trace.back(), "callee");
}

TEST_F(hooker_test, a_hooker_moved_into_the_registry_hands_its_hook_to_the_kept_one) {
  setup_hooker local;
  ASSERT_EQ(local.attach(passing_hook("moved")), injector::attach_result::patched);
  const setup_hooker& kept = injector::register_hooker(std::move(local));
  ASSERT_EQ(manager().hooks().size(), 1u);
  EXPECT_EQ(manager().hooks().front().owner, &kept);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"moved", "callee"}));
}

TEST_F(hooker_test, registering_the_same_local_twice_keeps_the_entry_with_the_first_copy) {
  setup_hooker local;
  ASSERT_EQ(local.attach(passing_hook("A")), injector::attach_result::patched);
  const setup_hooker& first = injector::register_hooker(local);
  const setup_hooker& second = injector::register_hooker(local);
  ASSERT_EQ(manager().hooks().size(), 1u);
  EXPECT_EQ(manager().hooks().front().owner, &first);
  EXPECT_NE(&first, &second);
  EXPECT_EQ(injector::hooker_registry::kept<setup_hooker>().size(), 2u);
}

TEST_F(hooker_test, exit_empties_the_registry_before_the_manager_goes) {
  std::weak_ptr<setup_manager::shared_manager> watched;
  {
    setup_hooker local;
    watched = local.shared_manager();
    ASSERT_EQ(local.attach(passing_hook("A")), injector::attach_result::patched);
    injector::register_hooker(local);
    injector::register_hooker(local);
  }
  // The exit handlers run in the reverse order of registration: registry first.
  injector::hooker_registry::release<setup_hooker>();
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_TRUE(injector::hooker_registry::kept<setup_hooker>().empty());
  ASSERT_FALSE(watched.expired());
  EXPECT_FALSE(watched.lock()->is_patched());

  setup_manager::release_shared_instance();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(site_bytes(), original_bytes);
}

// Records when the last copy of the hook function that holds it goes.
struct farewell {
  explicit farewell(std::string name) : name(std::move(name)) {}
  ~farewell() { trace.push_back(name + " gone"); }
  std::string name;
};

hook_function hook_with_farewell(std::string name) {
  return [note = std::make_shared<farewell>(std::move(name))](inner_call inner) -> void* { return inner(); };
}

TEST_F(hooker_test, kept_hookers_are_destroyed_in_the_order_of_registration) {
  {
    setup_hooker first;
    setup_hooker second;
    ASSERT_EQ(first.attach(hook_with_farewell("first")), injector::attach_result::patched);
    ASSERT_EQ(second.attach(hook_with_farewell("second")), injector::attach_result::patched);
    injector::register_hooker(second);
    injector::register_hooker(first);
  }
  EXPECT_TRUE(trace.empty());
  injector::hooker_registry::release<setup_hooker>();
  EXPECT_EQ(trace, (std::vector<std::string>{"second gone", "first gone"}));
  EXPECT_EQ(site_bytes(), original_bytes);
}

// The same site through another translation type: a hooker type of its own, with a manager of
// its own, whose patch stands over the first one's.
struct same_site_elsewhere {
  static std::uint8_t* locate(std::uint32_t address) { return game::image_address::locate(address); }
};
using stacked_hooker =
    injector::function_hooker<injector::scoped_call, game::setup_call_site, void*(), same_site_elsewhere>;

TEST_F(hooker_test, kept_hookers_of_every_type_go_together_in_the_order_of_registration) {
  {
    setup_hooker first;
    ASSERT_EQ(first.attach(hook_with_farewell("first")), injector::attach_result::patched);
    injector::register_hooker(first);
    stacked_hooker stacked;
    ASSERT_EQ(stacked.attach(hook_with_farewell("stacked")), injector::attach_result::patched);
    injector::register_hooker(stacked);
    setup_hooker last;
    ASSERT_EQ(last.attach(hook_with_farewell("last")), injector::attach_result::patched);
    injector::register_hooker(last);
  }
  EXPECT_EQ(injector::hooker_registry::kept<setup_hooker>().size(), 2u);
  EXPECT_EQ(injector::hooker_registry::kept<stacked_hooker>().size(), 1u);
  injector::hooker_registry::release_all();  // the registry's exit handler
  EXPECT_EQ(trace, (std::vector<std::string>{"first gone", "stacked gone", "last gone"}));
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_TRUE(injector::hooker_registry::kept<setup_hooker>().empty());
  stacked_hooker::manager_type::release_shared_instance();
}

TEST_F(hooker_test, the_patch_underneath_going_first_leaves_the_stacked_hook_running_and_the_site_its_own_at_the_end) {
  setup_hooker under;
  ASSERT_EQ(under.attach(passing_hook("under")), injector::attach_result::patched);
  {
    stacked_hooker over;
    ASSERT_EQ(over.attach(passing_hook("over")), injector::attach_result::patched);
    EXPECT_NE(over.shared_manager().get(), static_cast<const void*>(under.shared_manager().get()));
    game_call();
    EXPECT_EQ(trace, (std::vector<std::string>{"over", "under", "callee"}));
    under.revert();
    trace.clear();
    EXPECT_EQ(game_call(), &callee_result_object);
    EXPECT_EQ(trace, (std::vector<std::string>{"over", "callee"}));
  }
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"callee"}));
  EXPECT_EQ(site_bytes(), original_bytes);
  stacked_hooker::manager_type::release_shared_instance();
}

TEST_F(hooker_test, the_shared_instance_is_made_when_the_first_hooker_is) {
  setup_manager::release_shared_instance();
  const setup_hooker hooker;
  EXPECT_EQ(hooker.shared_manager(), setup_manager::shared_instance());
  EXPECT_EQ(hooker.shared_manager().use_count(), 2);  // the static's and the hooker's
}

// A game thread that makes the call the moment the site leads to the trampoline, before the
// attach has returned, runs the hook.
const test_support::executable_call_site* early_site = nullptr;
void* result_of_the_early_call = nullptr;

TEST_F(hooker_test, a_game_call_the_moment_the_site_is_written_runs_the_hook) {
  early_site = &call_site;
  result_of_the_early_call = nullptr;
  fake_platform::on_instruction_cache_flush([](const void* address) {
    if (address == early_site->site() && result_of_the_early_call == nullptr)
      result_of_the_early_call = (*early_site)();
  });
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), injector::attach_result::patched);
  fake_platform::on_instruction_cache_flush(nullptr);
  EXPECT_EQ(result_of_the_early_call, &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
}

}  // namespace
