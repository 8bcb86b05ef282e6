#include "patching/protection_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "injector/platform/fake_platform.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"

namespace {

using fake_platform::call_kind;

class protection_guard_test : public test_support::platform_test {
 protected:
  test_support::executable_memory memory{fake_platform::page_size};
  std::uint8_t* site() const { return memory.data() + 0x10; }
};

TEST_F(protection_guard_test, lifts_exactly_the_bytes_and_puts_the_previous_protection_back) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read);
  {
    const injector::protection_guard guard(site(), 5);
    EXPECT_TRUE(guard.lifted());
    EXPECT_EQ(guard.previous_protection(), platform::page_execute_read);
    EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_readwrite);
  }
  EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_read);
  const auto& calls = fake_platform::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].address, site());
  EXPECT_EQ(calls[0].size, 5u);
  EXPECT_EQ(calls[0].protection, platform::page_execute_readwrite);
  EXPECT_EQ(calls[1].address, site());
  EXPECT_EQ(calls[1].size, 5u);
  EXPECT_EQ(calls[1].protection, platform::page_execute_read);
}

TEST_F(protection_guard_test, size_zero_asks_nothing_of_the_platform) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_readonly);
  {
    const injector::protection_guard guard(site(), 0);
    EXPECT_FALSE(guard.lifted());
    EXPECT_TRUE(guard.permits_read());
    EXPECT_TRUE(guard.permits_write());
  }
  EXPECT_TRUE(fake_platform::calls().empty());
}

TEST_F(protection_guard_test, a_guard_inside_a_lift_that_covers_its_page_asks_nothing_and_leaves_the_lift_standing) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read);
  {
    const injector::protection_guard whole_page(memory.data(), fake_platform::page_size);
    fake_platform::clear_calls();
    {
      const injector::protection_guard inner(site() + 0x100, 5);
      EXPECT_TRUE(inner.permits_read());
      EXPECT_TRUE(inner.permits_write());
    }
    EXPECT_TRUE(fake_platform::calls().empty());
    EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_readwrite);
  }
  EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_read);
}

TEST_F(protection_guard_test, a_failed_lift_is_never_restored) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read);
  fake_platform::fail_protection_change();
  {
    const injector::protection_guard guard(site(), 4);
    EXPECT_FALSE(guard.lifted());
  }
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 1u);
  EXPECT_EQ(fake_platform::protection_at(site()), platform::page_execute_read);
}

TEST_F(protection_guard_test, a_successful_lift_permits_access_without_asking_further) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_noaccess);
  const injector::protection_guard guard(site(), 4);
  EXPECT_TRUE(guard.permits_read());
  EXPECT_TRUE(guard.permits_write());
  EXPECT_EQ(fake_platform::count(call_kind::is_readable), 0u);
  EXPECT_EQ(fake_platform::count(call_kind::is_writable), 0u);
}

struct failed_lift_case {
  const char* name;
  std::uint32_t protection;
  bool readable;
  bool writable;
};

class failed_lift_test : public protection_guard_test, public ::testing::WithParamInterface<failed_lift_case> {};

TEST_P(failed_lift_test, access_follows_the_memory_own_protection) {
  fake_platform::map(memory.data(), fake_platform::page_size, GetParam().protection);
  fake_platform::fail_protection_change();
  const injector::protection_guard guard(site(), 4);
  EXPECT_EQ(guard.permits_read(), GetParam().readable);
  EXPECT_EQ(guard.permits_write(), GetParam().writable);
}

INSTANTIATE_TEST_SUITE_P(
    protections, failed_lift_test,
    ::testing::Values(failed_lift_case{"no_access", platform::page_noaccess, false, false},
                      failed_lift_case{"read_only", platform::page_readonly, true, false},
                      failed_lift_case{"execute_only", platform::page_execute, false, false},
                      failed_lift_case{"execute_read", platform::page_execute_read, true, false},
                      failed_lift_case{"read_write", platform::page_readwrite, true, true},
                      failed_lift_case{"execute_read_write", platform::page_execute_readwrite, true, true},
                      failed_lift_case{"guarded_read_write", platform::page_readwrite | platform::page_guard, false,
                                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(protection_guard_test, memory_the_platform_does_not_know_permits_no_access_after_a_failed_lift) {
  const injector::protection_guard guard(site(), 4);  // not mapped: the lift itself fails
  EXPECT_FALSE(guard.lifted());
  EXPECT_FALSE(guard.permits_read());
  EXPECT_FALSE(guard.permits_write());
}

}  // namespace
