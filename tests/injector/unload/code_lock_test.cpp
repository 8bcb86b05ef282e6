// The code lock when its holder does not run: one that ended is taken over; once the process is
// ending, nobody is waited for.
#include "injector/detail/code_lock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "forwarders/shared_state.h"
#include "injector/platform/fake_platform.h"
#include "platform/platform.h"
#include "support/platform_test.h"
#include "support/test_threads.h"

namespace {

using test_support::platform_test;

class code_lock_test : public platform_test {
 protected:
  static injector::chunk_header& shared() { return injector::lock_header(); }

  // Leaves the lock as a holder that stopped inside it does: taken, never given back.
  static void held_by(std::uint32_t owner) {
    shared().lock_owner.store(owner);
    shared().lock_depth = 1;
  }

  // The identifier of a thread that has run and ended.
  static std::uint32_t an_ended_thread() {
    std::atomic<std::uint32_t> id{0};
    test_support::run_in_threads(1, [&](int) { id = platform::current_thread_id(); });
    fake_platform::end_thread(id);
    return id;
  }
};

TEST_F(code_lock_test, a_lock_left_by_a_thread_that_ended_is_taken_over) {
  held_by(an_ended_thread());
  {
    const injector::code_lock lock;
    EXPECT_EQ(shared().lock_owner.load(), platform::current_thread_id());
    const injector::code_lock again;  // and taken again by its new holder
  }
  EXPECT_EQ(shared().lock_owner.load(), 0u);
}

TEST_F(code_lock_test, a_lock_of_a_running_holder_passes_only_when_it_lets_go) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> waiter_got_it{false};
  test_support::run_in_threads(2, [&](int thread) {
    if (thread == 0) {
      const injector::code_lock lock;
      holding = true;
      while (!release)
        test_support::yield_now();
      EXPECT_FALSE(waiter_got_it.load());
    } else {
      while (!holding)
        test_support::yield_now();
      release = true;
      const injector::code_lock lock;
      waiter_got_it = true;
    }
  });
  EXPECT_TRUE(waiter_got_it.load());
  EXPECT_EQ(shared().lock_owner.load(), 0u);
}

TEST_F(code_lock_test, once_the_process_is_ending_a_lock_held_by_a_running_thread_waits_for_nobody) {
  std::atomic<std::uint32_t> holder{0};
  std::atomic<bool> passed{false};
  test_support::run_in_threads(2, [&](int thread) {
    if (thread == 0) {
      holder = platform::current_thread_id();
      held_by(holder);  // and stays running, holding it, until the other thread is through
      while (!passed)
        test_support::yield_now();
    } else {
      while (holder == 0)
        test_support::yield_now();
      injector::code_lock::process_is_ending();
      { const injector::code_lock lock; }
      passed = true;
    }
  });
  EXPECT_EQ(shared().lock_owner.load(), holder.load());  // left as the holder left it
  injector::code_lock::process_goes_on();
}

}  // namespace
