#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "injector/platform/fake_platform.h"
#include "injector/scoped.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"

namespace {

using fake_platform::call_kind;

class scoped_basic_test : public test_support::platform_test {
 protected:
  void SetUp() override {
    fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_read);
    const std::uint8_t first_bytes[] = {0xE8, 0x11, 0x22, 0x33, 0x44};
    const std::uint8_t second_bytes[] = {0x55, 0x8B, 0xEC, 0x53, 0x56};
    std::memcpy(first(), first_bytes, 5);
    std::memcpy(second(), second_bytes, 5);
  }
  test_support::executable_memory memory{fake_platform::page_size};
  std::uint8_t* first() const { return memory.data() + 0x100; }
  std::uint8_t* second() const { return memory.data() + 0x200; }
  static std::vector<std::uint8_t> bytes(const std::uint8_t* at) { return {at, at + 5}; }
  static void scribble(std::uint8_t* at) { std::memset(at, 0xCC, 5); }
};

TEST_F(scoped_basic_test, a_new_object_is_empty) {
  const injector::scoped_basic<5> backup;
  EXPECT_FALSE(backup.is_saved());
  EXPECT_EQ(backup.saved_address(), nullptr);
  EXPECT_EQ(backup.saved_size(), 0u);
}

TEST_F(scoped_basic_test, revert_puts_the_backed_up_bytes_back_once) {
  injector::scoped_basic<5> backup;
  const auto original = bytes(first());
  backup.backup(first(), 5, true);
  EXPECT_TRUE(backup.is_saved());
  EXPECT_EQ(backup.saved_address(), first());
  EXPECT_EQ(std::vector<std::uint8_t>(backup.saved_bytes(), backup.saved_bytes() + 5), original);

  scribble(first());
  backup.revert();
  EXPECT_EQ(bytes(first()), original);
  EXPECT_FALSE(backup.is_saved());

  scribble(first());
  fake_platform::clear_calls();
  backup.revert();
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_EQ(bytes(first()), std::vector<std::uint8_t>(5, 0xCC));
}

TEST_F(scoped_basic_test, a_lifted_backup_reads_readable_code_as_it_stands_and_lifts_around_the_write) {
  injector::scoped_basic<5> backup;
  backup.backup(first(), 5, true);
  backup.revert();
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 2u);
  EXPECT_EQ(fake_platform::protection_at(first()), platform::page_execute_read);
}

TEST_F(scoped_basic_test, an_unlifted_backup_asks_nothing_of_the_platform) {
  injector::scoped_basic<5> backup;
  backup.backup(first(), 5, false);
  scribble(first());
  backup.revert();
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_EQ(bytes(first())[1], 0x11);
}

TEST_F(scoped_basic_test, a_backup_that_could_not_read_the_bytes_puts_nothing_back) {
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_noaccess);
  fake_platform::fail_protection_change();
  injector::scoped_basic<5> backup;
  backup.backup(first(), 5, true);
  EXPECT_FALSE(backup.is_saved());
  fake_platform::map(memory.data(), fake_platform::page_size, platform::page_execute_readwrite);
  scribble(first());
  backup.revert();
  EXPECT_EQ(bytes(first()), std::vector<std::uint8_t>(5, 0xCC)) << "put back bytes it never read";
}

TEST_F(scoped_basic_test, a_second_backup_first_restores_the_first_site) {
  injector::scoped_basic<5> backup;
  const auto first_original = bytes(first());
  const auto second_original = bytes(second());
  backup.backup(first(), 5, true);
  scribble(first());
  backup.backup(second(), 5, true);
  EXPECT_EQ(bytes(first()), first_original);
  EXPECT_EQ(backup.saved_address(), second());
  scribble(second());
  backup.revert();
  EXPECT_EQ(bytes(second()), second_original);
}

TEST_F(scoped_basic_test, destroying_a_saved_object_restores_its_site) {
  const auto original = bytes(first());
  {
    injector::scoped_basic<5> backup;
    backup.backup(first(), 5, true);
    scribble(first());
  }
  EXPECT_EQ(bytes(first()), original);
}

TEST_F(scoped_basic_test, destroying_an_empty_object_touches_nothing) {
  { const injector::scoped_basic<5> backup; }
  EXPECT_TRUE(fake_platform::calls().empty());
}

TEST_F(scoped_basic_test, a_backup_of_size_zero_copies_nothing_yet_counts_as_saved) {
  injector::scoped_basic<5> backup;
  backup.backup(first(), 0, true);
  EXPECT_TRUE(backup.is_saved());
  scribble(first());
  backup.revert();
  EXPECT_FALSE(backup.is_saved());
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_EQ(bytes(first()), std::vector<std::uint8_t>(5, 0xCC));
}

TEST_F(scoped_basic_test, a_partial_backup_restores_only_its_bytes) {
  injector::scoped_basic<5> backup;
  backup.backup(first(), 2, true);
  scribble(first());
  backup.revert();
  EXPECT_EQ(bytes(first()), (std::vector<std::uint8_t>{0xE8, 0x11, 0xCC, 0xCC, 0xCC}));
}

// backup() reaches the most derived revert(), the destructor only the base's own.
class counting_backup : public injector::scoped_basic<5> {
 public:
  explicit counting_backup(int& reverts) : reverts_(reverts) {}
  void revert() override {
    ++reverts_;
    scoped_basic::revert();
  }

 private:
  int& reverts_;
};

TEST_F(scoped_basic_test, backup_reverts_through_the_most_derived_override) {
  int reverts = 0;
  {
    counting_backup backup(reverts);
    backup.backup(first(), 5, true);
    EXPECT_EQ(reverts, 1);
    backup.backup(second(), 5, true);
    EXPECT_EQ(reverts, 2);
    scribble(second());
  }
  EXPECT_EQ(reverts, 2);
  EXPECT_EQ(bytes(second())[0], 0x55);  // the base's own revert ran in the destructor
}

// The assertion ends the process before anything is copied; a handler on the abort signal
// checks, in the dying process, that the backup holds nothing and the bytes past it are as
// before.
struct guarded_backup {
  injector::scoped_basic<5> backup;
  std::uint8_t after[16];
};

guarded_backup* victim = nullptr;

extern "C" void check_nothing_written(int) {
  bool intact = !victim->backup.is_saved();
  for (const std::uint8_t byte : victim->after)
    intact = intact && byte == 0x5A;
  std::fputs(intact ? "nothing past the buffer was written\n" : "memory was written\n", stderr);
  std::fflush(stderr);
}

TEST_F(scoped_basic_test, an_oversized_backup_is_an_assertion_failure_that_writes_nothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static guarded_backup target;
        std::memset(target.after, 0x5A, sizeof target.after);
        victim = &target;
        std::signal(SIGABRT, &check_nothing_written);
        target.backup.backup(first(), 6, true);
        std::fputs("backup returned\n", stderr);
      },
      "Assertion failed: size <= bufsize, file injector/hooking, line 83\n"
      "nothing past the buffer was written");
}

}  // namespace
