// Hook changes made as one batch: call sites and routine entries together, with one hold of the
// other threads at most, all of them made or none.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "game/game_image.h"
#include "injector/attach_result.h"
#include "injector/detail/module_patches.h"
#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hooker_registry.h"
#include "injector/platform/fake_platform.h"
#include "injector/toolchain.h"
#include "platform/platform.h"
#include "support/counting_allocator.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"

namespace {

using fake_platform::call_kind;
using injector::attach_result;

// Two routines of the game on one page, a third on another, and two call instructions of the
// game on a page of their own.
constexpr std::uint32_t first_routine = 0x5F0100;
constexpr std::uint32_t second_routine = 0x5F0300;
constexpr std::uint32_t distant_routine = 0x5F5100;
constexpr std::uint32_t first_call = 0x5F2010;
constexpr std::uint32_t second_call = 0x5F2030;
// A routine that ends 9 bytes before the end of its page, whose next page holds data.
constexpr std::uint32_t last_routine_of_a_page = 0x5F3FF0;
constexpr std::uint32_t page_after_it = 0x5F4000;
// A routine in the last aligned word of that page: its jump goes into that word alone.
constexpr std::uint32_t routine_in_the_last_word_of_a_page = 0x5F3FF8;
// A call whose first byte alone lies in its aligned word: its write holds the other threads.
constexpr std::uint32_t split_call = 0x5F2057;

template <std::uint32_t Routine>
using routine_hooker = injector::entry_hooker<Routine, int(int), game::image_address>;
template <std::uint32_t Call>
using call_hooker = injector::function_hooker<injector::scoped_call, Call, int(), game::image_address>;
// A second manager of the first routine's entry: of another signature.
using first_routine_as_two_arguments = injector::entry_hooker<first_routine, int(int, int), game::image_address>;
using routine_pointer = int(INJECTOR_CDECL*)(int);

std::vector<std::string> trace;

int INJECTOR_CDECL callee() {
  trace.push_back("callee");
  return 42;
}

// mov eax, [esp+4]; add eax, eax; ret: twice its argument, in two instructions the jump replaces.
const std::uint8_t doubling[] = {0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC3};

template <class Hooker>
auto adding(std::string name, int added) {
  return [name, added](typename std::remove_reference_t<Hooker>::inner_call inner, auto... value) {
    trace.push_back(name);
    return inner(value...) + added;
  };
}

class hook_batch_test : public test_support::platform_test {
 protected:
  hook_batch_test() {
    trace.clear();
    for (const std::uint32_t routine : {first_routine, second_routine, distant_routine})
      std::memcpy(image.at(routine), doubling, sizeof doubling);
    before = game_bytes();
  }

  void TearDown() override {
    hookers.reset();
    injector::module_patches::unload(false);
    routine_hooker<first_routine>::manager_type::release_shared_instance();
    routine_hooker<second_routine>::manager_type::release_shared_instance();
    routine_hooker<distant_routine>::manager_type::release_shared_instance();
    call_hooker<first_call>::manager_type::release_shared_instance();
    call_hooker<second_call>::manager_type::release_shared_instance();
    call_hooker<split_call>::manager_type::release_shared_instance();
    routine_hooker<last_routine_of_a_page>::manager_type::release_shared_instance();
    routine_hooker<routine_in_the_last_word_of_a_page>::manager_type::release_shared_instance();
    first_routine_as_two_arguments::manager_type::release_shared_instance();
    platform_test::TearDown();
  }

  int call_routine(std::uint32_t routine, int value) const {
    return reinterpret_cast<routine_pointer>(image.at(routine))(value);
  }
  // The game's call instruction, with the frame around it.
  int game_call(int which) const { return reinterpret_cast<int(INJECTOR_CDECL*)()>(calls[which].site() - 3)(); }
  // The first 5 bytes of every place the tests patch.
  std::vector<std::vector<std::uint8_t>> game_bytes() const {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const std::uint32_t place : {first_routine, second_routine, distant_routine, first_call, second_call})
      bytes.emplace_back(image.at(place), image.at(place) + 5);
    return bytes;
  }
  // What the game's calls give and run, as one text.
  std::string game_calls() {
    trace.clear();
    std::string results = std::to_string(call_routine(first_routine, 1));
    results += " " + std::to_string(call_routine(second_routine, 2));
    results += " " + std::to_string(call_routine(distant_routine, 3));
    results += " " + std::to_string(game_call(0));
    results += " " + std::to_string(game_call(1));
    for (const std::string& ran : trace)
      results += " " + ran;
    return results;
  }

  // Queues a hook on every place.
  void queue_everything(injector::hook_batch& batch) {
    batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
    batch.attach(first_site, adding<decltype(first_site)>("first call", 100));
    batch.attach(second, adding<decltype(second)>("second", 100));
    batch.attach(distant, adding<decltype(distant)>("distant", 100));
    batch.attach(second_site, adding<decltype(second_site)>("second call", 100));
  }
  // How often the protection of the page that holds game_address was lifted.
  std::size_t lifts_of_page(std::uint32_t game_address) const {
    std::size_t lifts = 0;
    for (const fake_platform::call& call : fake_platform::calls()) {
      const bool that_page = injector::address_value(call.address) / fake_platform::page_size ==
                             injector::address_value(image.at(game_address)) / fake_platform::page_size;
      if (call.kind == call_kind::change_protection && that_page && call.protection == platform::page_execute_readwrite)
        ++lifts;
    }
    return lifts;
  }
  bool any_attached() const {
    return first.is_attached() || second.is_attached() || distant.is_attached() || first_site.is_attached() ||
           second_site.is_attached();
  }

  test_support::fake_game_image image;
  test_support::executable_call_site calls[2] = {{image, reinterpret_cast<const void*>(&callee), first_call},
                                                 {image, reinterpret_cast<const void*>(&callee), second_call}};
  std::vector<std::vector<std::uint8_t>> before;
  // Gone in TearDown, before the pool they lead to: their managers outlive them otherwise.
  struct all_hookers {
    routine_hooker<first_routine> first;
    routine_hooker<second_routine> second;
    routine_hooker<distant_routine> distant;
    call_hooker<first_call> first_site;
    call_hooker<second_call> second_site;
  };
  std::unique_ptr<all_hookers> hookers = std::make_unique<all_hookers>();
  routine_hooker<first_routine>& first = hookers->first;
  routine_hooker<second_routine>& second = hookers->second;
  routine_hooker<distant_routine>& distant = hookers->distant;
  call_hooker<first_call>& first_site = hookers->first_site;
  call_hooker<second_call>& second_site = hookers->second_site;
  const std::string unhooked = "2 4 6 42 42 callee callee";
  const std::string all_hooked = "102 104 106 142 142 first second distant first call callee second call callee";
};

TEST_F(hook_batch_test, applies_every_change_with_one_hold_of_the_other_threads) {
  fake_platform::set_other_threads({0x1000, 0x2000});
  injector::hook_batch batch;
  queue_everything(batch);
  EXPECT_EQ(batch.size(), 5u);
  EXPECT_EQ(game_calls(), unhooked) << "queued changes change nothing";
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), 1u);
  EXPECT_TRUE(first.is_attached() && second.is_attached() && distant.is_attached() && first_site.is_attached() &&
              second_site.is_attached());
  EXPECT_EQ(game_calls(), all_hooked);
  injector::module_patches::unload(false);
  EXPECT_EQ(game_bytes(), before);
}

TEST_F(hook_batch_test, lifts_the_protection_of_each_page_once) {
  injector::hook_batch batch;
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  batch.attach(second, adding<decltype(second)>("second", 100));
  fake_platform::clear_calls();
  ASSERT_EQ(batch.apply(), attach_result::patched);
  std::size_t lifts_of_the_routines_page = 0;
  for (const fake_platform::call& call : fake_platform::calls()) {
    const bool routines_page =
        injector::address_value(call.address) >> 12 == injector::address_value(image.at(first_routine)) >> 12;
    if (call.kind == call_kind::change_protection && routines_page && call.protection == 0x40)
      ++lifts_of_the_routines_page;
  }
  EXPECT_EQ(lifts_of_the_routines_page, 1u);
}

TEST_F(hook_batch_test, a_batch_of_call_sites_alone_holds_no_thread) {
  fake_platform::set_other_threads({0x1000});
  injector::hook_batch batch;
  batch.attach(first_site, adding<decltype(first_site)>("first call", 100));
  batch.attach(second_site, adding<decltype(second_site)>("second call", 100));
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), 0u);
  EXPECT_EQ(game_calls(), "2 4 6 142 142 first call callee second call callee");
}

// A batch in which one change cannot be made: nothing of it is, and the answer is that change's.
struct failing_change {
  const char* name;
  void (*make_it_fail)(const test_support::fake_game_image& image);
  attach_result expected;
};

class failing_batch_test : public hook_batch_test, public ::testing::WithParamInterface<failing_change> {};

TEST_P(failing_batch_test, changes_nothing_and_answers_the_failure) {
  GetParam().make_it_fail(image);
  before = game_bytes();
  injector::hook_batch batch;
  queue_everything(batch);
  EXPECT_EQ(batch.apply(), GetParam().expected) << injector::to_string(GetParam().expected);
  EXPECT_FALSE(any_attached());
  EXPECT_EQ(game_bytes(), before);
  trace.clear();
  EXPECT_EQ(call_routine(first_routine, 1), 2);
  EXPECT_EQ(call_routine(second_routine, 2), 4);
  EXPECT_EQ(game_call(0), 42);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

INSTANTIATE_TEST_SUITE_P(
    changes, failing_batch_test,
    ::testing::Values(
        failing_change{"a_call_site_that_holds_no_call",
                       [](const test_support::fake_game_image& image) { std::memset(image.at(second_call), 0x90, 5); },
                       attach_result::not_a_relative_call},
        failing_change{"a_routine_whose_first_instructions_cannot_move",
                       [](const test_support::fake_game_image& image) { *image.at(distant_routine) = 0xC3; },
                       attach_result::entry_not_movable},
        failing_change{
            "a_routine_that_is_not_there",
            [](const test_support::fake_game_image& image) { fake_platform::unmap(image.at(distant_routine), 5); },
            attach_result::site_unreadable},
        failing_change{"the_other_threads_cannot_be_held",
                       [](const test_support::fake_game_image&) {
                         fake_platform::set_other_threads({0x1000});
                         fake_platform::fail_every_thread_holding();
                       },
                       attach_result::protection_refused},
        failing_change{"a_thread_that_cannot_be_moved_out_of_the_replaced_bytes",
                       [](const test_support::fake_game_image& image) {
                         fake_platform::set_other_threads({injector::address_value(image.at(first_routine) + 4),
                                                           injector::address_value(image.at(second_routine) + 4)});
                         fake_platform::refuse_a_move_after(1);
                       },
                       attach_result::protection_refused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(hook_batch_test, an_empty_hook_queued_first_fails_the_batch_before_anything_is_touched) {
  injector::hook_batch batch;
  batch.attach(second, routine_hooker<second_routine>::hook_function{});
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  fake_platform::clear_calls();
  EXPECT_EQ(batch.apply(), attach_result::empty_hook);
  EXPECT_TRUE(fake_platform::calls().empty());
  EXPECT_FALSE(any_attached());
}

TEST_F(hook_batch_test, an_empty_hook_queued_after_changes_that_could_be_made_fails_the_batch_and_changes_nothing) {
  injector::hook_batch batch;
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  batch.attach(first_site, adding<decltype(first_site)>("first call", 100));
  batch.attach(second, routine_hooker<second_routine>::hook_function{});
  EXPECT_EQ(batch.apply(), attach_result::empty_hook);
  EXPECT_FALSE(any_attached());
  EXPECT_EQ(game_bytes(), before);
  EXPECT_EQ(fake_platform::protection_at(image.at(first_routine)), platform::page_execute_read);
  EXPECT_EQ(game_calls(), unhooked);
}

TEST_F(hook_batch_test, the_answer_is_the_failure_of_the_first_change_queued) {
  *image.at(distant_routine) = 0xC3;
  std::memset(image.at(first_call), 0x90, 5);
  injector::hook_batch batch;
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  batch.attach(distant, adding<decltype(distant)>("distant", 100));
  batch.attach(first_site, adding<decltype(first_site)>("first call", 100));
  EXPECT_EQ(batch.apply(), attach_result::entry_not_movable);
  injector::hook_batch reversed;
  reversed.attach(first_site, adding<decltype(first_site)>("first call", 100));
  reversed.attach(distant, adding<decltype(distant)>("distant", 100));
  EXPECT_EQ(reversed.apply(), attach_result::not_a_relative_call);
}

TEST_F(hook_batch_test, a_change_that_fails_queued_before_one_that_could_not_be_queued_gives_the_answer) {
  *image.at(distant_routine) = 0xC3;
  before = game_bytes();
  injector::hook_batch batch;
  batch.attach(distant, adding<decltype(distant)>("distant", 100));
  // The change's own block (after the hook's and its count's) cannot be had.
  test_support::fail_allocation(3);
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  test_support::fail_allocation(0);
  ASSERT_EQ(batch.size(), 1u) << "the second change was queued after all";
  EXPECT_EQ(batch.apply(), attach_result::entry_not_movable);
  injector::hook_batch reversed;
  test_support::fail_allocation(3);
  reversed.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  test_support::fail_allocation(0);
  reversed.attach(distant, adding<decltype(distant)>("distant", 100));
  EXPECT_EQ(reversed.apply(), attach_result::out_of_memory);
  EXPECT_EQ(game_bytes(), before);
  EXPECT_FALSE(any_attached());
}

TEST_F(hook_batch_test, two_managers_of_one_routine_in_one_batch_are_refused) {
  first_routine_as_two_arguments other_signature;
  injector::hook_batch batch;
  batch.attach(first, adding<routine_hooker<first_routine>>("first", 100));
  batch.attach(other_signature, adding<first_routine_as_two_arguments>("other", 1));
  EXPECT_EQ(batch.apply(), attach_result::overlapping_sites);
  EXPECT_EQ(game_bytes(), before);
  EXPECT_FALSE(first.is_attached() || other_signature.is_attached());
}

TEST_F(hook_batch_test, detaches_and_attaches_together_and_a_site_left_without_hooks_gets_its_bytes_back) {
  ASSERT_EQ(first.attach(adding<decltype(first)>("first", 100)), attach_result::patched);
  ASSERT_EQ(first_site.attach(adding<decltype(first_site)>("first call", 100)), attach_result::patched);
  routine_hooker<first_routine> staying;
  ASSERT_EQ(staying.attach(adding<decltype(staying)>("staying", 10)), attach_result::patched);
  injector::hook_batch batch;
  batch.detach(first);
  batch.detach(first_site);
  batch.attach(second, adding<decltype(second)>("second", 100));
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_FALSE(first.is_attached() || first_site.is_attached());
  EXPECT_TRUE(staying.is_attached() && second.is_attached());
  EXPECT_EQ(game_calls(), "12 104 6 42 42 staying second callee callee");
  EXPECT_EQ(game_bytes()[3], before[3]);
  staying.revert();
  EXPECT_EQ(game_bytes()[0], before[0]);
}

TEST_F(hook_batch_test, hooks_added_to_hooked_sites_chain_in_order_and_the_old_chains_cost_one_barrier) {
  ASSERT_EQ(first.attach(adding<decltype(first)>("first", 100)), attach_result::patched);
  ASSERT_EQ(first_site.attach(adding<decltype(first_site)>("first call", 100)), attach_result::patched);
  routine_hooker<first_routine> outer;
  call_hooker<first_call> outer_site;
  injector::hook_batch batch;
  batch.attach(outer, adding<decltype(outer)>("outer", 1000));
  batch.attach(outer_site, adding<decltype(outer_site)>("outer call", 1000));
  fake_platform::clear_calls();
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(call_kind::barrier), 1u);
  EXPECT_EQ(game_calls(), "1102 4 6 1142 42 outer first outer call first call callee callee");
}

TEST_F(hook_batch_test, a_batch_that_holds_the_other_threads_gives_back_what_the_pool_can_reclaim_in_that_hold) {
  // All but two slots held by patches that went since: each is given back only once a hold
  // shows it free.
  const std::uint32_t slots = injector::forwarder_slots();
  for (std::uint32_t taken = 0; taken + 2 < slots; ++taken) {
    ASSERT_EQ(first_site.attach(adding<decltype(first_site)>("first call", 100)), attach_result::patched);
    first_site.revert();
  }
  fake_platform::set_other_threads({0x1000});
  fake_platform::clear_calls();
  injector::hook_batch batch;
  batch.attach(first, adding<decltype(first)>("first", 100));
  batch.attach(second_site, adding<decltype(second_site)>("second call", 100));
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), 1u);
  // What that hold gave back is free again: as many patches again take their slots without a
  // hold of their own, in a pool that did not grow.
  fake_platform::clear_calls();
  for (std::uint32_t taken = 0; taken + 2 < slots; ++taken) {
    ASSERT_EQ(first_site.attach(adding<decltype(first_site)>("first call", 100)), attach_result::patched);
    first_site.revert();
  }
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), 0u);
  EXPECT_EQ(injector::forwarder_slots(), slots);
  EXPECT_EQ(game_calls(), "102 4 6 42 142 first callee second call callee");
}

TEST_F(hook_batch_test, a_hooker_queued_twice_keeps_the_last_hook) {
  injector::hook_batch batch;
  batch.attach(first, adding<routine_hooker<first_routine>>("dropped", 1));
  batch.attach(first, adding<routine_hooker<first_routine>>("kept", 100));
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(game_calls(), "102 4 6 42 42 kept callee callee");
}

TEST_F(hook_batch_test, a_batch_dropped_unapplied_changes_nothing) {
  {
    injector::hook_batch batch;
    queue_everything(batch);
  }
  EXPECT_EQ(game_bytes(), before);
  EXPECT_FALSE(any_attached());
  EXPECT_EQ(game_calls(), unhooked);
}

TEST_F(hook_batch_test, a_module_that_unloads_applies_no_batch) {
  injector::module_patches::unload(false);
  injector::hook_batch batch;
  queue_everything(batch);
  EXPECT_EQ(batch.apply(), attach_result::unloading);
  EXPECT_EQ(game_bytes(), before);
  injector::module_patches::reopen();
}

TEST_F(hook_batch_test, a_change_that_fails_queued_before_an_empty_hook_gives_the_answer) {
  *image.at(distant_routine) = 0xC3;
  injector::hook_batch batch;
  batch.attach(distant, adding<decltype(distant)>("distant", 100));
  batch.attach(second, routine_hooker<second_routine>::hook_function{});
  EXPECT_EQ(batch.apply(), attach_result::entry_not_movable);
  EXPECT_FALSE(any_attached());
}

TEST_F(hook_batch_test, detaching_the_last_hooks_of_two_routines_on_one_page_lifts_it_once) {
  ASSERT_EQ(first.attach(adding<decltype(first)>("first", 100)), attach_result::patched);
  ASSERT_EQ(second.attach(adding<decltype(second)>("second", 100)), attach_result::patched);
  injector::hook_batch batch;
  batch.detach(first);
  batch.detach(second);
  fake_platform::clear_calls();
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(lifts_of_page(first_routine), 1u);
  EXPECT_EQ(game_bytes(), before);
  EXPECT_EQ(game_calls(), unhooked);
}

TEST_F(hook_batch_test, detaching_a_split_call_while_attaching_a_routine_holds_the_other_threads_once) {
  const test_support::executable_call_site split{image, reinterpret_cast<const void*>(&callee), split_call};
  const std::vector<std::uint8_t> split_bytes = split.bytes();
  call_hooker<split_call> split_site;
  ASSERT_EQ(split_site.attach(adding<decltype(split_site)>("split call", 100)), attach_result::patched);
  fake_platform::set_other_threads({0x1000});
  injector::hook_batch batch;
  batch.detach(split_site);
  batch.attach(first, adding<decltype(first)>("first", 100));
  fake_platform::clear_calls();
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(call_kind::hold_threads), 1u);
  EXPECT_EQ(split.bytes(), split_bytes);
  EXPECT_EQ(game_calls(), "102 4 6 42 42 first callee callee");
}

// A routine at the end of its page, the next page holding data: the batch's lift of the bytes
// it reads past the routine, or of the words around its jump, reaches into that page, which must
// get its own protection back, whether the batch is made or not.
struct page_after_a_routine {
  const char* name;
  std::uint32_t protection;
  bool batch_fails;
  std::uint32_t routine = last_routine_of_a_page;
};

class page_after_a_routine_test : public hook_batch_test, public ::testing::WithParamInterface<page_after_a_routine> {};

TEST_P(page_after_a_routine_test, keeps_its_own_protection_through_a_batch_and_the_unload) {
  const std::uint32_t routine = GetParam().routine;
  std::memcpy(image.at(routine), doubling, sizeof doubling);
  fake_platform::map(image.at(page_after_it), fake_platform::page_size, GetParam().protection);
  if (GetParam().batch_fails) *image.at(distant_routine) = 0xC3;
  routine_hooker<last_routine_of_a_page> last;
  routine_hooker<routine_in_the_last_word_of_a_page> in_the_last_word;
  injector::hook_batch batch;
  if (routine == last_routine_of_a_page) {
    batch.attach(last, adding<decltype(last)>("last", 100));
  } else {
    batch.attach(in_the_last_word, adding<decltype(in_the_last_word)>("last", 100));
  }
  batch.attach(distant, adding<decltype(distant)>("distant", 100));
  EXPECT_EQ(batch.apply(), GetParam().batch_fails ? attach_result::entry_not_movable : attach_result::patched);
  EXPECT_EQ(fake_platform::protection_at(image.at(page_after_it)), GetParam().protection);
  EXPECT_EQ(fake_platform::protection_at(image.at(routine)), platform::page_execute_read);
  EXPECT_EQ(call_routine(routine, 1), GetParam().batch_fails ? 2 : 102);
  injector::module_patches::unload(false);
  EXPECT_EQ(fake_platform::protection_at(image.at(page_after_it)), GetParam().protection);
}

INSTANTIATE_TEST_SUITE_P(
    pages, page_after_a_routine_test,
    ::testing::Values(page_after_a_routine{"read_only_data", platform::page_readonly, false},
                      page_after_a_routine{"read_write_data", platform::page_readwrite, false},
                      page_after_a_routine{"read_write_data_and_a_batch_that_fails", platform::page_readwrite, true},
                      page_after_a_routine{"read_only_data_after_a_routine_in_the_last_word", platform::page_readonly,
                                           false, routine_in_the_last_word_of_a_page},
                      page_after_a_routine{"read_write_data_after_a_routine_in_the_last_word", platform::page_readwrite,
                                           false, routine_in_the_last_word_of_a_page}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls of the game one on each of many pages, more than the guards of a few accesses nest.
constexpr std::uint32_t call_on_the_first_of_many_pages = 0x600010;
constexpr std::size_t many_pages = 40;
template <std::size_t Page>
using call_on_page = call_hooker<call_on_the_first_of_many_pages + Page * fake_platform::page_size>;

template <std::size_t... Pages>
struct calls_on_pages {
  explicit calls_on_pages(const test_support::fake_game_image& image) {
    for (std::uint32_t page = 0; page < sizeof...(Pages); ++page)
      sites.emplace_back(image, reinterpret_cast<const void*>(&callee),
                         call_on_the_first_of_many_pages + page * fake_platform::page_size);
  }
  ~calls_on_pages() {
    injector::module_patches::unload(false);
    (call_on_page<Pages>::manager_type::release_shared_instance(), ...);
  }
  void queue(injector::hook_batch& batch) {
    (batch.attach(std::get<Pages>(hookers), adding<call_on_page<Pages>>("call", 100)), ...);
  }
  bool all_attached() const { return (std::get<Pages>(hookers).is_attached() && ...); }

  std::vector<test_support::executable_call_site> sites;
  std::tuple<call_on_page<Pages>...> hookers;
};

template <std::size_t... Pages>
calls_on_pages<Pages...> calls_on_pages_of(std::index_sequence<Pages...>);
using calls_on_many_pages = decltype(calls_on_pages_of(std::make_index_sequence<many_pages>()));

TEST_F(hook_batch_test, a_batch_of_calls_on_many_pages_lifts_each_page_once) {
  calls_on_many_pages calls(image);
  injector::hook_batch batch;
  calls.queue(batch);
  fake_platform::clear_calls();
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_TRUE(calls.all_attached());
  for (std::uint32_t page = 0; page < many_pages; ++page)
    EXPECT_EQ(lifts_of_page(call_on_the_first_of_many_pages + page * fake_platform::page_size), 1u) << "page " << page;
  EXPECT_EQ(calls.sites.back()(), reinterpret_cast<void*>(142));
}

// The protection changes of a batch refused in turn, one or several in a row from each (a lift
// the batch makes for all its sites, then those its accesses make for themselves, a write's and
// its taking back): all of it made or none, and a thread that stood in replaced bytes and was
// moved keeps running the copy it was moved to.
struct refused_changes {
  unsigned first;
  unsigned in_a_row;
  unsigned then_after = 0;  // and one more that many changes after the last of them; 0: none
};

class batch_kernel_failure_test : public hook_batch_test, public ::testing::WithParamInterface<refused_changes> {};

TEST_P(batch_kernel_failure_test, a_batch_whose_protection_changes_are_refused_is_made_whole_or_not_at_all) {
  const std::uint32_t second_instruction = injector::address_value(image.at(first_routine) + 4);
  fake_platform::set_other_threads({second_instruction});
  for (unsigned refused = 0; refused < GetParam().in_a_row; ++refused)
    fake_platform::fail_protection_change(GetParam().first + refused);
  if (GetParam().then_after != 0)
    fake_platform::fail_protection_change(GetParam().first + GetParam().in_a_row - 1 + GetParam().then_after);
  injector::hook_batch batch;
  queue_everything(batch);
  const attach_result result = batch.apply();
  // The refusals the batch left over are for the unload to meet, which another test tries.
  fake_platform::forget_protection_failures();
  const std::uint32_t stands_at = fake_platform::other_threads().at(0);
  if (result == attach_result::patched) {
    EXPECT_EQ(game_calls(), all_hooked);
  } else {
    EXPECT_EQ(result, attach_result::protection_refused) << injector::to_string(result);
    EXPECT_FALSE(any_attached());
    EXPECT_EQ(game_bytes(), before);
    EXPECT_EQ(game_calls(), unhooked);
    // The copy a moved thread runs stays, through a reclaim and a patch that takes a slot.
    test_support::reclaim_slots();
    ASSERT_EQ(second.attach(adding<decltype(second)>("second", 100)), attach_result::patched);
  }
  const auto* const at = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(stands_at));
  EXPECT_EQ(std::vector<std::uint8_t>(at, at + 2), (std::vector<std::uint8_t>{0x01, 0xC0}));
  injector::module_patches::unload(false);
  EXPECT_EQ(game_bytes(), before);
}

std::vector<refused_changes> every_refusal() {
  std::vector<refused_changes> cases;
  for (unsigned first = 1; first <= 40; ++first)
    for (const unsigned in_a_row : {1u, 2u, 4u, 8u})
      cases.push_back({first, in_a_row});
  // A lift the batch makes for all its sites refused, so that its accesses lift for themselves,
  // and then one of theirs.
  for (unsigned first = 1; first <= 4; ++first)
    for (unsigned then_after = 1; then_after <= 30; ++then_after)
      cases.push_back({first, 1, then_after});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    refusals, batch_kernel_failure_test, ::testing::ValuesIn(every_refusal()), [](const auto& info) {
      const refused_changes& refused = info.param;
      return "change_" + std::to_string(refused.first) + "_and_" + std::to_string(refused.in_a_row - 1) + "_after" +
             (refused.then_after == 0 ? std::string() : "_then_one_" + std::to_string(refused.then_after) + "_later");
    });

// Two calls of the game on pages of their own, which no other test hooks: no game call has run
// through either before.
constexpr std::uint32_t call_on_a_page = 0x5F6010;
constexpr std::uint32_t call_on_the_next_page = 0x5F7010;

struct calls_on_two_pages {
  explicit calls_on_two_pages(const test_support::fake_game_image& image)
      : first(image, reinterpret_cast<const void*>(&callee), call_on_a_page),
        next(image, reinterpret_cast<const void*>(&callee), call_on_the_next_page) {}
  ~calls_on_two_pages() {
    fake_platform::on_refused_protection_change(nullptr);
    injector::module_patches::unload(false);
    call_hooker<call_on_a_page>::manager_type::release_shared_instance();
    call_hooker<call_on_the_next_page>::manager_type::release_shared_instance();
  }
  test_support::executable_call_site first;
  test_support::executable_call_site next;
};

// What the first call's forwarder calls, as it stood when the second page's lift was refused.
const std::uint8_t* call_on_the_first_page = nullptr;
const void* called_while_the_branch_stood = nullptr;

TEST_F(hook_batch_test, a_game_call_that_came_through_a_branch_the_failed_batch_took_back_runs_the_routine) {
  const calls_on_two_pages calls(image);
  call_hooker<call_on_a_page> on_first_page;
  call_hooker<call_on_the_next_page> on_next_page;
  call_on_the_first_page = calls.first.site();
  called_while_the_branch_stood = nullptr;
  fake_platform::on_refused_protection_change([](const void*) {
    if (test_support::leads_to_live_forwarder(call_on_the_first_page, 0xE8))
      called_while_the_branch_stood = test_support::forwarder_of(call_on_the_first_page)->target;
  });
  const std::vector<std::uint8_t> unhooked_call = calls.first.bytes();
  // The batch's lift of the second page, then the one its write there makes for itself: the
  // first page's branch is in by then, and goes back.
  fake_platform::fail_protection_change(2);
  fake_platform::fail_protection_change(10);
  injector::hook_batch batch;
  batch.attach(on_first_page, adding<decltype(on_first_page)>("first page", 100));
  batch.attach(on_next_page, adding<decltype(on_next_page)>("next page", 100));
  ASSERT_EQ(batch.apply(), attach_result::protection_refused);
  ASSERT_NE(called_while_the_branch_stood, nullptr) << "the first page's branch never stood";
  EXPECT_EQ(calls.first.bytes(), unhooked_call);
  // A game thread that passed the live forwarder while the branch stood makes the forwarder's
  // call only now: it runs the routine the call led to.
  trace.clear();
  EXPECT_EQ(reinterpret_cast<int(INJECTOR_CDECL*)()>(const_cast<void*>(called_while_the_branch_stood))(), 42);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

// The allocations of a batch that detaches a routine's last hook and attaches four, failed in
// turn from the first on: all of it made, or none and the answer out_of_memory; never an
// exception out of apply.
class batch_allocation_failure_test : public hook_batch_test, public ::testing::WithParamInterface<unsigned> {
 protected:
  void TearDown() override {
    test_support::fail_allocation(0);
    hook_batch_test::TearDown();
  }
};

TEST_P(batch_allocation_failure_test, a_batch_whose_allocation_fails_is_made_whole_or_not_at_all) {
  fake_platform::set_other_threads({0x1000});
  ASSERT_EQ(second.attach(adding<decltype(second)>("second", 100)), attach_result::patched);
  const std::string unchanged = game_calls();
  injector::hook_batch batch;
  batch.detach(second);
  batch.attach(first, adding<decltype(first)>("first", 100));
  batch.attach(first_site, adding<decltype(first_site)>("first call", 100));
  batch.attach(distant, adding<decltype(distant)>("distant", 100));
  batch.attach(second_site, adding<decltype(second_site)>("second call", 100));
  test_support::fail_allocation(GetParam());
  attach_result result = attach_result::patched;
  bool thrown = false;
  try {
    result = batch.apply();
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  test_support::fail_allocation(0);
  ASSERT_FALSE(thrown) << "apply let the failure out";
  if (result == attach_result::patched) {
    EXPECT_EQ(game_calls(), "102 4 106 142 142 first distant first call callee second call callee");
    EXPECT_TRUE(first.is_attached() && distant.is_attached() && first_site.is_attached() && second_site.is_attached());
    EXPECT_FALSE(second.is_attached());
  } else {
    EXPECT_EQ(result, attach_result::out_of_memory) << injector::to_string(result);
    EXPECT_EQ(game_calls(), unchanged);
    EXPECT_TRUE(second.is_attached());
    EXPECT_FALSE(first.is_attached() || distant.is_attached() || first_site.is_attached() || second_site.is_attached());
  }
  injector::module_patches::unload(false);
  EXPECT_EQ(game_bytes(), before);
}

// Past the last allocation of the batch: the last cases fail none, and are made whole.
INSTANTIATE_TEST_SUITE_P(allocations, batch_allocation_failure_test, ::testing::Range(1u, 100u),
                         [](const auto& info) { return "allocation_" + std::to_string(info.param); });

}  // namespace
