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

// Bytes across the end of a page reach into the next one, whose protection the system does not
// report with the first's: each page gets its own back, whatever the two were.
TEST_F(protection_guard_test, bytes_across_two_pages_give_each_page_its_own_protection_back) {
  struct pair_case {
    const char* name;
    std::uint32_t first;
    std::uint32_t second;
  };
  const pair_case cases[] = {
      {"code, then read-only data", platform::page_execute_read, platform::page_readonly},
      {"read-only data, then read-write data", platform::page_readonly, platform::page_readwrite},
      {"code, then code", platform::page_execute_read, platform::page_execute_read},
  };
  const test_support::executable_memory two_pages{2 * fake_platform::page_size};
  std::uint8_t* const across = two_pages.data() + fake_platform::page_size - 2;
  for (const pair_case& each : cases) {
    SCOPED_TRACE(each.name);
    fake_platform::map(two_pages.data(), fake_platform::page_size, each.first);
    fake_platform::map(two_pages.data() + fake_platform::page_size, fake_platform::page_size, each.second);
    {
      const injector::protection_guard guard(across, 4);
      EXPECT_TRUE(guard.permits_write());
      EXPECT_EQ(fake_platform::protection_at(across + 3), platform::page_execute_readwrite);
    }
    EXPECT_EQ(fake_platform::protection_at(across), each.first);
    EXPECT_EQ(fake_platform::protection_at(across + 3), each.second);
  }
}

// A refused restore of the second page is asked for again later, with that page's protection.
TEST_F(protection_guard_test, a_refused_restore_of_the_second_page_is_made_later_with_its_own_protection) {
  const test_support::executable_memory two_pages{2 * fake_platform::page_size};
  std::uint8_t* const across = two_pages.data() + fake_platform::page_size - 2;
  fake_platform::map(two_pages.data(), fake_platform::page_size, platform::page_execute_read);
  fake_platform::map(two_pages.data() + fake_platform::page_size, fake_platform::page_size, platform::page_readonly);
  {
    const injector::protection_guard guard(across, 4);
    fake_platform::fail_protection_change(2);  // the first page's restore goes in; the second's is refused twice
    fake_platform::fail_protection_change(3);
  }
  EXPECT_EQ(fake_platform::protection_at(across), platform::page_execute_read);
  { const injector::protection_guard later(two_pages.data(), 1); }
  EXPECT_EQ(fake_platform::protection_at(across + 3), platform::page_readonly);
  EXPECT_EQ(fake_platform::protection_at(across), platform::page_execute_read);
}

}  // namespace
