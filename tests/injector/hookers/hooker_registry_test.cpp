// The registry with hookers of the test's own making, which patch nothing: one whose copy
// throws, one whose destruction registers another, several types from several threads at once.
#include "injector/hooker_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "support/platform_test.h"
#include "support/test_threads.h"

namespace {

std::vector<std::string> trace;

// A hooker that patches nothing and says when a copy of it goes.
template <int Kind>
struct noting_hooker : injector::scoped_base {
  explicit noting_hooker(std::string name) : name(std::move(name)) {}
  noting_hooker(const noting_hooker& other) : scoped_base(other), name(other.name) {
    if (copy_throws) throw std::runtime_error("no copy");
  }
  ~noting_hooker() override {
    if (kept) trace.push_back(name + " gone");
  }
  void revert() override {}

  static inline bool copy_throws = false;
  std::string name;
  bool kept = false;
};
using first_kind = noting_hooker<1>;
using second_kind = noting_hooker<2>;

// Registers a second_kind hooker as it goes.
struct registering_hooker : injector::scoped_base {
  registering_hooker() = default;
  registering_hooker(const registering_hooker& other) : scoped_base(other) {}
  ~registering_hooker() override {
    if (!kept) return;
    trace.push_back("registering gone");
    second_kind late("late");
    injector::register_hooker(late).kept = true;
  }
  void revert() override {}
  bool kept = false;
};

class hooker_registry_test : public test_support::platform_test {
 protected:
  hooker_registry_test() { trace.clear(); }
  void TearDown() override {
    first_kind::copy_throws = false;
    injector::hooker_registry::release<first_kind>();
    injector::hooker_registry::release<second_kind>();
    injector::hooker_registry::release<registering_hooker>();
    platform_test::TearDown();
  }
};

TEST_F(hooker_registry_test, a_copy_that_throws_keeps_nothing_and_leaves_the_others_kept) {
  injector::register_hooker(first_kind("before")).kept = true;
  injector::register_hooker(second_kind("other")).kept = true;
  const std::size_t live = test_support::live_allocations();
  first_kind::copy_throws = true;
  EXPECT_THROW(injector::register_hooker(first_kind("refused")), std::runtime_error);
  first_kind::copy_throws = false;
  EXPECT_EQ(test_support::live_allocations(), live);  // the node and the storage both went
  ASSERT_EQ(injector::hooker_registry::kept<first_kind>().size(), 1u);
  EXPECT_EQ(injector::hooker_registry::kept<first_kind>().front()->name, "before");
  injector::register_hooker(first_kind("after")).kept = true;
  injector::hooker_registry::release<first_kind>();
  EXPECT_EQ(trace, (std::vector<std::string>{"before gone", "after gone"}));
  ASSERT_EQ(injector::hooker_registry::kept<second_kind>().size(), 1u);
  EXPECT_EQ(injector::hooker_registry::kept<second_kind>().front()->name, "other");
}

TEST_F(hooker_registry_test, an_allocation_failure_at_each_step_keeps_nothing) {
  for (const std::size_t failing : {1u, 2u}) {
    const std::size_t live = test_support::live_allocations();
    test_support::fail_allocation(failing);
    EXPECT_THROW(injector::register_hooker(first_kind("refused")), std::bad_alloc) << "allocation " << failing;
    test_support::fail_allocation(0);
    // The refused allocation is counted as made and never freed.
    EXPECT_EQ(test_support::live_allocations(), live + 1) << "allocation " << failing;
    EXPECT_TRUE(injector::hooker_registry::kept<first_kind>().empty()) << "allocation " << failing;
  }
}

TEST_F(hooker_registry_test, releasing_one_type_leaves_the_others_in_their_order) {
  injector::register_hooker(second_kind("second a")).kept = true;
  injector::register_hooker(first_kind("first a")).kept = true;
  injector::register_hooker(second_kind("second b")).kept = true;
  injector::register_hooker(first_kind("first b")).kept = true;
  injector::hooker_registry::release<first_kind>();
  EXPECT_EQ(trace, (std::vector<std::string>{"first a gone", "first b gone"}));
  const std::vector<const second_kind*> left = injector::hooker_registry::kept<second_kind>();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->name, "second a");
  EXPECT_EQ(left[1]->name, "second b");
}

TEST_F(hooker_registry_test, hookers_of_several_types_registered_from_several_threads_are_all_kept) {
  constexpr int threads = 8;
  constexpr int each = 200;
  test_support::run_in_threads(threads, [&](int thread) {
    for (int at = 0; at < each; ++at) {
      const std::string name = std::to_string(thread) + "/" + std::to_string(at);
      if (thread % 2 == 0) {
        injector::register_hooker(first_kind(name));
      } else {
        injector::register_hooker(second_kind(name));
      }
    }
  });
  EXPECT_EQ(injector::hooker_registry::kept<first_kind>().size(), static_cast<std::size_t>(threads / 2 * each));
  EXPECT_EQ(injector::hooker_registry::kept<second_kind>().size(), static_cast<std::size_t>(threads / 2 * each));
  // Each thread's own registrations stay in the order it made them.
  std::vector<int> next(threads, 0);
  for (const first_kind* kept : injector::hooker_registry::kept<first_kind>()) {
    const int thread = std::stoi(kept->name);
    EXPECT_EQ(kept->name, std::to_string(thread) + "/" + std::to_string(next[thread]++));
  }
}

TEST_F(hooker_registry_test, a_hooker_registered_while_one_type_is_released_stays_kept) {
  injector::register_hooker(registering_hooker{}).kept = true;
  injector::hooker_registry::release<registering_hooker>();
  EXPECT_EQ(trace, (std::vector<std::string>{"registering gone"}));
  ASSERT_EQ(injector::hooker_registry::kept<second_kind>().size(), 1u);
  injector::hooker_registry::release<second_kind>();
  EXPECT_EQ(trace, (std::vector<std::string>{"registering gone", "late gone"}));
}

// At exit the registry is being destroyed; a registration from a kept hooker's destructor must
// neither wait for ever for the registry nor be lost with its hook left in the game.
TEST_F(hooker_registry_test, a_hooker_registered_by_a_hooker_going_at_exit_goes_too) {
  injector::register_hooker(registering_hooker{}).kept = true;
  injector::hooker_registry::release_all();  // the registry's exit handler
  EXPECT_EQ(trace, (std::vector<std::string>{"registering gone", "late gone"}));
  EXPECT_TRUE(injector::hooker_registry::kept<second_kind>().empty());
}

}  // namespace
