#include "patching/branch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "injector/detail/code_access.h"
#include "injector/platform/fake_platform.h"
#include "platform/platform.h"
#include "support/executable_memory.h"
#include "support/platform_test.h"

namespace {

using fake_platform::call_kind;

class branch_test : public test_support::platform_test {
 protected:
  void SetUp() override {
    fake_platform::map(memory.data(), 2 * fake_platform::page_size, platform::page_execute_read);
  }
  test_support::executable_memory memory{3 * fake_platform::page_size};
  std::uint8_t* site() const { return memory.data() + 0x1800; }
  // The third page is not known to the fake platform: reads there are not lifted.
  std::uint8_t* cell() const { return memory.data() + 2 * fake_platform::page_size + 0x40; }

  void put(std::vector<std::uint8_t> bytes) const { std::memcpy(site(), bytes.data(), bytes.size()); }
  void put_u32(std::uint8_t* at, std::uint32_t value) const { std::memcpy(at, &value, 4); }
};

TEST_F(branch_test, a_call_whose_displacement_cannot_be_read_leads_nowhere) {
  // The opcode ends a readable page; the next page can neither be read nor lifted.
  std::uint8_t* const last_byte = memory.data() + fake_platform::page_size - 1;
  *last_byte = 0xE8;
  std::memset(last_byte + 1, 0, 4);
  fake_platform::map(memory.data() + fake_platform::page_size, fake_platform::page_size, platform::page_noaccess);
  fake_platform::fail_protection_change(3);  // the displacement's lift, after the opcode's lift and restore
  EXPECT_EQ(injector::read_branch_target(last_byte), nullptr);
}

// Displacements relative to the site; 'none' where no branch is recognised.
struct decode_case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool recognised;
  std::int64_t destination_from_site;
};

class decode_test : public branch_test, public ::testing::WithParamInterface<decode_case> {};

TEST_P(decode_test, finds_the_destination_of_relative_branches) {
  put(GetParam().bytes);
  std::uint8_t* const found = injector::read_branch_target(site());
  if (!GetParam().recognised) {
    EXPECT_EQ(found, nullptr);
  } else {
    EXPECT_EQ(found, injector::offset_address(site(), static_cast<std::uint32_t>(GetParam().destination_from_site)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    opcodes, decode_test,
    ::testing::Values(decode_case{"call_zero", {0xE8, 0, 0, 0, 0}, true, 5},
                      decode_case{"jump_onto_itself", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, true, 0},
                      decode_case{"call_forward", {0xE8, 0x00, 0x01, 0x00, 0x00}, true, 5 + 0x100},
                      decode_case{"call_backward", {0xE8, 0x00, 0xF0, 0xFF, 0xFF}, true, 5 - 0x1000},
                      decode_case{"jump_backward", {0xE9, 0x00, 0x00, 0x00, 0x80}, true, 5 - 0x80000000LL},
                      decode_case{"call_register", {0xFF, 0xD0}, false, 0},
                      decode_case{"push_memory", {0xFF, 0x35, 0, 0, 0, 0}, false, 0},
                      decode_case{"short_jump", {0xEB, 0x05}, false, 0},
                      decode_case{"below_call", {0xE7, 0, 0, 0, 0}, false, 0},
                      decode_case{"far_jump", {0xEA, 0, 0, 0, 0}, false, 0},
                      decode_case{"nop", {0x90, 0, 0, 0, 0}, false, 0},
                      decode_case{"last_before_ff", {0xFE, 0x15, 0, 0, 0}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A pointer cell is anyone's memory: it is followed only where it can be read as it stands.
struct cell_case {
  const char* name;
  std::uint8_t modrm;
  std::uint32_t cell_protection;  // 0: not committed
  bool followed;
};

class cell_test : public branch_test, public ::testing::WithParamInterface<cell_case> {};

TEST_P(cell_test, follows_a_readable_pointer_cell_without_lifting_it) {
  put({0xFF, GetParam().modrm});
  put_u32(site() + 2, injector::address_value(cell()));
  put_u32(cell(), 0x12345678);
  if (GetParam().cell_protection != 0) fake_platform::map(cell(), 4, GetParam().cell_protection);
  EXPECT_EQ(injector::read_branch_target(site()),
            GetParam().followed ? reinterpret_cast<std::uint8_t*>(0x12345678) : nullptr);
  // 1 byte at the site, 1 at site + 1, 4 at site + 2; each lifted and restored; nothing at the cell.
  std::vector<std::pair<const void*, std::uint32_t>> lifted;
  for (const auto& c : fake_platform::calls()) {
    if (c.kind == call_kind::change_protection && c.protection == platform::page_execute_readwrite) {
      lifted.emplace_back(c.address, c.size);
    }
  }
  EXPECT_EQ(lifted,
            (std::vector<std::pair<const void*, std::uint32_t>>{{site(), 1}, {site() + 1, 1}, {site() + 2, 4}}));
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 6u);
  EXPECT_EQ(fake_platform::protection_at(cell()), GetParam().cell_protection);
}

INSTANTIATE_TEST_SUITE_P(
    cells, cell_test,
    ::testing::Values(cell_case{"call_through_a_writable_cell", 0x15, platform::page_readwrite, true},
                      cell_case{"jump_through_a_read_only_cell", 0x25, platform::page_readonly, true},
                      cell_case{"call_through_a_cell_in_code", 0x15, platform::page_execute_read, true},
                      cell_case{"call_through_an_uncommitted_cell", 0x15, 0, false},
                      cell_case{"jump_through_an_uncommitted_cell", 0x25, 0, false},
                      cell_case{"call_through_a_no_access_cell", 0x15, platform::page_noaccess, false},
                      cell_case{"jump_through_a_guarded_cell", 0x25, platform::page_readwrite | platform::page_guard,
                                false},
                      cell_case{"call_through_an_execute_only_cell", 0x15, platform::page_execute, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(branch_test, a_relative_branch_reads_its_opcode_then_its_displacement) {
  put({0xE8, 0, 0, 0, 0});
  injector::read_branch_target(site());
  const auto& calls = fake_platform::calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].address, site());
  EXPECT_EQ(calls[0].size, 1u);
  EXPECT_EQ(calls[2].address, site() + 1);
  EXPECT_EQ(calls[2].size, 4u);
}

}  // namespace
