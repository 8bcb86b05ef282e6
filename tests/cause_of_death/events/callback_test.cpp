// The event's callable: called as it was given, copied with what it holds, and copied without
// an allocation when it is small and trivially copyable.
#include "events/callback.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/counting_allocator.h"

namespace {

using injector::callback;

int plain_runs = 0;
void plain() {
  ++plain_runs;
}

TEST(callback_test, a_plain_function_runs_and_is_found_as_its_target) {
  plain_runs = 0;
  const callback call = &plain;
  call();
  ASSERT_NE(call.target<void (*)()>(), nullptr);
  EXPECT_EQ(*call.target<void (*)()>(), &plain);
  EXPECT_EQ(plain_runs, 1);
}

TEST(callback_test, a_closure_is_not_taken_for_a_plain_function) {
  const callback call = [] {};
  EXPECT_EQ(call.target<void (*)()>(), nullptr);
}

TEST(callback_test, a_small_closure_copies_without_allocating_and_its_copy_has_its_own_state) {
  int seen = 0;
  callback counting = [&seen, calls = 0]() mutable { seen = ++calls; };
  const test_support::allocation_scope copying;
  const callback copy = counting;
  copy();
  copy();
  EXPECT_EQ(copying.count(), 0u);
  EXPECT_EQ(seen, 2);
  counting();
  EXPECT_EQ(seen, 1) << "the original kept its own count";
}

TEST(callback_test, a_large_closure_lives_on_the_heap_and_each_copy_is_its_own) {
  std::array<int, 16> numbers{};
  int last = 0;
  const callback original = [numbers, &last]() mutable { last = ++numbers[0]; };
  const test_support::allocation_scope copying;
  const callback copy = original;
  EXPECT_EQ(copying.count(), 1u);
  copy();
  copy();
  original();
  EXPECT_EQ(last, 1);
}

TEST(callback_test, each_fresh_run_starts_from_the_stored_state_and_allocates_nothing) {
  std::vector<int> seen;
  seen.reserve(8);
  const auto holder = std::make_shared<int>(0);
  std::array<int, 16> large{};
  // Stored as bytes, stored inline with a copy of its own, and stored on the heap.
  const std::vector<std::pair<const char*, callback>> cases = {
      {"bytes", [&seen, calls = 0]() mutable { seen.push_back(++calls); }},
      {"inline", [&seen, holder, calls = 0]() mutable { seen.push_back(++calls + *holder); }},
      {"heap", [&seen, large]() mutable { seen.push_back(++large[0]); }},
  };
  for (const auto& [name, stored] : cases) {
    seen.clear();
    const test_support::allocation_scope running;
    stored.run_fresh_copy();
    stored.run_fresh_copy();
    EXPECT_EQ(running.count(), 0u) << name;
    EXPECT_EQ(seen, (std::vector<int>{1, 1})) << name;
  }
  EXPECT_EQ(holder.use_count(), 2) << "the inline copies went";
}

TEST(callback_test, what_a_closure_holds_goes_with_its_last_copy) {
  auto held = std::make_shared<int>(5);
  const std::weak_ptr<int> watch = held;
  {
    callback first = [held] { ++*held; };
    held.reset();
    const callback second = first;
    callback third;
    third = second;
    first = callback{};
    third();
    EXPECT_EQ(*watch.lock(), 6);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(callback_test, an_empty_callback_or_a_null_function_is_a_bad_function_call) {
  const callback empty;
  void (*const none)() = nullptr;
  const callback from_null = none;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(from_null);
  EXPECT_THROW(empty(), std::bad_function_call);
  EXPECT_THROW(from_null(), std::bad_function_call);
}

}  // namespace
