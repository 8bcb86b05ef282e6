// How an unload waits for the threads inside the module: as long as one, counted in, shows
// itself in a forwarder, whatever the clock says; not at all for a count that no thread will
// bring down. And where the forwarders count: in each thread's own word, or, where the process
// has none to give, in their records.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "forwarders/forwarder.h"
#include "injector/attach_result.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/hooker_registry.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"
#include "injector/scoped_call.h"
#include "platform/platform.h"
#include "support/test_threads.h"

namespace {

using namespace test_support;
using injector::attach_result;

std::uint32_t address_of(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

injector::forwarder_record& forwarder_at(const std::uint8_t* site) {
  return *const_cast<injector::forwarder_record*>(forwarder_of(site));
}

// Shows the double's other threads, each registered as a thread that has entered a forwarder
// once (all but those with no block: they have run nothing).
void show_registered(const std::vector<fake_platform::other_thread>& threads) {
  fake_platform::set_other_thread_views(threads);
  for (const fake_platform::other_thread& thread : threads) {
    if (thread.block != 0) injector::register_thread_block(thread.block);
  }
}

std::size_t taken_slots() {
  std::size_t taken = 0;
  for (auto* chunk = injector::shared_state(); chunk != nullptr; chunk = chunk->header.next) {
    for (const injector::forwarder_record& record : chunk->records)
      taken += record.kind != 0 ? 1 : 0;
  }
  return taken;
}

std::size_t pool_chunks() {
  std::size_t chunks = 0;
  for (auto* chunk = injector::shared_state(); chunk != nullptr; chunk = chunk->header.next)
    ++chunks;
  return chunks;
}

// unknown: held, its block cannot be found; gone: it has ended and its block is gone.
enum class count_seen { zero, up, unknown, no_block, gone };

// What the other thread shows of itself, what its own word counts, and whether it is then
// taken for a thread inside the module.
struct view_case {
  const char* name;
  int instruction_pointer_at;  // bytes into the forwarder's code; -1: elsewhere
  int stack_word_at;           // likewise, for one word among others on its stack
  bool stack_known;
  count_seen count;
  bool inside;
  bool at_half_word = false;  // the stack word lies 2 bytes into a word: 16-bit values were pushed
};

class inside_test : public call_site_test, public ::testing::WithParamInterface<view_case> {};

TEST_P(inside_test, a_thread_is_inside_only_when_counted_in_and_shown_in_a_forwarder) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::uint32_t code = address_of(forwarder_at(site()).entry);
  const std::uint32_t elsewhere = address_of(reinterpret_cast<const void*>(&original_callee));
  const view_case& view = GetParam();
  const auto at = [&](int offset) { return offset < 0 ? elsewhere : code + static_cast<std::uint32_t>(offset); };
  std::uint32_t word = view.count == count_seen::zero || view.count == count_seen::no_block ? 0 : 1;
  fake_platform::other_thread thread{
      at(view.instruction_pointer_at), {0, elsewhere, at(view.stack_word_at), 12}, view.stack_known};
  if (view.at_half_word) {
    const std::uint32_t word = at(view.stack_word_at);
    thread.stack = {0, elsewhere, (word << 16) | 0x1234, (word >> 16) | 0x56780000, 12};
  }
  thread.block = view.count == count_seen::no_block ? 0 : fake_platform::block_holding(word);
  thread.block_known = view.count != count_seen::unknown;
  thread.block_gone = view.count == count_seen::gone;
  fake_platform::other_thread counted_elsewhere{elsewhere, {elsewhere, 7, 0}, true};
  std::uint32_t other_word = injector::registered_mark | 3;
  counted_elsewhere.block = fake_platform::block_holding(other_word);
  show_registered({counted_elsewhere, thread});
  fake_platform::clear_calls();
  EXPECT_EQ(injector::other_threads_inside(injector::module_patches::key()), view.inside);
  // The threads counted in are held, and those alone.
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 0u);
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::barrier), 1u);
  fake_platform::set_other_thread_views({});  // their words go with this scope
}

TEST_F(call_site_test, a_look_with_no_thread_counted_in_holds_none) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  ASSERT_EQ(game_call(), &callee_result_object);  // this thread has registered, and counted out
  const std::uint32_t code = address_of(forwarder_at(site()).entry);
  std::uint32_t word = injector::registered_mark;
  fake_platform::other_thread idle{code, {}, true};  // at the first instruction, not counted in yet
  idle.block = fake_platform::block_holding(word);
  show_registered({idle});
  fake_platform::clear_calls();
  EXPECT_FALSE(injector::other_threads_inside(injector::module_patches::key()));
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 0u);
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_listed_threads), 0u);
  fake_platform::set_other_thread_views({});
}

// Where the counts cannot all be seen, every other thread is held instead: the thread inside,
// counted in but missing from the counts read, is found all the same.
enum class counts_unseen { registry_overflowed, barrier_refused, block_unreadable };

struct unseen_case {
  const char* name;
  counts_unseen why;
};

class unseen_counts_test : public call_site_test, public ::testing::WithParamInterface<unseen_case> {};

TEST_P(unseen_counts_test, a_look_that_cannot_see_every_count_holds_every_thread) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::uint32_t code = address_of(forwarder_at(site()).entry);
  std::uint32_t word = injector::registered_mark | 1;
  fake_platform::other_thread inside{code, {}, true};
  inside.block = fake_platform::block_holding(word);
  // Counted in, but not listed, or its block cannot be read.
  std::uint32_t other_word = injector::registered_mark;
  fake_platform::other_thread unreadable{code + 700, {}, true};
  unreadable.block = fake_platform::block_holding(other_word);
  unreadable.block_unreadable = true;
  fake_platform::set_other_thread_views({inside, unreadable});
  EXPECT_FALSE(injector::other_threads_inside(injector::module_patches::key())) << "not listed: not seen";
  switch (GetParam().why) {
    case counts_unseen::registry_overflowed:
      injector::registered_threads()->overflowed.store(1);
      break;
    case counts_unseen::barrier_refused:
      injector::register_thread_block(inside.block);
      fake_platform::fail_barrier();
      break;
    case counts_unseen::block_unreadable:
      injector::register_thread_block(unreadable.block);
      break;
  }
  fake_platform::clear_calls();
  EXPECT_TRUE(injector::other_threads_inside(injector::module_patches::key()));
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 1u);
  fake_platform::set_other_thread_views({});
}

INSTANTIATE_TEST_SUITE_P(causes, unseen_counts_test,
                         ::testing::Values(unseen_case{"the_registry_overflowed", counts_unseen::registry_overflowed},
                                           unseen_case{"the_barrier_was_refused", counts_unseen::barrier_refused},
                                           unseen_case{"a_registered_block_could_not_be_read",
                                                       counts_unseen::block_unreadable}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    views, inside_test,
    ::testing::Values(
        view_case{"a_counted_thread_elsewhere_with_nothing_of_it_on_its_stack", -1, -1, true, count_seen::up, false},
        view_case{"a_counted_thread_at_the_forwarders_first_instruction", 0, -1, true, count_seen::up, true},
        view_case{"a_thread_at_the_first_instruction_not_yet_counted", 0, -1, true, count_seen::zero, false},
        view_case{"a_counted_thread_at_the_forwarders_last_byte", 511, -1, true, count_seen::up, true},
        view_case{"a_counted_thread_just_past_the_forwarder", 512, -1, true, count_seen::up, false},
        view_case{"a_counted_thread_that_will_return_into_the_forwarder", -1, 40, true, count_seen::up, true},
        view_case{"a_stale_return_address_of_a_thread_counted_nowhere", -1, 40, true, count_seen::zero, false},
        view_case{"a_counted_thread_that_will_return_into_the_forwarder_past_16_bit_pushes", -1, 40, true,
                  count_seen::up, true, true},
        view_case{"a_counted_thread_with_a_half_word_elsewhere_only", -1, -1, true, count_seen::up, false, true},
        view_case{"a_thread_interrupted_in_the_forwarder_and_handling_it", -1, 3, true, count_seen::up, true},
        view_case{"a_counted_thread_whose_stack_cannot_be_read", -1, -1, false, count_seen::up, true},
        view_case{"a_counted_thread_in_the_forwarder_whose_block_cannot_be_found_once_held", 0, -1, true,
                  count_seen::unknown, true},
        view_case{"a_thread_in_the_forwarder_that_has_no_block_yet", 0, -1, true, count_seen::no_block, false},
        view_case{"a_thread_counted_in_that_has_ended_and_whose_block_is_gone", 0, -1, true, count_seen::gone, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread counted in, somewhere outside every forwarder: it is held, and found not inside.
struct counted_elsewhere {
  std::uint32_t word = injector::registered_mark | 1;
  fake_platform::other_thread view{address_of(reinterpret_cast<const void*>(&original_callee)), {1, 2}, true};
  counted_elsewhere() {
    view.block = fake_platform::block_holding(word);
    show_registered({view});
  }
  ~counted_elsewhere() { fake_platform::set_other_thread_views({}); }
};

TEST_F(call_site_test, threads_counted_in_that_cannot_be_held_are_taken_for_inside) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const counted_elsewhere thread;
  fake_platform::fail_thread_holding();
  EXPECT_TRUE(injector::other_threads_inside(injector::module_patches::key()));
  EXPECT_FALSE(injector::other_threads_inside(injector::module_patches::key()));
}

TEST_F(call_site_test, an_unload_with_no_thread_counted_in_ends_even_where_no_thread_can_be_held) {
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    injector::register_hooker(std::move(hooker));
  }
  fake_platform::fail_every_thread_holding();
  injector::module_patches::unload(false);
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_FALSE(injector::module_patches::pinned());
  injector::hooker_registry::release<setup_hooker>();
  injector::module_patches::reopen();
}

TEST_F(call_site_test, an_unload_whose_threads_can_never_be_held_says_so_and_keeps_the_module_loaded) {
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    injector::register_hooker(std::move(hooker));
  }
  const counted_elsewhere thread;
  fake_platform::fail_every_thread_holding();
  injector::module_patches::unload(false);
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_EQ(game_call(), &callee_result_object);
  const std::vector<const void*> pinned = fake_platform::pinned_modules();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_TRUE(injector::module_patches::pinned());
  const auto messages = fake_platform::debug_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("stays loaded"), std::string::npos) << messages[0];
  // What a thread still inside would run stays as it is when the exit handlers run.
  injector::hooker_registry::release_all();
  EXPECT_EQ(injector::hooker_registry::kept<setup_hooker>().size(), 1u);
  injector::module_patches::reopen();
}

TEST_F(call_site_test, an_unload_whose_hold_fails_a_few_times_waits_and_ends_unpinned) {
  const counted_elsewhere thread;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    for (unsigned nth = 1; nth <= 3; ++nth)
      fake_platform::fail_thread_holding(nth);
    injector::module_patches::unload(false);
  }
  EXPECT_TRUE(fake_platform::pinned_modules().empty());
  EXPECT_FALSE(injector::module_patches::pinned());
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(call_site_test, a_slot_left_behind_at_an_unload_is_given_back_once_the_pool_needs_it_and_it_is_free) {
  const std::uint8_t* first = nullptr;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    first = branch_destination(site());
  }
  // A thread at the forwarder's first instruction, not counted in yet: no reason to wait, but
  // the slot cannot be shown free.
  fake_platform::other_thread arriving{address_of(first), {}, true};
  std::uint32_t word = 0;
  arriving.block = fake_platform::block_holding(word);
  show_registered({arriving});
  injector::module_patches::unload(false);
  ASSERT_NE(injector::find_forwarder(first), nullptr);
  EXPECT_EQ(injector::find_forwarder(first)->owner, 0u);
  injector::module_patches::reopen();
  // A later module fills the pool: the slot stays while the thread stands in it.
  for (std::uint32_t change = 0; change < 2 * injector::records_per_chunk; ++change) {
    setup_hooker toggled;
    ASSERT_EQ(toggled.attach(passing_hook("B")), attach_result::patched);
  }
  ASSERT_NE(injector::find_forwarder(first), nullptr) << "given back while a thread stood in it";
  fake_platform::set_other_thread_views({});  // it has gone on
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(first), nullptr);
  EXPECT_EQ(pool_chunks(), 1u);
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(call_site_test, a_thread_in_a_slot_left_behind_holds_up_no_later_unload) {
  const std::uint8_t* first = nullptr;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    first = branch_destination(site());
  }
  std::uint32_t word = 1;  // counted in, and on its way through the slot left behind
  fake_platform::other_thread passing{address_of(first), {}, true};
  passing.block = fake_platform::block_holding(word);
  word = 0;
  show_registered({passing});
  injector::module_patches::unload(false);
  injector::module_patches::reopen();
  word = 1;
  const std::uint32_t before_unload = fake_platform::clock();
  injector::module_patches::unload(false);
  EXPECT_EQ(fake_platform::clock(), before_unload) << "it waited for a thread in no slot of its own";
  EXPECT_NE(injector::find_forwarder(first), nullptr);
  fake_platform::set_other_thread_views({});
}

// An author's toggle: a hook attached and detached again and again within one load. The slots
// of the ones before go back whenever the pool is full, with one hold of the threads each time.
TEST_F(call_site_test, a_hook_attached_and_detached_again_and_again_keeps_the_pool_to_one_chunk) {
  fake_platform::clear_calls();
  constexpr std::uint32_t changes = 5 * injector::records_per_chunk;
  for (std::uint32_t change = 0; change < changes; ++change) {
    setup_hooker toggled;
    ASSERT_EQ(toggled.attach(passing_hook("toggled")), attach_result::patched);
    ASSERT_EQ(game_call(), &callee_result_object);
  }
  EXPECT_EQ(pool_chunks(), 1u);
  EXPECT_LE(taken_slots(), injector::records_per_chunk);
  EXPECT_LE(fake_platform::count(fake_platform::call_kind::hold_threads), changes / (injector::records_per_chunk - 1));
  EXPECT_EQ(site_bytes(), original_bytes);
}

// A thread stands in a retired forwarder whose bypass leads into another forwarder: that one
// stays too until the thread has gone on, as the thread may yet reach it.
TEST_F(call_site_test, a_slot_that_a_thread_in_another_slot_is_heading_for_is_not_given_back) {
  injector::scoped_call below;
  ASSERT_EQ(below.redirect(site(), reinterpret_cast<const void*>(&original_callee), {}), attach_result::patched);
  const std::uint8_t* const heading_for = branch_destination(site());
  const std::uint8_t* standing_in = nullptr;
  {
    injector::scoped_call above;
    ASSERT_EQ(above.redirect(site(), reinterpret_cast<const void*>(&original_callee), {}), attach_result::patched);
    standing_in = branch_destination(site());
  }  // its bytes back: the site leads to the one below again, and its bypass too
  ASSERT_EQ(branch_destination(site()), heading_for);
  std::uint32_t word = 0;
  fake_platform::other_thread arriving{address_of(standing_in), {}, true};
  arriving.block = fake_platform::block_holding(word);
  fake_platform::set_other_thread_views({arriving});
  below.revert();
  reclaim_slots();
  EXPECT_NE(injector::find_forwarder(standing_in), nullptr);
  EXPECT_NE(injector::find_forwarder(heading_for), nullptr) << "given back while a thread was on its way into it";
  fake_platform::set_other_thread_views({});
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(standing_in), nullptr);
  EXPECT_EQ(injector::find_forwarder(heading_for), nullptr);
}

TEST_F(call_site_test, a_count_left_up_by_a_thread_that_never_came_back_holds_up_no_unload) {
  const std::uint8_t* forwarder = nullptr;
  // As a thread that left the hooked call by longjmp, or was ended inside, leaves it: counted
  // in, never out, and nowhere on its stack.
  std::uint32_t word = 1;
  fake_platform::other_thread gone{address_of(reinterpret_cast<const void*>(&original_callee)), {5, 6}, true};
  gone.block = fake_platform::block_holding(word);
  show_registered({gone});
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    forwarder = branch_destination(site());
  }
  const std::uint32_t before_unload = fake_platform::clock();
  injector::module_patches::unload(false);
  // One look, no wait; and the slot goes back once the pool needs it.
  EXPECT_EQ(fake_platform::clock(), before_unload);
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(forwarder), nullptr);
  EXPECT_EQ(game_call(), &callee_result_object);
  fake_platform::set_other_thread_views({});  // its word goes with this scope
}

TEST_F(call_site_test, an_unload_waits_for_a_thread_inside_however_long_it_takes) {
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  constexpr std::uint32_t hundred_seconds = 100000;
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach([&](inner_call inner) -> void* {
    inside = true;
    // Slow: it comes back once the unload has slept a hundred seconds by the fake clock.
    const std::uint32_t start = fake_platform::clock();
    while (fake_platform::clock() - start < hundred_seconds)
      test_support::yield_now();
    void* const result = inner();
    left = true;
    return result;
  }),
            attach_result::patched);
  const std::uint32_t return_address = address_of(forwarder_of(site())->entry) + 20;
  std::uint32_t counted = 1;
  void* result = nullptr;
  bool unload_ended_after_the_thread_left = false;
  test_support::run_in_threads(2, [&](int thread) {
    if (thread == 0) {
      result = game_call();
      counted = 0;  // as the thread's own word reads once it has counted out
      return;
    }
    while (!inside)
      test_support::yield_now();
    // What the unload's inspection sees of that thread: the forwarder's return address on its
    // stack, and its word counting it in.
    fake_platform::other_thread view{
        address_of(reinterpret_cast<const void*>(&original_callee)), {1, return_address, 2}, true};
    view.block = fake_platform::block_holding(counted);
    show_registered({view});
    injector::module_patches::unload(false);
    unload_ended_after_the_thread_left = left;
  });
  EXPECT_TRUE(unload_ended_after_the_thread_left) << "the unload ended while the thread was inside";
  EXPECT_EQ(result, &callee_result_object);
  EXPECT_GE(fake_platform::clock(), hundred_seconds);
  fake_platform::set_other_thread_views({});
}

TEST_F(call_site_test, a_thread_whose_own_block_cannot_be_found_is_taken_for_counted_in) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  ASSERT_NE(injector::thread_counting_word(), nullptr);
  EXPECT_FALSE(injector::calling_thread_counted_in(injector::module_patches::key()));
  fake_platform::lose_own_block();
  EXPECT_TRUE(injector::calling_thread_counted_in(injector::module_patches::key()));
}

// Where the forwarders count a thread in: its own word, or where there is none, their record.
struct counting_case {
  const char* name;
  bool word_refused;
};

class counting_test : public call_site_test, public ::testing::WithParamInterface<counting_case> {
 protected:
  void SetUp() override {
    if (GetParam().word_refused) {
      // The pool is made anew, and takes its word, on the first patch.
      fake_platform::refuse_thread_word();
      injector::forget_shared_state();
      platform::publish_shared_state_address(0);
    }
  }
};

TEST_P(counting_test, a_thread_is_counted_in_for_each_hooked_call_it_is_inside_and_out_after) {
  setup_hooker hooker;
  std::vector<bool> counted_in_hook;
  int depth = 0;
  ASSERT_EQ(hooker.attach([&](inner_call inner) -> void* {
    counted_in_hook.push_back(injector::calling_thread_counted_in(injector::module_patches::key()));
    if (depth++ == 0) game_call();  // a nested game call through the same site
    return inner();
  }),
            attach_result::patched);
  EXPECT_FALSE(injector::calling_thread_counted_in(injector::module_patches::key()));
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(counted_in_hook, (std::vector<bool>{true, true}));
  EXPECT_FALSE(injector::calling_thread_counted_in(injector::module_patches::key()));
  const injector::forwarder_record& forwarder = forwarder_at(site());
  EXPECT_EQ(injector::thread_counting_word() == nullptr, GetParam().word_refused);
  EXPECT_EQ(forwarder.in_flight.load(), 0);
}

TEST_P(counting_test, a_thread_counted_in_keeps_the_old_chain_until_it_has_left) {
  setup_hooker first;
  bool reclaimable_inside = true;
  ASSERT_EQ(first.attach([&](inner_call inner) -> void* {
    // While this thread runs the chain, changing it must not free the one it runs.
    reclaimable_inside = !injector::module_patches::threads_may_be_inside();
    return inner();
  }),
            attach_result::patched);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_FALSE(reclaimable_inside);
  EXPECT_FALSE(injector::module_patches::threads_may_be_inside());
}

// Chains replaced while another thread stays counted in: kept while it may run them, freed
// once it has ended, or, after a few changes, once a hold of it shows it inside no forwarder.
enum class counted_thread { ended, shown_nowhere, inside };

struct stuck_count_case {
  const char* name;
  counted_thread thread;
  bool freed_after_one_change;
  bool freed_after_many_changes;
};

class stuck_count_test : public call_site_test, public ::testing::WithParamInterface<stuck_count_case> {};

TEST_P(stuck_count_test, chains_replaced_while_a_thread_stays_counted_in_go_when_it_cannot_run_them) {
  setup_hooker kept;
  ASSERT_EQ(kept.attach(passing_hook("kept")), attach_result::patched);
  const std::uint32_t code = address_of(forwarder_at(site()).entry);
  std::uint32_t word = injector::registered_mark | 1;
  fake_platform::other_thread thread{
      GetParam().thread == counted_thread::inside ? code + 20 : code + 700, {1, 2}, true};
  thread.block = fake_platform::block_holding(word);
  thread.thread_id = 0x777;
  show_registered({thread});
  if (GetParam().thread == counted_thread::ended) fake_platform::end_thread(0x777);
  std::weak_ptr<int> first_replaced;
  for (unsigned change = 0; change < 12; ++change) {
    const auto capture = std::make_shared<int>(0);
    if (change == 0) first_replaced = capture;
    setup_hooker toggled;
    ASSERT_EQ(toggled.attach([capture](inner_call inner) { return inner(); }), attach_result::patched);
    toggled.revert();
    if (change == 1) {
      EXPECT_EQ(first_replaced.expired(), GetParam().freed_after_one_change) << "after the second change";
    }
  }
  EXPECT_EQ(first_replaced.expired(), GetParam().freed_after_many_changes) << "after twelve changes";
  fake_platform::set_other_thread_views({});
}

INSTANTIATE_TEST_SUITE_P(
    threads, stuck_count_test,
    ::testing::Values(stuck_count_case{"a_thread_that_has_ended", counted_thread::ended, true, true},
                      stuck_count_case{"a_thread_that_shows_itself_in_no_forwarder", counted_thread::shown_nowhere,
                                       false, true},
                      stuck_count_case{"a_thread_inside_a_forwarder", counted_thread::inside, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(places, counting_test,
                         ::testing::Values(counting_case{"in_the_threads_own_word", false},
                                           counting_case{"in_the_record_without_a_word", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
