// Protections lifted by a holder of the code lock that ended before it could put them back: the
// next holder puts them back; while a guard is alive, nothing is touched under it.
#include "patching/lifted_protections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "forwarders/shared_state.h"
#include "injector/detail/module_patches.h"
#include "injector/platform/fake_platform.h"
#include "patching/protection_guard.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"
#include "support/test_threads.h"
#include "injector/detail/code_lock.h"

namespace {

class lifted_protections_test : public test_support::platform_test {
 protected:
  void SetUp() override { fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read); }
  std::uint8_t* site() const { return memory.data() + 0x40; }
  std::uint32_t protection() const { return fake_platform::protection_at(site()); }

  // As a thread that took the lock, noted and made a lift, and was ended before its guard could
  // put it back: the lock stays with the ended thread, the page stays lifted.
  void left_lifted_by_an_ended_holder() {
    std::atomic<std::uint32_t> id{0};
    test_support::run_in_threads(1, [&](int) {
      id = platform::current_thread_id();
      injector::lifted_protections::note(site(), 5);
      platform::change_protection(site(), 5, platform::page_execute_readwrite);
    });
    fake_platform::end_thread(id);
    injector::lock_header().lock_owner.store(id);
    injector::lock_header().lock_depth = 1;
  }

  test_support::executable_memory memory{fake_platform::page_size};
};

TEST_F(lifted_protections_test, the_next_holder_puts_back_a_lift_that_an_ended_holder_left) {
  left_lifted_by_an_ended_holder();
  ASSERT_EQ(protection(), platform::page_execute_readwrite);
  { const injector::code_lock lock; }
  EXPECT_EQ(protection(), platform::page_execute_read);
}

TEST_F(lifted_protections_test, a_lift_that_its_guard_put_back_is_not_put_back_again) {
  {
    const injector::protection_guard guard(site(), 5);
    ASSERT_TRUE(guard.lifted());
  }
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_readonly);  // changed since, by others
  { const injector::code_lock lock; }
  EXPECT_EQ(protection(), platform::page_readonly);
}

TEST_F(lifted_protections_test, a_lock_taken_again_inside_a_guard_leaves_its_lift_alone) {
  const injector::protection_guard guard(site(), 5);
  ASSERT_TRUE(guard.lifted());
  { const injector::code_lock lock; }
  EXPECT_EQ(protection(), platform::page_execute_readwrite);
}

TEST_F(lifted_protections_test, a_refused_lift_leaves_no_note) {
  fake_platform::fail_protection_change();
  {
    const injector::protection_guard guard(site(), 5);
    ASSERT_FALSE(guard.lifted());
  }
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_readonly);
  { const injector::code_lock lock; }
  EXPECT_EQ(protection(), platform::page_readonly);
}

// A guard over the site whose restore the system refuses twice, the guard's own two asks: the
// page stands lifted after it.
class refused_restore_test : public lifted_protections_test {
 protected:
  void SetUp() override {
    lifted_protections_test::SetUp();
    fake_platform::map(elsewhere.data(), fake_platform::page_size, platform::page_execute_read);
  }

  void lift_with_restores_refused(unsigned refused_in_a_row) {
    for (unsigned nth = 2; nth < 2 + refused_in_a_row; ++nth)
      fake_platform::fail_protection_change(nth);
    { const injector::protection_guard guard(site(), 5); }
    ASSERT_EQ(protection(), platform::page_execute_readwrite);
  }

  test_support::executable_memory elsewhere{fake_platform::page_size};
};

TEST_F(refused_restore_test, the_page_gets_its_protection_back_at_the_next_lift_of_another_page) {
  lift_with_restores_refused(2);
  { const injector::protection_guard guard(elsewhere.data(), 4); }
  EXPECT_EQ(protection(), platform::page_execute_read);
  EXPECT_EQ(fake_platform::protection_at(elsewhere.data()), platform::page_execute_read);
}

TEST_F(refused_restore_test, lifted_again_while_still_refused_the_page_goes_back_to_its_own_protection) {
  lift_with_restores_refused(3);  // the third: asked again as the next guard lifts
  {
    const injector::protection_guard guard(site() + 0x100, 8);
    ASSERT_TRUE(guard.lifted());
    EXPECT_EQ(guard.previous_protection(), platform::page_execute_read);
  }
  EXPECT_EQ(protection(), platform::page_execute_read);
}

TEST_F(refused_restore_test, a_page_an_outer_guard_has_lifted_stays_lifted_under_an_inner_guard) {
  lift_with_restores_refused(3);
  {
    const injector::protection_guard outer(site(), 5);
    ASSERT_TRUE(outer.lifted());
    { const injector::protection_guard inner(elsewhere.data(), 4); }
    EXPECT_EQ(protection(), platform::page_execute_readwrite) << "taken from under its guard";
  }
  EXPECT_EQ(protection(), platform::page_execute_read);
}

TEST_F(refused_restore_test, a_holder_ended_while_the_page_stood_lifted_leaves_it_to_go_back_to_its_own_protection) {
  lift_with_restores_refused(2);
  left_lifted_by_an_ended_holder();
  { const injector::code_lock lock; }
  EXPECT_EQ(protection(), platform::page_execute_read);
}

// How many restores in a row are refused; the unload asks a few times more.
class restore_refused_until_the_unload_test : public refused_restore_test,
                                              public ::testing::WithParamInterface<unsigned> {};

TEST_P(restore_refused_until_the_unload_test, the_unload_gives_the_page_its_protection_back) {
  lift_with_restores_refused(GetParam());
  injector::module_patches::unload(false);
  EXPECT_EQ(protection(), platform::page_execute_read);
}

INSTANTIATE_TEST_SUITE_P(refused_in_a_row, restore_refused_until_the_unload_test, ::testing::Values(2u, 3u, 5u),
                         [](const auto& info) { return std::to_string(info.param) + "_refused"; });

}  // namespace
