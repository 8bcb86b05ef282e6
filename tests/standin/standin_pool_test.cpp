// The value through which copies of the framework find their shared pool, spoofed before the
// plugin loads: whatever it holds, the plugin faults nowhere, works, and gives every byte back;
// a value that leads to no pool is not trusted, and a pool of another layout version lends its
// lock and takes a pool of this layout into its chain.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "standin/older_layout_copy.h"
#include "standin/published_pool.h"
#include "standin/standin_game.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;
using test_support::host_game;

std::string variable_name() {
  return standin::pool_variable_name();
}

void publish(const std::string& value) {
  SetEnvironmentVariableA(variable_name().c_str(), value.c_str());
}

std::string hex(const void* address) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

injector::chunk_header* published_pool() {
  char value[16] = {};
  if (GetEnvironmentVariableA(variable_name().c_str(), value, sizeof value) == 0) return nullptr;
  return reinterpret_cast<injector::chunk_header*>(std::strtoul(value, nullptr, 16));
}

// A page holding what looks like a pool's header, left with this protection.
void* page_with_a_header(DWORD protection, std::uint32_t magic = injector::shared_state_magic,
                         std::uint32_t version = injector::shared_state_layout_version) {
  void* const page = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  auto* const header = static_cast<injector::chunk_header*>(page);
  header->magic = magic;
  header->layout_version = version;
  DWORD previous = 0;
  VirtualProtect(page, 0x1000, protection, &previous);
  return page;
}

struct spoof_case {
  const char* name;
  std::function<std::string()> value;
};

class spoofed_pool_test : public ::testing::TestWithParam<spoof_case> {
 protected:
  spoofed_pool_test() { publish(GetParam().value()); }
  ~spoofed_pool_test() override { SetEnvironmentVariableA(variable_name().c_str(), nullptr); }

  host_game host;
  standin_game game{1001};
};

TEST_P(spoofed_pool_test, the_plugin_trusts_no_such_value_works_and_gives_every_byte_back) {
  const standin_game::image_state before = game.state();  // the spoof's own bytes included
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = 53;
    ASSERT_TRUE(game.die());
    EXPECT_EQ(host_game::handled_flag(0), 1);
    const injector::chunk_header* const pool = published_pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->magic, injector::shared_state_magic);  // it published a pool of its own
  }
  EXPECT_EQ(game.changes_since(before), "");
}

INSTANTIATE_TEST_SUITE_P(
    values, spoofed_pool_test,
    ::testing::Values(
        spoof_case{"text_that_is_no_number", [] { return std::string("not a pool"); }},
        spoof_case{"zero", [] { return std::string("0"); }},
        spoof_case{"unmapped_memory",
                   [] {
                     void* const gone = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
                     VirtualFree(gone, 0, MEM_RELEASE);
                     return hex(gone);
                   }},
        spoof_case{"reserved_memory", [] { return hex(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_READWRITE)); }},
        spoof_case{"a_no_access_page_with_a_header", [] { return hex(page_with_a_header(PAGE_NOACCESS)); }},
        spoof_case{"a_read_only_page_with_a_genuine_header", [] { return hex(page_with_a_header(PAGE_READONLY)); }},
        spoof_case{"a_guard_page_with_a_header", [] { return hex(page_with_a_header(PAGE_READWRITE | PAGE_GUARD)); }},
        spoof_case{"a_page_with_another_magic", [] { return hex(page_with_a_header(PAGE_READWRITE, 0x12345678)); }},
        spoof_case{"the_middle_of_an_allocation",
                   [] { return hex(static_cast<std::uint8_t*>(page_with_a_header(PAGE_READWRITE)) + 0x1000); }},
        spoof_case{"the_game_s_own_memory_with_a_genuine_header",
                   [] {
                     auto* const header =
                         reinterpret_cast<injector::chunk_header*>(test_support::game_pointer(0xA50000));
                     header->magic = injector::shared_state_magic;
                     header->layout_version = injector::shared_state_layout_version;
                     return hex(header);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

DWORD WINAPI end_at_once(void*) {
  return 0;
}

TEST(other_layout_test, a_pool_of_another_layout_lends_its_lock_and_chains_a_pool_of_this_layout) {
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  auto* const other =
      static_cast<injector::chunk_header*>(page_with_a_header(PAGE_READWRITE, injector::shared_state_magic, 99));
  // Its lock left by a thread that ended: this copy orders its changes through that lock, so it
  // takes it over, and gives it back.
  HANDLE ended = CreateThread(nullptr, 0, end_at_once, nullptr, 0, nullptr);
  WaitForSingleObject(ended, INFINITE);
  other->lock_owner.store(GetThreadId(ended));
  other->lock_depth = 1;
  publish(hex(other));
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    EXPECT_EQ(other->lock_owner.load(), 0u);
    const injector::forwarder_chunk* const own = other->other_layout.load();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->header.magic, injector::shared_state_magic);
    EXPECT_EQ(own->header.layout_version, injector::shared_state_layout_version);
    EXPECT_EQ(published_pool(), other);  // the first pool stays the published one
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    ASSERT_TRUE(plugin.reached_from(game.at(game::death_routine)));
  }
  EXPECT_EQ(game.changes_since(before), "");
  CloseHandle(ended);
  SetEnvironmentVariableA(variable_name().c_str(), nullptr);
}

// The published address overwritten between two copies' loads: the second copy makes a pool of
// its own, and its patches lie over the first copy's, whose forwarders it did not find through
// the address. In either unload order, every byte of the game is its own again.
class overwritten_address_test : public ::testing::TestWithParam<bool> {};

TEST_P(overwritten_address_test, two_copies_with_pools_of_their_own_give_every_byte_back_in_either_order) {
  const bool first_loaded_goes_first = GetParam();
  host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
  {
    auto first = std::make_unique<plugin_library>("cause_of_death.dll");
    ASSERT_TRUE(first->loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    const injector::chunk_header* const first_pool = published_pool();
    publish("0");
    auto second = std::make_unique<plugin_library>("cause_of_death_copy.dll");
    ASSERT_TRUE(second->loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    ASSERT_NE(published_pool(), first_pool) << "the second copy found the first pool";
    ASSERT_TRUE(second->reached_from(game.at(game::setup_call_site)));
    ASSERT_TRUE(second->reached_from(game.at(game::death_routine)));
    if (first_loaded_goes_first) first.reset();
    second.reset();
  }
  EXPECT_EQ(game.changes_since(before), "");
  SetEnvironmentVariableA(variable_name().c_str(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(orders, overwritten_address_test, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "first_loaded_unloaded_first" : "last_loaded_unloaded_first");
});

// A copy of an older pool layout patched the call site and the death routine too, under this
// copy or over it. Where this copy puts back bytes that lead to the older copy's retired
// forwarder, it writes what that forwarder recorded, so every byte goes back. An older copy's
// own unload knows only its layout: over a copy that went first, it writes back its own
// backup, which leads to that copy's retired forwarder; that passes every call on.
struct older_copy_case {
  const char* name;
  std::uint32_t layout;
  bool older_loaded_first;
  bool older_unloaded_first;
};

class older_layout_test : public ::testing::TestWithParam<older_copy_case> {
 protected:
  ~older_layout_test() override { SetEnvironmentVariableA(variable_name().c_str(), nullptr); }

  void load_older() {
    older = std::make_unique<standin::older_layout_copy>(GetParam().layout);
    older->patch(game.at(game::setup_call_site));
    older->patch(game.at(game::death_routine));
  }
  void load_today() {
    today = std::make_unique<plugin_library>();
    ASSERT_TRUE(today->loaded());
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());  // arms
  }
  void expect_a_death_shows_its_message() {
    host_game::handled_flag(0) = 0;
    host_game::cause_code() = 53;
    ASSERT_TRUE(game.die());
    EXPECT_EQ(host_game::handled_flag(0), 1);
  }
  void expect_the_game_s_own_calls() {
    const int setup_runs = standin_game::setup_callee_runs();
    const int own_runs = standin_game::own_death_routine_runs();
    EXPECT_EQ(game.run_setup_call(), standin_game::setup_callee_result());
    EXPECT_EQ(standin_game::setup_callee_runs(), setup_runs + 1);
    ASSERT_TRUE(game.die());
    EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
  }

  host_game host;
  standin_game game{1001};
  std::unique_ptr<standin::older_layout_copy> older;
  std::unique_ptr<plugin_library> today;
};

TEST_P(older_layout_test, deaths_show_their_message_and_the_unloads_give_the_game_its_bytes) {
  const older_copy_case& order = GetParam();
  const standin_game::image_state before = game.state();
  if (order.older_loaded_first) {
    load_older();
    ASSERT_NO_FATAL_FAILURE(load_today());
    ASSERT_EQ(published_pool(), &older->pool()->header);
  } else {
    ASSERT_NO_FATAL_FAILURE(load_today());
    load_older();
  }
  ASSERT_NO_FATAL_FAILURE(expect_a_death_shows_its_message());
  if (order.older_unloaded_first) {
    older->unload();
    ASSERT_NO_FATAL_FAILURE(expect_a_death_shows_its_message());
    today.reset();
  } else {
    today.reset();
    older->unload();
  }
  // The bytes are the game's once both have gone, before any call runs what they lead to.
  if (order.older_loaded_first || order.older_unloaded_first) {
    EXPECT_EQ(game.changes_since(before), "");
  } else {
    EXPECT_TRUE(standin::outside_every_module(standin::branch_destination(game.at(game::setup_call_site))));
    EXPECT_TRUE(standin::outside_every_module(standin::branch_destination(game.at(game::death_routine))));
  }
  expect_the_game_s_own_calls();
}

INSTANTIATE_TEST_SUITE_P(copies, older_layout_test,
                         ::testing::Values(older_copy_case{"layout_2_under_this_copy_unloaded_first", 2, true, true},
                                           older_copy_case{"layout_2_under_this_copy_unloaded_last", 2, true, false},
                                           older_copy_case{"layout_2_over_this_copy_unloaded_first", 2, false, true},
                                           older_copy_case{"layout_2_over_this_copy_unloaded_last", 2, false, false},
                                           older_copy_case{"layout_1_under_this_copy_unloaded_first", 1, true, true},
                                           older_copy_case{"layout_1_under_this_copy_unloaded_last", 1, true, false},
                                           older_copy_case{"layout_3_under_this_copy_unloaded_first", 3, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
