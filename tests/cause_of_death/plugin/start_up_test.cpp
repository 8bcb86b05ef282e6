// Start-up, arming and teardown of the plugin against a fake game image. Unload is the entry
// point's withdrawal followed by the exit handlers, run in the run-time's order.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "events/setup_event.h"
#include "forwarders/shared_state.h"
#include "game/game_interface.h"
#include "game/release_probes.h"
#include "injector/detail/module_patches.h"
#include "injector/hooker_registry.h"
#include "injector/platform/fake_platform.h"
#include "plugin/install_death_handler.h"
#include "plugin/register_death_callback.h"
#include "support/counting_allocator.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"
#include "support/release_names.h"
#include "support/test_threads.h"

namespace {

using fake_platform::call_kind;
using setup_manager = events::setup_hooker::manager_type;

std::atomic<int> setup_calls{0};
int setup_result = 0;

void* INJECTOR_CDECL setup_callee() {
  ++setup_calls;
  return &setup_result;
}

class start_up_test : public test_support::platform_test, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  start_up_test() {
    setup_calls = 0;
    const std::uint8_t death_routine_bytes[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC};
    std::memcpy(death_routine(), death_routine_bytes, sizeof death_routine_bytes);
    original_death_routine = death_routine_bytes_now();
    image.play_release(GetParam());
  }

  void TearDown() override {
    unload();
    platform_test::TearDown();
  }

  // As the run-time unloads the library: the entry point first, then the exit handlers.
  static void unload() {
    injector::module_patches::unload(false);
    fake_platform::run_exit_handlers();
  }

  std::uint8_t* death_routine() const { return image.at(game::death_routine); }
  std::vector<std::uint8_t> death_routine_bytes_now() const { return {death_routine(), death_routine() + 5}; }
  bool death_routine_armed() const { return test_support::leads_to_live_forwarder(death_routine(), 0xE9); }
  std::size_t protection_changes_at(const void* address) const {
    std::size_t changes = 0;
    for (const auto& c : fake_platform::calls()) {
      if (c.kind == call_kind::change_protection && c.address == address) ++changes;
    }
    return changes;
  }

  test_support::fake_game_image image;
  test_support::executable_call_site game_call{image, reinterpret_cast<const void*>(&setup_callee)};
  std::vector<std::uint8_t> original_call = game_call.bytes();
  std::vector<std::uint8_t> original_death_routine;
};

class served_start_up_test : public start_up_test {};

TEST_P(served_start_up_test, start_up_hooks_the_call_and_leaves_the_death_routine_alone) {
  plugin::register_death_callback();
  EXPECT_EQ(events::setup_event().after_list.size(), 1u);
  EXPECT_TRUE(events::setup_event().before_list.empty());
  EXPECT_TRUE(test_support::leads_to_live_forwarder(game_call.site(), 0xE8));
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, the_first_return_of_the_call_arms_the_death_routine) {
  plugin::register_death_callback();
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_EQ(setup_calls, 1);
  EXPECT_TRUE(death_routine_armed());
  EXPECT_EQ(fake_platform::protection_at(death_routine()), platform::page_execute_read);
  const auto& patch = plugin::death_routine_patch();
  EXPECT_EQ(std::vector<std::uint8_t>(patch.saved_bytes(), patch.saved_bytes() + 5), original_death_routine);
}

TEST_P(served_start_up_test, once_armed_the_game_call_changes_no_protection_and_writes_nothing) {
  plugin::register_death_callback();
  game_call();
  const auto armed = death_routine_bytes_now();
  fake_platform::clear_calls();
  game_call();
  game_call();
  EXPECT_EQ(setup_calls, 3);
  EXPECT_EQ(death_routine_bytes_now(), armed);
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 0u);
  EXPECT_TRUE(fake_platform::calls().empty());
}

TEST_P(served_start_up_test, a_patch_laid_over_the_armed_routine_is_left_alone) {
  plugin::register_death_callback();
  game_call();
  const std::uint8_t someone_elses_jump[] = {0xE9, 0x10, 0x20, 0x30, 0x00};
  std::memcpy(death_routine(), someone_elses_jump, 5);
  fake_platform::clear_calls();
  game_call();
  EXPECT_EQ(death_routine_bytes_now(), std::vector<std::uint8_t>(someone_elses_jump, someone_elses_jump + 5));
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 0u);
}

TEST_P(served_start_up_test, the_routine_s_own_bytes_come_back_and_the_next_call_arms_it_again) {
  plugin::register_death_callback();
  game_call();
  const auto armed = death_routine_bytes_now();
  std::memcpy(death_routine(), original_death_routine.data(), 5);
  game_call();
  EXPECT_EQ(death_routine_bytes_now(), armed);
  const auto& patch = plugin::death_routine_patch();
  EXPECT_EQ(std::vector<std::uint8_t>(patch.saved_bytes(), patch.saved_bytes() + 5), original_death_routine);
}

TEST_P(served_start_up_test, game_threads_arming_at_once_take_one_backup_and_write_one_jump) {
  plugin::register_death_callback();
  constexpr int thread_count = 8;
  std::atomic<int> ready{0};
  std::atomic<int> wrong_results{0};
  test_support::run_in_threads(thread_count, [&](int) {
    ++ready;
    while (ready < thread_count)
      test_support::yield_now();
    for (int call = 0; call < 50; ++call) {
      if (game_call() != &setup_result) ++wrong_results;
    }
  });
  EXPECT_EQ(wrong_results, 0);
  EXPECT_EQ(setup_calls, thread_count * 50);
  EXPECT_TRUE(death_routine_armed());
  const auto& patch = plugin::death_routine_patch();
  EXPECT_EQ(std::vector<std::uint8_t>(patch.saved_bytes(), patch.saved_bytes() + 5), original_death_routine);
  // Readable code is read as it stands (the backup, the routine's first instructions copied
  // for a retired forwarder): one lift and one restore for the jump; nothing else.
  EXPECT_EQ(protection_changes_at(death_routine()), 2u);
  EXPECT_EQ(fake_platform::protection_at(death_routine()), platform::page_execute_read);
}

TEST_P(served_start_up_test, unload_puts_back_the_call_and_the_death_routine_before_any_exit_handler) {
  plugin::register_death_callback();
  game_call();
  injector::module_patches::unload(false);
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  fake_platform::clear_calls();
  fake_platform::run_exit_handlers();
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 0u);
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, at_process_termination_neither_the_entry_point_nor_the_exit_handlers_touch_anything) {
  plugin::register_death_callback();
  game_call();
  const auto hooked_call = game_call.bytes();
  const auto armed_routine = death_routine_bytes_now();
  // A holder of the code lock that no longer runs, as a thread frozen at exit leaves it.
  injector::lock_header().lock_owner.store(platform::current_thread_id() + 1000);
  fake_platform::clear_calls();
  injector::module_patches::unload(true);
  fake_platform::run_exit_handlers();
  EXPECT_EQ(fake_platform::count(call_kind::change_protection), 0u);
  EXPECT_EQ(game_call.bytes(), hooked_call);
  EXPECT_EQ(death_routine_bytes_now(), armed_routine);
  injector::lock_header().lock_owner.store(0);
}

TEST_P(served_start_up_test, without_memory_for_the_pool_the_plugin_starts_changes_nothing_and_says_why) {
  // As in a process where no copy made a pool yet.
  injector::forget_shared_state();
  platform::publish_shared_state_address(0);
  for (unsigned nth = 1; nth <= 256; ++nth)  // every one the test makes
    fake_platform::fail_page_allocation(nth);
  EXPECT_NO_THROW(plugin::register_death_callback());
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  const auto messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(injector::to_string(injector::attach_result::out_of_memory)), std::string::npos)
      << messages[0];
}

TEST_P(served_start_up_test, the_exit_handlers_alone_put_back_the_call_first_and_the_death_routine_last) {
  plugin::register_death_callback();
  game_call();
  injector::hooker_registry::release<events::setup_hooker>();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_TRUE(death_routine_armed());  // not yet: its owner goes last
  fake_platform::run_exit_handlers();
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  game_call();  // the game's call is its own again and re-arms nothing
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, unload_before_the_first_call_changes_nothing_more) {
  plugin::register_death_callback();
  unload();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, a_game_call_after_the_unload_began_arms_nothing) {
  plugin::register_death_callback();
  injector::module_patches::unload(false);
  plugin::install_death_handler();  // a game thread still inside when the unload began
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, a_whole_life_of_the_plugin_frees_everything_it_allocates) {
  const auto live = [this] {
    plugin::register_death_callback();
    game_call();
    game_call();
    unload();
    injector::module_patches::reopen();
  };
  live();  // the first life lets the test double's records grow to their size
  const std::size_t live_before = test_support::live_allocations();
  live();
  EXPECT_EQ(test_support::live_allocations(), live_before);
}

TEST_P(served_start_up_test, a_failed_exit_handler_registration_fails_start_up_and_patches_nothing) {
  fake_platform::fail_exit_handler_registration(1);  // the death routine's patch, created first
  EXPECT_THROW(plugin::register_death_callback(), std::bad_alloc);
  EXPECT_EQ(fake_platform::exit_handlers(), 0u);
  EXPECT_EQ(game_call.bytes(), original_call);
  game_call();
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  // The next start-up tries again.
  plugin::register_death_callback();
  game_call();
  EXPECT_TRUE(death_routine_armed());
}

TEST_P(served_start_up_test,
       a_start_up_whose_later_exit_handler_cannot_be_registered_patches_nothing_and_can_start_again) {
  // The setup event, the call site's shared manager and the registry's list, made in that order.
  for (unsigned nth = 2; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    fake_platform::fail_exit_handler_registration(nth);
    EXPECT_THROW(plugin::register_death_callback(), std::bad_alloc);
    EXPECT_EQ(game_call.bytes(), original_call);
    game_call();
    EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
    unload();
    injector::module_patches::reopen();
    plugin::register_death_callback();
    game_call();
    EXPECT_TRUE(death_routine_armed());
    unload();
    injector::module_patches::reopen();
    EXPECT_EQ(game_call.bytes(), original_call);
    EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  }
}

bool mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_P(served_start_up_test, a_debugger_is_told_the_release_the_hook_and_once_the_arming) {
  plugin::register_death_callback();
  auto messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(mentions(messages[0], "release " + std::to_string(GetParam()))) << messages[0];
  EXPECT_TRUE(mentions(messages[0], "hooked the game's call")) << messages[0];
  game_call();
  game_call();
  messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(mentions(messages[1], "armed")) << messages[1];
}

TEST_P(served_start_up_test, a_debugger_is_told_why_a_call_site_without_a_call_was_not_hooked) {
  const std::uint8_t no_call[] = {0x90, 0x90, 0x90, 0x90, 0x90};
  std::memcpy(game_call.site(), no_call, 5);
  plugin::register_death_callback();
  const auto messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(mentions(messages[0], "could not hook")) << messages[0];
  EXPECT_TRUE(mentions(messages[0], injector::to_string(injector::attach_result::not_a_relative_call))) << messages[0];
  EXPECT_TRUE(mentions(messages[0], "changed nothing")) << messages[0];
  EXPECT_EQ(game_call.bytes(), std::vector<std::uint8_t>(no_call, no_call + 5));
}

INSTANTIATE_TEST_SUITE_P(releases, served_start_up_test, ::testing::Values(1001, 1002),
                         [](const auto& info) { return test_support::release_name(info.param); });

class unserved_start_up_test : public start_up_test {};

TEST_P(unserved_start_up_test, nothing_of_the_game_is_ever_changed) {
  plugin::register_death_callback();
  EXPECT_EQ(game::game_version(), GetParam());
  EXPECT_EQ(events::setup_event().after_list.size(), 1u);
  game_call();
  EXPECT_EQ(setup_calls, 1);
  unload();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  // Identification read the probes; nothing else ever lifted a protection.
  std::set<const void*> probes;
  for (const auto& probe : game::release_probes)
    probes.insert(image.at(probe.address));
  for (const auto& call : fake_platform::calls()) {
    if (call.kind == call_kind::change_protection) {
      EXPECT_EQ(probes.count(call.address), 1u) << call.address;
    }
  }
}

TEST_P(unserved_start_up_test, a_debugger_is_told_that_no_release_is_served_and_nothing_changed) {
  plugin::register_death_callback();
  const auto messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(mentions(messages[0], "serves no release here")) << messages[0];
  EXPECT_TRUE(mentions(messages[0], "changed nothing")) << messages[0];
  if (GetParam() != 0) {
    EXPECT_TRUE(mentions(messages[0], "found release " + std::to_string(GetParam()))) << messages[0];
  }
}

INSTANTIATE_TEST_SUITE_P(releases, unserved_start_up_test, ::testing::Values(0, 1011, 1101, 1111, 3200, 3210),
                         [](const auto& info) { return test_support::release_name(info.param); });

}  // namespace

namespace {

// A process that has just loaded the plugin's library, on release 1001, whose death routine
// begins with the given bytes; torn down as the run-time unloads the library.
class death_routine_fixture : public test_support::platform_test {
 protected:
  explicit death_routine_fixture(const std::vector<std::uint8_t>& routine_start) {
    std::memcpy(death_routine(), routine_start.data(), routine_start.size());
    image.play_release(1001);
  }
  void TearDown() override {
    injector::module_patches::unload(false);
    fake_platform::run_exit_handlers();
    platform_test::TearDown();
  }
  std::uint8_t* death_routine() const { return image.at(game::death_routine); }

  test_support::fake_game_image image;
  test_support::executable_call_site game_call{image, reinterpret_cast<const void*>(&setup_callee)};
};

// Arming with each protection change of the first game call refused in turn: the death routine
// is armed whole or keeps its bytes, its protection is as it was, and the game's call returns
// its result either way.
class arming_refusal_test : public death_routine_fixture, public ::testing::WithParamInterface<unsigned> {
 protected:
  arming_refusal_test() : death_routine_fixture({0x55, 0x8B, 0xEC, 0x83, 0xEC}) {}
  std::vector<std::uint8_t> death_routine_bytes_now() const { return {death_routine(), death_routine() + 5}; }
};

TEST_P(arming_refusal_test, the_routine_is_armed_whole_or_keeps_its_bytes) {
  plugin::register_death_callback();
  const auto routine_before = death_routine_bytes_now();
  const std::uint32_t protection_before = fake_platform::protection_at(death_routine());
  fake_platform::fail_protection_change(GetParam());
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_EQ(fake_platform::protection_at(death_routine()), protection_before);
  if (!test_support::leads_to_live_forwarder(death_routine(), 0xE9)) {
    EXPECT_EQ(death_routine_bytes_now(), routine_before);
  }
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_TRUE(test_support::leads_to_live_forwarder(death_routine(), 0xE9)) << "armed by the next call";
}

// The threads could not be held to write the routine's entry (each attempt of the first call
// refused): the routine keeps its bytes, and the next call arms it.
class arming_hold_test : public death_routine_fixture {
 protected:
  arming_hold_test() : death_routine_fixture({0x55, 0x8B, 0xEC, 0x83, 0xEC}) {}
  std::vector<std::uint8_t> death_routine_bytes_now() const { return {death_routine(), death_routine() + 5}; }
};

TEST_F(arming_hold_test, a_hold_refused_while_arming_is_tried_again_by_the_next_call) {
  plugin::register_death_callback();
  const auto routine_before = death_routine_bytes_now();
  fake_platform::fail_every_thread_holding();
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_EQ(death_routine_bytes_now(), routine_before);
  EXPECT_FALSE(test_support::leads_to_live_forwarder(death_routine(), 0xE9));
  fake_platform::reset_thread_holding();
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_TRUE(test_support::leads_to_live_forwarder(death_routine(), 0xE9));
}

// A thread that can never be held: the first failures are tried again by the next call, then
// ever fewer calls try, so that the game does not pay a try on each one; once the threads can
// be held again, a later call arms the routine.
TEST_F(arming_hold_test, arming_that_keeps_failing_is_tried_by_ever_fewer_calls_and_arms_once_it_can) {
  plugin::register_death_callback();
  fake_platform::fail_every_thread_holding();
  fake_platform::clear_calls();
  for (int call = 0; call < 100; ++call)
    ASSERT_EQ(game_call(), &setup_result);
  const std::size_t tries = fake_platform::count(fake_platform::call_kind::hold_threads);
  EXPECT_GE(tries, 5u) << "the first failures are tried again at once";
  EXPECT_LE(tries, 12u) << "a try on most calls";
  fake_platform::reset_thread_holding();
  int calls = 0;
  while (!test_support::leads_to_live_forwarder(death_routine(), 0xE9) && calls < 200) {
    ASSERT_EQ(game_call(), &setup_result);
    ++calls;
  }
  EXPECT_TRUE(test_support::leads_to_live_forwarder(death_routine(), 0xE9));
  EXPECT_LE(calls, 65) << "no more calls passed by than twice the last wait";
}

INSTANTIATE_TEST_SUITE_P(refused_changes, arming_refusal_test, ::testing::Range(1u, 9u),
                         [](const auto& info) { return "change_" + std::to_string(info.param); });

// A death routine that begins with several instructions: mov edi, edi; nop; inc dword [x]. A
// thread that stands at one of them after the first when the jump goes in is moved to the same
// instruction of the forwarder's copy; threads anywhere else stay where they are.
constexpr std::uint8_t routine_start[] = {0x8B, 0xFF, 0x90, 0xFF, 0x05, 0x00, 0x10, 0xA0, 0x00, 0xC3};

class routine_with_inner_instructions_test : public death_routine_fixture {
 protected:
  routine_with_inner_instructions_test()
      : death_routine_fixture({std::begin(routine_start), std::end(routine_start)}) {}
  std::uint32_t at_routine(std::uint32_t offset) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(death_routine())) + offset;
  }
};

TEST_F(routine_with_inner_instructions_test, threads_at_a_replaced_instruction_go_on_in_the_copy) {
  plugin::register_death_callback();
  const std::uint32_t elsewhere = at_routine(0x100);
  fake_platform::set_other_threads({at_routine(2), at_routine(3), at_routine(0), at_routine(9), elsewhere});
  game_call();
  ASSERT_TRUE(test_support::leads_to_live_forwarder(death_routine(), 0xE9));
  const std::vector<std::uint32_t> moved = fake_platform::other_threads();
  ASSERT_EQ(moved.size(), 5u);
  const auto* const forwarder = test_support::branch_destination(death_routine());
  const auto in_forwarder = [&](std::uint32_t address) {
    return address - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(forwarder)) <
           injector::forwarder_code_size;
  };
  const auto code_at = [](std::uint32_t address) {
    return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
  };
  // The nop and the inc, each to the same instruction in the copy.
  ASSERT_TRUE(in_forwarder(moved[0]));
  EXPECT_EQ(code_at(moved[0])[0], 0x90);
  ASSERT_TRUE(in_forwarder(moved[1]));
  EXPECT_EQ(std::memcmp(code_at(moved[1]), routine_start + 3, 6), 0);
  // The routine's first instruction (the jump's own start), the instruction after the copied
  // ones, and anywhere else: left alone.
  EXPECT_EQ(moved[2], at_routine(0));
  EXPECT_EQ(moved[3], at_routine(9));
  EXPECT_EQ(moved[4], elsewhere);
}

// One thread is moved into the copy, then the move of another is refused: the routine keeps its
// bytes, and the slot of the first, which it now runs in, is not handed to the next forwarder.
TEST_F(routine_with_inner_instructions_test, a_thread_moved_before_a_refused_move_keeps_its_slot) {
  plugin::register_death_callback();
  fake_platform::set_other_threads({at_routine(2), at_routine(3)});
  fake_platform::refuse_a_move_after(1);
  game_call();
  EXPECT_EQ(std::memcmp(death_routine(), routine_start, sizeof routine_start), 0);
  const std::vector<std::uint32_t> first = fake_platform::other_threads();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_NE(first[0], at_routine(2)) << "not moved";
  EXPECT_EQ(first[1], at_routine(3));
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(first[0]))[0], 0x90);
  game_call();
  ASSERT_TRUE(test_support::leads_to_live_forwarder(death_routine(), 0xE9));
  const auto* const forwarder = test_support::branch_destination(death_routine());
  const std::uint32_t entry = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(forwarder));
  EXPECT_GE(first[0] - entry, injector::forwarder_code_size) << "the moved thread's slot was taken again";
  const std::vector<std::uint32_t> second = fake_platform::other_threads();
  EXPECT_EQ(second[0], first[0]);
  EXPECT_LT(second[1] - entry, injector::forwarder_code_size);
}

TEST_F(routine_with_inner_instructions_test, a_routine_whose_threads_cannot_be_held_keeps_its_bytes) {
  plugin::register_death_callback();
  fake_platform::fail_thread_holding();
  game_call();
  EXPECT_EQ(std::memcmp(death_routine(), routine_start, sizeof routine_start), 0);
  EXPECT_EQ(fake_platform::protection_at(death_routine()), platform::page_execute_read);
}

}  // namespace
