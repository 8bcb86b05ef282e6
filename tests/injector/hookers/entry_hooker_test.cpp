// Hooks on a routine's entry: every caller of the routine runs the chain, the innermost call runs
// the routine as it was (its first instructions from a copy, then the rest), and the last hook
// to go gives the routine its bytes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game_image.h"
#include "injector/attach_result.h"
#include "injector/detail/module_patches.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/platform/fake_platform.h"
#include "injector/toolchain.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"

namespace {

using injector::attach_result;

constexpr std::uint32_t routine_address = 0x5F0100;
constexpr std::uint32_t caller_address = 0x5F0200;         // a routine of the game that calls it
constexpr std::uint32_t other_routine_address = 0x5F0300;  // another routine of the game

using routine_hooker = injector::entry_hooker<routine_address, int(int), game::image_address>;
using other_routine_hooker = injector::entry_hooker<other_routine_address, int(int), game::image_address>;
using routine_pointer = int(INJECTOR_CDECL*)(int);

std::vector<std::string> trace;

// The game's routine: twice its argument. mov eax, [esp+4]; add eax, eax; ret
const std::vector<std::uint8_t> doubling = {0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC3};

// A relative branch (E8 or E9) standing at `at` to `to`.
std::vector<std::uint8_t> branch(std::uint8_t opcode, const std::uint8_t* at, const void* to) {
  const std::uint32_t displacement = injector::address_value(to) - (injector::address_value(at) + 5);
  std::vector<std::uint8_t> bytes(5, opcode);
  std::memcpy(bytes.data() + 1, &displacement, 4);
  return bytes;
}

int INJECTOR_CDECL other_module_s_routine(int value) {
  trace.push_back("other module");
  return value + 1000;
}

class entry_hooker_test : public test_support::platform_test {
 protected:
  entry_hooker_test() {
    trace.clear();
    std::memcpy(image.at(routine_address), doubling.data(), doubling.size());
  }

  void TearDown() override {
    injector::hooker_registry::release<routine_hooker>();
    routine_hooker::manager_type::release_shared_instance();
    other_routine_hooker::manager_type::release_shared_instance();
    platform_test::TearDown();
  }

  std::uint8_t* routine() const { return image.at(routine_address); }
  std::vector<std::uint8_t> entry_bytes() const { return {routine(), routine() + 5}; }
  // The game calling the routine directly, and through a call instruction of its own.
  int call_routine(int value) const { return reinterpret_cast<routine_pointer>(routine())(value); }

  static routine_hooker::hook_function adding(std::string name, int added) {
    return [name, added](routine_hooker::inner_call inner, int value) {
      trace.push_back(name);
      return inner(value) + added;
    };
  }

  // Another routine of the game, whose entry a later patch may take a freed slot for: three
  // times its argument (mov eax, [esp+4]; lea eax, [eax+eax*2]; ret).
  void lay_out_the_other_routine() const {
    const std::uint8_t tripling[] = {0x8B, 0x44, 0x24, 0x04, 0x8D, 0x04, 0x40, 0xC3};
    std::memcpy(image.at(other_routine_address), tripling, sizeof tripling);
  }
  static attach_result hook_the_other_routine(other_routine_hooker& other) {
    return other.attach([](other_routine_hooker::inner_call next, int v) { return next(v); });
  }

  test_support::fake_game_image image;
};

TEST_F(entry_hooker_test, every_caller_runs_the_hook_and_the_inner_call_runs_the_routine) {
  const std::vector<std::uint8_t> before = entry_bytes();
  routine_hooker hooker;
  ASSERT_EQ(hooker.attach(adding("A", 1)), attach_result::patched);
  EXPECT_NE(entry_bytes(), before);
  EXPECT_TRUE(test_support::leads_to_live_forwarder(routine(), 0xE9));
  EXPECT_EQ(call_routine(20), 41);
  EXPECT_EQ(call_routine(-3), -5);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "A"}));
  hooker.revert();
  EXPECT_EQ(entry_bytes(), before);
  trace.clear();
  EXPECT_EQ(call_routine(20), 40);
  EXPECT_TRUE(trace.empty());
}

TEST_F(entry_hooker_test, hooks_chain_in_attach_order_and_the_last_to_go_puts_the_bytes_back) {
  const std::vector<std::uint8_t> before = entry_bytes();
  routine_hooker inner;
  routine_hooker outer;
  ASSERT_EQ(inner.attach(adding("inner", 1)), attach_result::patched);
  ASSERT_EQ(outer.attach(adding("outer", 100)), attach_result::patched);
  EXPECT_EQ(call_routine(5), 111);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  inner.revert();
  trace.clear();
  EXPECT_EQ(call_routine(5), 110);
  EXPECT_EQ(trace, std::vector<std::string>{"outer"});
  outer.revert();
  EXPECT_EQ(entry_bytes(), before);
}

TEST_F(entry_hooker_test, a_call_instruction_of_the_game_reaches_the_hook_too) {
  // sub esp, 8; push 21; call routine; add esp, 12; ret: the stack as aligned as at any call
  std::uint8_t* const caller = image.at(caller_address);
  const std::uint8_t before_call[] = {0x83, 0xEC, 0x08, 0x6A, 0x15};
  const std::uint8_t after_call[] = {0x83, 0xC4, 0x0C, 0xC3};
  std::memcpy(caller, before_call, sizeof before_call);
  const std::vector<std::uint8_t> call = branch(0xE8, caller + sizeof before_call, routine());
  std::memcpy(caller + sizeof before_call, call.data(), call.size());
  std::memcpy(caller + sizeof before_call + call.size(), after_call, sizeof after_call);
  const auto game_routine = reinterpret_cast<int(INJECTOR_CDECL*)()>(caller);

  routine_hooker hooker;
  ASSERT_EQ(hooker.attach(adding("A", 1)), attach_result::patched);
  EXPECT_EQ(game_routine(), 43);
  EXPECT_EQ(trace, std::vector<std::string>{"A"});
  hooker.revert();
  EXPECT_EQ(game_routine(), 42);
}

TEST_F(entry_hooker_test, an_entry_that_holds_another_module_s_jump_is_chained_onto_and_given_back) {
  const std::vector<std::uint8_t> jump =
      branch(0xE9, routine(), reinterpret_cast<const void*>(&other_module_s_routine));
  std::memcpy(routine(), jump.data(), jump.size());
  routine_hooker hooker;
  ASSERT_EQ(hooker.attach(adding("A", 1)), attach_result::patched);
  EXPECT_EQ(call_routine(7), 1008);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "other module"}));
  injector::module_patches::unload(false);
  EXPECT_EQ(entry_bytes(), jump);
}

struct refused_entry {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

class refused_entry_test : public entry_hooker_test, public ::testing::WithParamInterface<refused_entry> {};

TEST_P(refused_entry_test, is_left_as_it_is_and_told_its_instructions_cannot_move) {
  std::memcpy(routine(), GetParam().bytes.data(), GetParam().bytes.size());
  const std::vector<std::uint8_t> before = entry_bytes();
  routine_hooker hooker;
  EXPECT_EQ(hooker.attach(adding("A", 1)), attach_result::entry_not_movable);
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_EQ(entry_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    entries, refused_entry_test,
    ::testing::Values(refused_entry{"a_routine_shorter_than_the_jump", {0xC3, 0x90, 0x90, 0x90, 0x90}},
                      refused_entry{"a_loop_among_the_first_instructions", {0x49, 0xE2, 0xFD, 0x90, 0x90, 0xC3}},
                      refused_entry{"a_branch_back_into_the_replaced_bytes", {0x90, 0x90, 0x90, 0xEB, 0xFC, 0xC3}},
                      refused_entry{"an_instruction_that_is_none", {0x8D, 0xC0, 0x90, 0x90, 0x90, 0xC3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(entry_hooker_test, an_entry_in_memory_that_is_not_there_cannot_be_read) {
  fake_platform::unmap(routine(), 5);
  routine_hooker hooker;
  EXPECT_EQ(hooker.attach(adding("A", 1)), attach_result::site_unreadable);
  EXPECT_FALSE(hooker.is_attached());
}

class entry_kernel_failure_test : public entry_hooker_test, public ::testing::WithParamInterface<unsigned> {};

TEST_P(entry_kernel_failure_test, an_attach_whose_nth_protection_change_is_refused_hooks_fully_or_not_at_all) {
  const std::vector<std::uint8_t> before = entry_bytes();
  fake_platform::fail_protection_change(GetParam());
  routine_hooker hooker;
  const attach_result result = hooker.attach(adding("A", 1));
  if (result == attach_result::patched) {
    EXPECT_EQ(call_routine(4), 9);
  } else {
    EXPECT_EQ(result, attach_result::protection_refused) << injector::to_string(result);
    EXPECT_EQ(entry_bytes(), before);
    EXPECT_EQ(call_routine(4), 8);
  }
  injector::module_patches::unload(false);
  EXPECT_EQ(entry_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(refused_changes, entry_kernel_failure_test, ::testing::Range(1u, 9u),
                         [](const auto& info) { return "change_" + std::to_string(info.param); });

TEST_F(entry_hooker_test, an_attach_whose_hold_of_the_other_threads_fails_leaves_the_routine_as_it_was) {
  const std::vector<std::uint8_t> before = entry_bytes();
  fake_platform::set_other_threads({0x1000});
  fake_platform::fail_thread_holding();
  routine_hooker hooker;
  EXPECT_EQ(hooker.attach(adding("A", 1)), attach_result::protection_refused);
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_EQ(entry_bytes(), before);
  EXPECT_EQ(call_routine(4), 8);
  // And the next attach, with the threads held, hooks it.
  EXPECT_EQ(hooker.attach(adding("A", 1)), attach_result::patched);
  EXPECT_EQ(call_routine(4), 9);
}

TEST_F(entry_hooker_test, a_thread_standing_at_a_replaced_instruction_is_moved_to_the_same_instruction_of_the_copy) {
  // A thread stopped at the routine's second instruction (add eax, eax, at offset 4).
  const std::uint32_t second_instruction = injector::address_value(routine() + 4);
  fake_platform::set_other_threads({second_instruction});
  routine_hooker hooker;
  ASSERT_EQ(hooker.attach(adding("A", 1)), attach_result::patched);
  const std::uint32_t moved_to = fake_platform::other_threads().at(0);
  EXPECT_NE(moved_to, second_instruction);
  // Where it now stands is the same instruction, in the copy that the inner call runs.
  const std::uint8_t* const copy = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(moved_to));
  EXPECT_EQ(std::vector<std::uint8_t>(copy, copy + 2), (std::vector<std::uint8_t>{0x01, 0xC0}));
}

// A thread inside a hook when the last hook is detached and the next attach is refused: its
// inner call still runs the routine, not whatever a later patch writes where that attach's copy
// of the routine's first instructions stood.
TEST_F(entry_hooker_test, a_hook_running_through_a_detach_and_a_refused_attach_still_runs_the_routine) {
  lay_out_the_other_routine();
  const std::vector<std::uint8_t> before = entry_bytes();
  routine_hooker hooker;
  routine_hooker later;
  other_routine_hooker other;
  attach_result refused = attach_result::patched;
  attach_result other_result = attach_result::protection_refused;
  ASSERT_EQ(hooker.attach([&](routine_hooker::inner_call inner, int value) {
    // Another thread's doing, while this game call is inside the hook.
    hooker.revert();
    fake_platform::set_other_threads({0x1000});
    fake_platform::fail_thread_holding();
    refused = later.attach(adding("later", 1));
    other_result = hook_the_other_routine(other);
    return inner(value);
  }),
            attach_result::patched);
  EXPECT_EQ(call_routine(7), 14);
  EXPECT_EQ(refused, attach_result::protection_refused);
  EXPECT_EQ(other_result, attach_result::patched);
  EXPECT_EQ(entry_bytes(), before);
}

// A thread inside a hook while the hook is detached, another attached over the routine and
// detached again, and the pool then gives back what it can: the inner call runs the copy the last
// attach made, so that slot is not given back to a later patch while a thread of the chain can
// still call it.
TEST_F(entry_hooker_test, a_hook_running_through_a_second_attach_and_detach_still_runs_the_routine_after_a_reclaim) {
  lay_out_the_other_routine();
  const std::vector<std::uint8_t> before = entry_bytes();
  routine_hooker hooker;
  routine_hooker later;
  other_routine_hooker other;
  attach_result later_result = attach_result::protection_refused;
  attach_result other_result = attach_result::protection_refused;
  ASSERT_EQ(hooker.attach([&](routine_hooker::inner_call inner, int value) {
    // Other threads' doing, while this game call is inside the hook, which the thread that calls
    // shows itself in: it stands in the forwarder it came through.
    const injector::forwarder_record* const came_through = test_support::forwarder_of(routine());
    hooker.revert();
    later_result = later.attach(adding("later", 1));
    later.revert();
    fake_platform::set_other_threads({injector::address_value(came_through->entry)});
    test_support::reclaim_slots();
    other_result = hook_the_other_routine(other);
    return inner(value);
  }),
            attach_result::patched);
  EXPECT_EQ(call_routine(7), 14);
  EXPECT_EQ(later_result, attach_result::patched);
  EXPECT_EQ(other_result, attach_result::patched);
  EXPECT_EQ(entry_bytes(), before);
}

// A thread that is inside a routine called by the routine's first instructions when the jump goes
// in returns to the instruction after that call: into the replaced bytes, where the middle of the
// jump now stands. Such a routine is left alone while that thread is there.
TEST_F(entry_hooker_test, a_thread_inside_a_call_made_by_the_replaced_instructions_does_not_return_into_the_jump) {
  // push ecx; call edx; pop ecx; add eax, eax; ret
  const std::uint8_t calling_first[] = {0x51, 0xFF, 0xD2, 0x59, 0x01, 0xC0, 0xC3};
  std::memcpy(routine(), calling_first, sizeof calling_first);
  const std::vector<std::uint8_t> before = entry_bytes();
  const std::uint32_t after_the_call = injector::address_value(routine() + 3);
  // The thread stands in the routine that edx named, its return address on top of its stack.
  fake_platform::set_other_thread_views({{0x1000, {after_the_call, 0}}});
  routine_hooker hooker;
  const attach_result result = hooker.attach(adding("A", 1));
  EXPECT_NE(result, attach_result::patched) << "the thread would return into the middle of the jump";
  EXPECT_EQ(entry_bytes(), before);
}

}  // namespace
