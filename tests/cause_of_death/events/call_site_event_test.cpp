#include "events/call_site_event.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "events/setup_event.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/platform/fake_platform.h"
#include "support/convention_call.h"
#include "support/convention_site.h"
#include "support/counting_allocator.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"
#include "support/release_names.h"

namespace {

using injector::callback;

std::vector<std::string> trace;
int callee_object = 0;

void* INJECTOR_CDECL callee() {
  trace.push_back("call");
  return &callee_object;
}

void plain_a() {
  trace.push_back("plain A");
}
void plain_b() {
  trace.push_back("plain B");
}

callback closure(std::string name) {
  return [name] { trace.push_back(name); };
}

using setup_manager = events::setup_hooker::manager_type;

// Two rows on different call sites, to show that only the running release's row is hooked.
constexpr std::uint32_t other_call_site = 0x748D10;
using two_site_event = injector::call_site_event<void*(), injector::call_site<1001, game::setup_call_site>,
                                                 injector::call_site<1011, other_call_site>>;
using other_hooker = two_site_event::hooker_for<injector::call_site<1011, other_call_site>>;

// Events on the call site of other conventions, each with a callee of its own.
struct keeper {
  int points;
};
void INJECTOR_THISCALL award(keeper* self, int points) {
  trace.push_back("call");
  self->points += points;
}
double INJECTOR_STDCALL scaled(double value, int times) {
  trace.push_back("call");
  return value * times;
}
using member_event = injector::call_site_event<injector::member_call<void(keeper*, int)>,
                                               injector::call_site<1001, game::setup_call_site>>;
using member_hooker = member_event::hooker_for<injector::call_site<1001, game::setup_call_site>>;
using stdcall_event =
    injector::call_site_event<injector::stdcall<double(double, int)>, injector::call_site<1001, game::setup_call_site>>;
using stdcall_hooker = stdcall_event::hooker_for<injector::call_site<1001, game::setup_call_site>>;

class call_site_event_test : public test_support::platform_test {
 protected:
  call_site_event_test() {
    trace.clear();
    play(1001);
  }

  void TearDown() override {
    test_support::fail_allocation(0);
    injector::hooker_registry::release<events::setup_hooker>();
    injector::hooker_registry::release<other_hooker>();
    setup_manager::release_shared_instance();
    other_hooker::manager_type::release_shared_instance();
    injector::hooker_registry::release<member_hooker>();
    member_hooker::manager_type::release_shared_instance();
    injector::hooker_registry::release<stdcall_hooker>();
    stdcall_hooker::manager_type::release_shared_instance();
    platform_test::TearDown();
  }

  void play(std::int32_t release) const { image.play_release(release); }

  test_support::fake_game_image image;
  test_support::executable_call_site game_call{image, reinterpret_cast<const void*>(&callee)};
  std::vector<std::uint8_t> original_bytes = game_call.bytes();
  events::setup_event_type event;
};

TEST_F(call_site_event_test, the_first_subscription_hooks_the_call_and_callbacks_run_around_it) {
  event.subscribe(event.before_list, closure("before"));
  event.subscribe(event.after_list, closure("after"));
  EXPECT_TRUE(event.installed);
  EXPECT_EQ(game_call(), &callee_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "call", "after"}));
}

TEST_F(call_site_event_test, a_game_call_with_callbacks_that_fit_inline_allocates_nothing) {
  static int runs = 0;
  int* const counter = &runs;
  event.subscribe(event.before_list, &plain_a);
  event.subscribe(event.after_list, [counter] { ++*counter; });
  trace.reserve(16);
  const test_support::allocation_scope one_call;
  EXPECT_EQ(game_call(), &callee_object);
  EXPECT_EQ(one_call.count(), 0u);
  EXPECT_EQ(runs, 1);
}

TEST_F(call_site_event_test, a_callback_too_large_to_fit_inline_runs_a_fresh_copy_without_allocating) {
  static std::vector<int> seen;
  seen.clear();
  seen.reserve(4);
  std::array<int, 8> state{};
  event.subscribe(event.after_list, [state]() mutable { seen.push_back(++state[0]); });
  trace.reserve(16);
  const test_support::allocation_scope two_calls;
  game_call();
  game_call();
  EXPECT_EQ(two_calls.count(), 0u);
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));  // each game call's copy starts from the subscribed state
}

// Which subscriptions are taken for duplicates: only a plain function already in the same list.
enum class to_list { before, after };

struct subscription_case {
  const char* name;
  std::vector<std::pair<to_list, callback>> subscriptions;
  std::size_t before_entries;
  std::size_t after_entries;
  std::vector<std::string> trace;
};

int returns_a_value() {
  trace.push_back("int");
  return 1;
}

class subscription_test : public call_site_event_test, public ::testing::WithParamInterface<subscription_case> {};

TEST_P(subscription_test, keeps_every_subscription_but_a_plain_function_already_in_its_list) {
  for (const auto& [list, subscriber] : GetParam().subscriptions)
    event.subscribe(list == to_list::before ? event.before_list : event.after_list, subscriber);
  EXPECT_EQ(event.before_list.size(), GetParam().before_entries);
  EXPECT_EQ(event.after_list.size(), GetParam().after_entries);
  game_call();
  EXPECT_EQ(trace, GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    subscriptions, subscription_test,
    ::testing::Values(subscription_case{"a_plain_function_twice_in_one_list",
                                        {{to_list::after, &plain_a}, {to_list::after, &plain_a}},
                                        0,
                                        1,
                                        {"call", "plain A"}},
                      subscription_case{"a_plain_function_in_both_lists",
                                        {{to_list::before, &plain_a}, {to_list::after, &plain_a}},
                                        1,
                                        1,
                                        {"plain A", "call", "plain A"}},
                      subscription_case{
                          "different_plain_functions",
                          {{to_list::after, &plain_a}, {to_list::after, &plain_b}, {to_list::after, &plain_a}},
                          0,
                          2,
                          {"call", "plain A", "plain B"}},
                      subscription_case{"the_same_closure_twice",
                                        {{to_list::after, closure("same")}, {to_list::after, closure("same")}},
                                        0,
                                        2,
                                        {"call", "same", "same"}},
                      subscription_case{"closures_that_only_call_a_plain_function",
                                        {{to_list::after, [] { plain_a(); }}, {to_list::after, [] { plain_a(); }}},
                                        0,
                                        2,
                                        {"call", "plain A", "plain A"}},
                      subscription_case{"a_function_that_returns_a_value",
                                        {{to_list::after, &returns_a_value}, {to_list::after, &returns_a_value}},
                                        0,
                                        2,
                                        {"call", "int", "int"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(call_site_event_test, callbacks_run_in_subscription_order) {
  for (const char* name : {"A", "B", "C"})
    event.subscribe(event.after_list, closure(name));
  for (const char* name : {"x", "y"})
    event.subscribe(event.before_list, closure(name));
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"x", "y", "call", "A", "B", "C"}));
}

TEST_F(call_site_event_test, a_callback_appended_to_the_list_being_run_runs_in_the_same_pass) {
  bool subscribed = false;
  event.subscribe(event.after_list, [&] {
    trace.push_back("first");
    if (!subscribed) {
      subscribed = true;
      event.subscribe(event.after_list, closure("late"));
    }
  });
  event.subscribe(event.after_list, closure("second"));
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"call", "first", "second", "late"}));
}

TEST_F(call_site_event_test, a_callback_appended_to_the_before_list_runs_from_the_next_call) {
  bool subscribed = false;
  event.subscribe(event.after_list, [&] {
    if (!subscribed) {
      subscribed = true;
      event.subscribe(event.before_list, closure("before"));
    }
  });
  game_call();
  EXPECT_EQ(trace, std::vector<std::string>{"call"});
  trace.clear();
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "call"}));
}

TEST_F(call_site_event_test, each_dispatch_runs_a_fresh_copy_of_the_callback) {
  int calls_seen_by_copies = 0;
  event.subscribe(event.after_list, [&calls_seen_by_copies, count = 0]() mutable {
    ++count;
    calls_seen_by_copies = count;
  });
  game_call();
  game_call();
  EXPECT_EQ(calls_seen_by_copies, 1);
}

TEST_F(call_site_event_test, the_first_subscription_to_either_list_installs_once) {
  event.subscribe(event.before_list, closure("before"));
  fake_platform::clear_calls();
  event.subscribe(event.after_list, closure("after"));
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_EQ(injector::hooker_registry::kept<events::setup_hooker>().size(), 1u);
  EXPECT_EQ(setup_manager::shared_instance()->hooks().size(), 1u);
}

TEST_F(call_site_event_test, the_hook_is_kept_by_the_registry_and_goes_with_it) {
  event.subscribe(event.after_list, closure("after"));
  EXPECT_TRUE(test_support::leads_to_live_forwarder(game_call.site(), 0xE8));
  injector::hooker_registry::release<events::setup_hooker>();
  EXPECT_EQ(game_call.bytes(), original_bytes);
}

TEST_F(call_site_event_test, callbacks_cannot_change_the_result_and_null_comes_back_null) {
  event.subscribe(event.after_list, closure("after"));
  EXPECT_EQ(event.dispatch([]() -> void* { return nullptr; }), nullptr);
  static int other = 0;
  EXPECT_EQ(event.dispatch([]() -> void* { return &other; }), &other);
  EXPECT_EQ(trace, (std::vector<std::string>{"after", "after"}));
}

TEST_F(call_site_event_test, with_both_lists_empty_dispatch_only_calls_inner) {
  int calls = 0;
  static int result = 0;
  EXPECT_EQ(event.dispatch([&]() -> void* {
    ++calls;
    return &result;
  }),
            &result);
  EXPECT_EQ(calls, 1);
}

TEST_F(call_site_event_test, an_empty_callback_or_inner_call_is_a_bad_function_call) {
  event.subscribe(event.after_list, callback{});
  EXPECT_THROW(event.dispatch([]() -> void* { return nullptr; }), std::bad_function_call);
  events::setup_event_type fresh;
  EXPECT_THROW(fresh.dispatch(nullptr), std::bad_function_call);
}

class unserved_release_test : public call_site_event_test, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(unserved_release_test, installs_nothing_yet_keeps_the_callback) {
  image.put_u32(0x401000, 0);
  play(GetParam());
  ASSERT_EQ(game::game_version(), GetParam());
  event.subscribe(event.after_list, closure("after"));
  EXPECT_TRUE(event.installed);
  EXPECT_EQ(event.after_list.size(), 1u);
  EXPECT_EQ(game_call.bytes(), original_bytes);
  EXPECT_TRUE(injector::hooker_registry::kept<events::setup_hooker>().empty());
  game_call();
  EXPECT_EQ(trace, std::vector<std::string>{"call"});
}

INSTANTIATE_TEST_SUITE_P(releases, unserved_release_test, ::testing::Values(0, 1011, 1101, 1111, 3200, 3210),
                         [](const auto& info) { return test_support::release_name(info.param); });

struct row_case {
  std::int32_t release;
  bool setup_site_hooked;
  bool other_site_hooked;
};

class table_row_test : public call_site_event_test, public ::testing::WithParamInterface<row_case> {};

TEST_P(table_row_test, only_the_row_of_the_running_release_is_hooked) {
  const test_support::executable_call_site other_call(image, reinterpret_cast<const void*>(&callee), other_call_site);
  const auto other_original = other_call.bytes();
  image.put_u32(0x401000, 0);
  play(GetParam().release);
  two_site_event two_sites;
  two_sites.subscribe(two_sites.after_list, closure("after"));
  EXPECT_EQ(game_call.bytes() != original_bytes, GetParam().setup_site_hooked);
  EXPECT_EQ(other_call.bytes() != other_original, GetParam().other_site_hooked);
  game_call();
  other_call();
  const std::vector<std::string> setup_site_hooked = {"call", "after", "call"};
  const std::vector<std::string> other_site_hooked = {"call", "call", "after"};
  EXPECT_EQ(trace, GetParam().setup_site_hooked ? setup_site_hooked : other_site_hooked);
  injector::hooker_registry::release<events::setup_hooker>();
  injector::hooker_registry::release<other_hooker>();
}

INSTANTIATE_TEST_SUITE_P(rows, table_row_test,
                         ::testing::Values(row_case{1001, true, false}, row_case{1011, false, true}),
                         [](const auto& info) { return test_support::release_name(info.param.release); });

// Records when the last copy of the callback holding it goes.
struct farewell {
  explicit farewell(std::string name) : name(std::move(name)) {}
  ~farewell() { trace.push_back(name + " gone"); }
  std::string name;
};

callback leaving(std::string name) {
  return [note = std::make_shared<farewell>(std::move(name))] {};
}

TEST_F(call_site_event_test, destruction_takes_the_after_list_first_each_from_its_first_entry) {
  {
    events::setup_event_type doomed;
    doomed.subscribe(doomed.before_list, leaving("before 1"));
    doomed.subscribe(doomed.before_list, leaving("before 2"));
    doomed.subscribe(doomed.after_list, leaving("after 1"));
    doomed.subscribe(doomed.after_list, leaving("after 2"));
    injector::hooker_registry::release<events::setup_hooker>();  // as at exit: the hook goes first
    trace.clear();
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"after 1 gone", "after 2 gone", "before 1 gone", "before 2 gone"}));
}

TEST_F(call_site_event_test, setup_event_is_created_on_first_use_and_destroyed_by_its_exit_handler) {
  events::setup_event_type& first = events::setup_event();
  EXPECT_FALSE(first.installed);
  EXPECT_TRUE(first.before_list.empty());
  EXPECT_EQ(&events::setup_event(), &first);
  first.subscribe(first.after_list, leaving("kept"));
  injector::hooker_registry::release<events::setup_hooker>();
  trace.clear();
  events::destroy_setup_event();
  EXPECT_EQ(trace, std::vector<std::string>{"kept gone"});
  EXPECT_FALSE(events::setup_event().installed);
  events::destroy_setup_event();
}

struct subscribe_failure_case {
  const char* name;
  std::size_t failing_allocation;
  bool large_closure;
};

class subscribe_failure_test : public call_site_event_test,
                               public ::testing::WithParamInterface<subscribe_failure_case> {};

TEST_P(subscribe_failure_test, leaves_the_list_as_it_was) {
  event.subscribe(event.after_list, closure("first"));
  const std::string large(64, 'x');
  const callback subscriber = GetParam().large_closure ? callback([large] { trace.push_back(large); })
                                                       : callback([] { trace.push_back("small"); });
  test_support::fail_allocation(GetParam().failing_allocation);
  EXPECT_THROW(event.subscribe(event.after_list, subscriber), std::bad_alloc);
  test_support::fail_allocation(0);
  ASSERT_EQ(event.after_list.size(), 1u);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"call", "first"}));
}

INSTANTIATE_TEST_SUITE_P(allocations, subscribe_failure_test,
                         ::testing::Values(subscribe_failure_case{"the_entry", 1, false},
                                           subscribe_failure_case{"the_copy_of_the_callback", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(call_site_event_test, a_failed_installation_drops_the_callback_and_is_not_tried_again) {
  const callback lost = closure("lost");
  test_support::fail_allocation(1);  // the call site's manager
  EXPECT_THROW(event.subscribe(event.after_list, lost), std::bad_alloc);
  EXPECT_TRUE(event.installed);
  EXPECT_TRUE(event.after_list.empty());
  EXPECT_EQ(game_call.bytes(), original_bytes);

  event.subscribe(event.after_list, closure("kept"));
  EXPECT_EQ(event.after_list.size(), 1u);
  EXPECT_EQ(game_call.bytes(), original_bytes);
}

}  // namespace

namespace {

TEST_F(call_site_event_test, an_event_on_a_member_call_that_returns_nothing_runs_around_it_and_keeps_the_convention) {
  const test_support::convention_site site(image, reinterpret_cast<const void*>(&award));
  member_event member;
  member.subscribe_before(closure("before"));
  member.subscribe_after(closure("after"));
  ASSERT_EQ(member.hook_result(), injector::attach_result::patched);
  keeper counted{5};
  const test_support::convention_outcome outcome =
      test_support::call_by_convention({site.entry(),
                                        injector::convention::member,
                                        {7},
                                        injector::address_value(&counted),
                                        0,
                                        test_support::result_register::none});
  EXPECT_EQ(outcome.broken, "");
  EXPECT_EQ(counted.points, 12);
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "call", "after"}));
}

TEST_F(call_site_event_test, an_event_on_a_stdcall_call_with_a_double_argument_returns_its_double_result) {
  const test_support::convention_site site(image, reinterpret_cast<const void*>(&scaled));
  stdcall_event event_of_stdcall;
  event_of_stdcall.subscribe_after(closure("after"));
  ASSERT_EQ(event_of_stdcall.hook_result(), injector::attach_result::patched);
  const double value = 7.5;
  std::uint32_t words[2];
  std::memcpy(words, &value, sizeof words);
  const test_support::convention_outcome outcome =
      test_support::call_by_convention({site.entry(),
                                        injector::convention::standard,
                                        {words[0], words[1], 3},
                                        0,
                                        0,
                                        test_support::result_register::st0});
  EXPECT_EQ(outcome.broken, "");
  EXPECT_EQ(outcome.st0, 22.5);
  EXPECT_EQ(trace, (std::vector<std::string>{"call", "after"}));
}

}  // namespace
