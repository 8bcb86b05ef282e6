// The process-wide object: made once however many threads make the first use at once, left
// not made when its making or its exit handler fails, and gone at exit newest first.
#include "injector/detail/process_wide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "injector/platform/fake_platform.h"
#include "platform/platform.h"
#include "support/platform_test.h"
#include "support/test_threads.h"

namespace {

std::atomic<int> made{0};
std::atomic<int> ended{0};
std::atomic<bool> next_making_fails{false};

// Slow to make, so that threads that come at once find it half made.
struct counted {
  counted() {
    if (next_making_fails.exchange(false)) throw std::runtime_error("cannot make it");
    ++made;
    for (int pause = 0; pause < 20; ++pause)
      test_support::yield_now();
  }
  ~counted() { ++ended; }
  int value = 7;
};

using counted_slot = injector::process_wide<counted>;

class process_wide_test : public test_support::platform_test {
 protected:
  process_wide_test() {
    counted_slot::destroy();
    made = 0;
    ended = 0;
  }
  ~process_wide_test() override { counted_slot::destroy(); }
  static counted& use() {
    return counted_slot::get([] { return counted{}; });
  }
};

TEST_F(process_wide_test, threads_making_the_first_use_at_once_share_one_object_made_once) {
  std::atomic<counted*> seen[8] = {};
  std::atomic<int> arrived{0};
  test_support::run_in_threads(8, [&](int thread) {
    ++arrived;
    while (arrived < 8)
      test_support::yield_now();
    seen[thread] = &use();
  });
  for (const auto& object : seen)
    EXPECT_EQ(object.load(), seen[0].load());
  EXPECT_EQ(seen[0].load()->value, 7);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(fake_platform::exit_handlers(), 1u);
  fake_platform::run_exit_handlers();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(counted_slot::exists());
}

TEST_F(process_wide_test, a_making_that_throws_leaves_it_not_made_and_the_next_use_makes_it) {
  next_making_fails = true;
  EXPECT_THROW(use(), std::runtime_error);
  EXPECT_FALSE(counted_slot::exists());
  EXPECT_EQ(fake_platform::exit_handlers(), 0u);
  EXPECT_EQ(use().value, 7);
  EXPECT_EQ(made, 1);
}

TEST_F(process_wide_test, an_exit_handler_that_cannot_be_registered_undoes_the_making_and_raises_bad_alloc) {
  fake_platform::fail_exit_handler_registration();
  EXPECT_THROW(use(), std::bad_alloc);
  EXPECT_FALSE(counted_slot::exists());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(use().value, 7);
  EXPECT_EQ(fake_platform::exit_handlers(), 1u);
}

// Notes when it goes, under its tag's name.
std::vector<char> gone_order;
template <char Name>
struct named {
  ~named() { gone_order.push_back(Name); }
};
template <char Name>
using named_slot = injector::process_wide<named<Name>>;
template <char Name>
void make() {
  named_slot<Name>::get([] { return named<Name>{}; });
}

TEST_F(process_wide_test, objects_go_at_exit_newest_first_and_one_ended_by_hand_and_made_again_keeps_its_place) {
  gone_order.clear();
  make<'a'>();
  make<'b'>();
  make<'c'>();
  named_slot<'a'>::destroy();  // by hand, as a test's teardown does
  gone_order.clear();
  make<'a'>();
  fake_platform::run_exit_handlers();
  EXPECT_EQ(gone_order, (std::vector<char>{'c', 'b', 'a'}));
  EXPECT_FALSE(named_slot<'a'>::exists());
  EXPECT_FALSE(named_slot<'b'>::exists());
  EXPECT_FALSE(named_slot<'c'>::exists());
}

TEST_F(process_wide_test, an_object_made_by_an_exit_handler_goes_before_the_older_ones) {
  gone_order.clear();
  make<'d'>();
  struct maker_at_exit {
    ~maker_at_exit() { make<'f'>(); }
  };
  injector::process_wide<maker_at_exit>::get([] { return maker_at_exit{}; });
  fake_platform::run_exit_handlers();
  EXPECT_EQ(gone_order, (std::vector<char>{'f', 'd'}));
}

// An exit handler of another kind (the run-time's, for a static object of the module).
void other_handler() {
  gone_order.push_back('x');
}

TEST_F(process_wide_test, an_object_ended_by_hand_brings_no_older_one_forward_past_other_exit_handlers) {
  gone_order.clear();
  make<'g'>();
  ASSERT_TRUE(platform::register_exit_handler(&other_handler));
  make<'h'>();
  named_slot<'h'>::destroy();  // by hand, as a test's teardown does
  gone_order.clear();
  fake_platform::run_exit_handlers();
  EXPECT_EQ(gone_order, (std::vector<char>{'x', 'g'}));
}

}  // namespace
