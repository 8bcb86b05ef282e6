// How an unload waits for the threads inside the module: as long as one shows itself in a
// forwarder, whatever the clock says; not at all for a count that no thread will bring down.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "injector/attach_result.h"
#include "injector/call_site_fixture.h"
#include "injector/module_patches.h"
#include "platform/fake_platform.h"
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

// What the other thread shows of itself, and whether the forwarder's count is then taken for
// one left by a thread that will not come back.
struct view_case {
  const char* name;
  int instruction_pointer_at;  // bytes into the forwarder's code; -1: elsewhere
  int stack_word_at;           // likewise, for one word among others on its stack
  bool stack_known;
  bool forgotten;
};

class forgetting_test : public call_site_test, public ::testing::WithParamInterface<view_case> {};

TEST_P(forgetting_test, a_count_is_forgotten_only_when_no_thread_shows_itself_in_the_forwarder) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  injector::forwarder_record& forwarder = forwarder_at(site());
  const std::uint32_t code = address_of(forwarder.entry);
  const std::uint32_t elsewhere = address_of(reinterpret_cast<const void*>(&original_callee));
  const view_case& view = GetParam();
  const auto at = [&](int offset) { return offset < 0 ? elsewhere : code + static_cast<std::uint32_t>(offset); };
  fake_platform::set_other_thread_views(
      {{elsewhere, {elsewhere, 7, 0}, true},
       {at(view.instruction_pointer_at), {0, elsewhere, at(view.stack_word_at), 12}, view.stack_known}});
  forwarder.in_flight.store(1);  // counted in
  EXPECT_EQ(injector::forget_threads_gone(injector::module_patches::key()), view.forgotten);
  EXPECT_EQ(forwarder.in_flight.load(), view.forgotten ? 0 : 1);
  forwarder.in_flight.store(0);
}

INSTANTIATE_TEST_SUITE_P(
    views, forgetting_test,
    ::testing::Values(view_case{"a_thread_elsewhere_with_nothing_of_it_on_its_stack", -1, -1, true, true},
                      view_case{"a_thread_at_the_forwarders_first_instruction", 0, -1, true, false},
                      view_case{"a_thread_at_the_forwarders_last_byte", 511, -1, true, false},
                      view_case{"a_thread_just_past_the_forwarder", 512, -1, true, true},
                      view_case{"a_thread_that_will_return_into_the_forwarder", -1, 40, true, false},
                      view_case{"a_thread_interrupted_in_the_forwarder_and_handling_it", -1, 3, true, false},
                      view_case{"a_thread_whose_stack_cannot_be_read", -1, -1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(call_site_test, a_count_is_not_forgotten_when_the_threads_cannot_be_held) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  injector::forwarder_record& forwarder = forwarder_at(site());
  forwarder.in_flight.store(1);
  fake_platform::fail_thread_holding();
  EXPECT_FALSE(injector::forget_threads_gone(injector::module_patches::key()));
  EXPECT_EQ(forwarder.in_flight.load(), 1);
  forwarder.in_flight.store(0);
}

TEST_F(call_site_test, a_count_left_up_by_a_thread_that_never_came_back_holds_up_no_unload) {
  const std::uint8_t* forwarder = nullptr;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    forwarder = branch_destination(site());
    // As a thread that left the hooked call by longjmp, or was ended inside, leaves it:
    // counted in, never out, and nowhere on any thread's stack.
    forwarder_at(site()).in_flight.store(1);
  }
  const std::uint32_t before_unload = fake_platform::clock();
  injector::module_patches::unload(false);
  // A moment's wait for the count to come down, then the inspection: not the wait of a
  // thread inside, and the slot goes back to the pool.
  EXPECT_LT(fake_platform::clock() - before_unload, 100u);
  EXPECT_EQ(injector::find_forwarder(forwarder), nullptr);
  EXPECT_EQ(game_call(), &callee_result_object);
  // The next module (here the same one, loaded again) neither counts it nor waits for it.
  injector::module_patches::reopen();
  EXPECT_EQ(injector::module_patches::threads_inside(), 0);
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
  void* result = nullptr;
  bool unload_ended_after_the_thread_left = false;
  test_support::run_in_threads(2, [&](int thread) {
    if (thread == 0) {
      result = game_call();
      return;
    }
    while (!inside)
      test_support::yield_now();
    // What the unload's inspection sees of that thread: the forwarder's return address on its stack.
    fake_platform::set_other_thread_views(
        {{address_of(reinterpret_cast<const void*>(&original_callee)), {1, return_address, 2}, true}});
    injector::module_patches::unload(false);
    unload_ended_after_the_thread_left = left;
  });
  EXPECT_TRUE(unload_ended_after_the_thread_left) << "the unload ended while the thread was inside";
  EXPECT_EQ(result, &callee_result_object);
  EXPECT_GE(fake_platform::clock(), hundred_seconds);
  fake_platform::set_other_thread_views({});
}

}  // namespace
