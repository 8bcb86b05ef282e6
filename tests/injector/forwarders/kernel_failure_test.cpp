// Each kernel call of an attach, a game call and an unload refused in turn: the game keeps its
// bytes or the hook works, a call never reaches a forwarder that leads into a module that has
// gone, and no protection stays lifted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "forwarders/forwarder.h"
#include "forwarders/shared_state.h"
#include "injector/attach_result.h"
#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"
#include "injector/scoped_call.h"
#include "patching/relative_branch.h"
#include "platform/platform.h"

namespace {

using namespace test_support;
using fake_platform::call_kind;
using injector::attach_result;

class kernel_failure_test : public call_site_test, public ::testing::WithParamInterface<unsigned> {
 protected:
  std::uint32_t site_protection() const { return fake_platform::protection_at(site()); }
};

TEST_P(kernel_failure_test, an_attach_whose_nth_protection_change_is_refused_patches_fully_or_not_at_all) {
  const std::uint32_t protection_before = site_protection();
  fake_platform::fail_protection_change(GetParam());
  setup_hooker hooker;
  const attach_result result = hooker.attach(passing_hook("A"));
  EXPECT_EQ(site_protection(), protection_before);
  if (result == attach_result::patched) {
    EXPECT_TRUE(site_calls_the_trampoline());
    EXPECT_EQ(game_call(), &callee_result_object);
    EXPECT_EQ(trace, (std::vector<std::string>{"A", "callee"}));
  } else {
    EXPECT_EQ(result, attach_result::protection_refused) << injector::to_string(result);
    EXPECT_EQ(site_bytes(), original_bytes);
    EXPECT_FALSE(hooker.is_attached());
    EXPECT_EQ(game_call(), &callee_result_object);
    EXPECT_EQ(trace, std::vector<std::string>{"callee"});
  }
}

TEST_P(kernel_failure_test, an_unload_whose_nth_protection_change_is_refused_leaves_every_call_out_of_the_module) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::uint32_t protection_before = site_protection();
  fake_platform::fail_protection_change(GetParam());
  injector::module_patches::unload(false);
  EXPECT_EQ(site_protection(), protection_before);
  // A change refused once is asked for again: the game gets its own bytes back.
  EXPECT_EQ(site_bytes(), original_bytes);
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

TEST_F(call_site_test, an_unload_whose_protection_changes_stay_refused_leaves_the_site_leading_around_the_module) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::vector<std::uint8_t> patched = site_bytes();
  const std::uint32_t protection_before = fake_platform::protection_at(site());
  for (unsigned nth = 1; nth <= 64; ++nth)
    fake_platform::fail_protection_change(nth);
  injector::module_patches::unload(false);
  EXPECT_EQ(fake_platform::protection_at(site()), protection_before);
  EXPECT_EQ(site_bytes(), patched);
  const injector::forwarder_record* const forwarder = forwarder_of(site());
  ASSERT_NE(forwarder, nullptr);
  EXPECT_EQ(forwarder->state.load(), static_cast<std::uint32_t>(injector::forwarder_state::retired));
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

TEST_P(kernel_failure_test,
       an_unload_whose_nth_protection_change_and_the_next_are_refused_gives_back_bytes_and_protection) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::uint32_t protection_before = site_protection();
  fake_platform::fail_protection_change(GetParam());
  fake_platform::fail_protection_change(GetParam() + 1);
  injector::module_patches::unload(false);
  EXPECT_EQ(site_protection(), protection_before);
  EXPECT_EQ(site_bytes(), original_bytes);
}

// The first refused change, the second, and so on past the last one an attach or unload asks for.
INSTANTIATE_TEST_SUITE_P(refused_changes, kernel_failure_test, ::testing::Range(1u, 13u),
                         [](const auto& info) { return "change_" + std::to_string(info.param); });

TEST_F(call_site_test, a_thread_that_reaches_the_forwarder_after_the_unload_goes_around_the_module) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
  const std::uint8_t* const forwarder = branch_destination(site());
  injector::module_patches::unload(false);
  ASSERT_EQ(site_bytes(), original_bytes);
  // As a thread that had executed the patched call, and was held before the forwarder's first
  // instruction until the module had gone, goes on.
  point_site_at(forwarder);
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

struct reclaim_case {
  const char* name;
  bool a_thread_is_found_inside;
};

class reclaim_test : public call_site_test, public ::testing::WithParamInterface<reclaim_case> {};

TEST_P(reclaim_test, a_slot_left_at_unload_is_given_back_only_when_no_thread_is_found_in_it) {
  std::uint8_t* forwarder = nullptr;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("A")), attach_result::patched);
    forwarder = const_cast<std::uint8_t*>(branch_destination(site()));
  }
  // A thread standing in the slot, counted nowhere: as one on its way in from a site whose
  // bytes are already back.
  if (GetParam().a_thread_is_found_inside)
    fake_platform::set_other_threads({static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(forwarder))});
  injector::module_patches::unload(false);
  reclaim_slots();
  const injector::forwarder_record* const record = injector::find_forwarder(forwarder);
  if (!GetParam().a_thread_is_found_inside) {
    EXPECT_EQ(record, nullptr);
    return;
  }
  ASSERT_NE(record, nullptr) << "given back while a thread was inside";
  EXPECT_EQ(record->state.load(), static_cast<std::uint32_t>(injector::forwarder_state::retired));
}

INSTANTIATE_TEST_SUITE_P(inspections, reclaim_test,
                         ::testing::Values(reclaim_case{"nobody_inside", false}, reclaim_case{"a_thread_inside", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same call site, located by another type: a second manager, as another module's would be.
struct same_site_again {
  static std::uint8_t* locate(std::uint32_t address) { return game::image_address::locate(address); }
};
using second_hooker = injector::function_hooker<injector::scoped_call, game::setup_call_site, void*(), same_site_again>;

TEST_F(call_site_test, a_forwarder_folded_away_by_a_later_patch_is_given_back_with_its_own_slot) {
  const std::uint8_t* first_forwarder = nullptr;
  {
    auto first = std::make_unique<setup_hooker>();
    ASSERT_EQ(first->attach(passing_hook("A")), attach_result::patched);
    first_forwarder = branch_destination(site());
    second_hooker second;
    ASSERT_EQ(second.attach([](second_hooker::inner_call inner) { return inner(); }), attach_result::patched);
    first.reset();  // its patch lies under the second: its forwarder retires and stays
    ASSERT_NE(injector::find_forwarder(first_forwarder), nullptr);
  }  // the second puts back the game's own bytes, folding through the first's forwarder
  EXPECT_EQ(site_bytes(), original_bytes);
  injector::module_patches::unload(false);
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(first_forwarder), nullptr);
  second_hooker::manager_type::release_shared_instance();
}

// The published address overwritten between two loads: the second module makes a pool of its
// own, and the first one's forwarder lies in a pool it did not find through the address. It
// recognises that forwarder all the same, and puts back what it recorded.
TEST_F(call_site_test, bytes_leading_to_a_pool_not_found_through_the_published_address_are_folded_back) {
  const std::uint8_t* first_forwarder = nullptr;
  {
    auto first = std::make_unique<setup_hooker>();
    ASSERT_EQ(first->attach(passing_hook("A")), attach_result::patched);
    first_forwarder = branch_destination(site());
    platform::publish_shared_state_address(0);
    injector::forget_shared_state();
    second_hooker second;
    ASSERT_EQ(second.attach([](second_hooker::inner_call inner) { return inner(); }), attach_result::patched);
    ASSERT_NE(injector::shared_state(), injector::chunk_holding(first_forwarder)) << "one pool for both";
    first.reset();  // under the second: retired in place
    ASSERT_NE(injector::find_forwarder(first_forwarder), nullptr);
  }
  EXPECT_EQ(site_bytes(), original_bytes);
  second_hooker::manager_type::release_shared_instance();
}

// As two copies of a plugin loaded and unloaded in turn, the top one never the one unloaded:
// each new patch goes over the last, which is then withdrawn under it and leaves its forwarder
// retired. The entries of those forwarders, oldest first; the last patch still stands.
std::vector<const std::uint8_t*> stack_retired_forwarders(std::uint8_t* site, int retired,
                                                          std::unique_ptr<injector::scoped_call>& top) {
  std::vector<const std::uint8_t*> entries;
  top = std::make_unique<injector::scoped_call>();
  EXPECT_EQ(top->redirect(site, reinterpret_cast<const void*>(&original_callee), {}), attach_result::patched);
  for (int loaded = 0; loaded < retired; ++loaded) {
    entries.push_back(branch_destination(site));
    auto above = std::make_unique<injector::scoped_call>();
    EXPECT_EQ(above->redirect(site, reinterpret_cast<const void*>(&original_callee), {}), attach_result::patched);
    top->revert();
    top = std::move(above);
  }
  return entries;
}

TEST_F(call_site_test, a_site_with_a_hundred_retired_forwarders_stacked_folds_back_to_the_game_bytes) {
  std::unique_ptr<injector::scoped_call> top;
  const std::vector<const std::uint8_t*> retired = stack_retired_forwarders(site(), 100, top);
  ASSERT_FALSE(HasFailure());
  for (const std::uint8_t* entry : retired)
    ASSERT_NE(injector::find_forwarder(entry), nullptr);
  top->revert();
  EXPECT_EQ(site_bytes(), original_bytes);
  // Every forwarder folded through is given back with the module's own.
  injector::module_patches::unload(false);
  reclaim_slots();
  for (std::size_t at = 0; at < retired.size(); ++at)
    EXPECT_EQ(injector::find_forwarder(retired[at]), nullptr) << "forwarder " << at << " of " << retired.size();
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

// Corrupted records that lead round a cycle of this many forwarders: the fold stops when it
// comes round, with the site leading to one of them, which passes the call on.
class corrupted_cycle_test : public call_site_test, public ::testing::WithParamInterface<int> {};

TEST_P(corrupted_cycle_test, records_that_lead_round_a_cycle_end_the_fold_with_the_site_leading_around) {
  const int cycle = GetParam();
  std::unique_ptr<injector::scoped_call> top;
  const std::vector<const std::uint8_t*> retired = stack_retired_forwarders(site(), cycle, top);
  ASSERT_FALSE(HasFailure());
  // The first forwarder's record of the bytes it replaced says the site led to the last one.
  injector::forwarder_record* const corrupted = injector::find_forwarder(retired.front());
  ASSERT_NE(corrupted, nullptr);
  const std::vector<std::uint8_t> to_the_last = call_site.call_to(retired.back());
  std::memcpy(corrupted->replaced, to_the_last.data(), 5);
  top->revert();
  bool leads_into_the_cycle = false;
  for (const std::uint8_t* entry : retired)
    leads_into_the_cycle = leads_into_the_cycle || site_bytes() == call_site.call_to(entry);
  EXPECT_TRUE(leads_into_the_cycle);
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
  // The site still leads there: the pool keeps that slot whatever it gives back.
  const std::uint8_t* const led_to = branch_destination(site());
  injector::module_patches::unload(false);
  reclaim_slots();
  const injector::forwarder_record* const kept = injector::find_forwarder(led_to);
  ASSERT_NE(kept, nullptr) << "the slot the site leads to was given back";
  EXPECT_EQ(kept->state.load(), static_cast<std::uint32_t>(injector::forwarder_state::retired));
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, std::vector<std::string>{"callee"});
}

INSTANTIATE_TEST_SUITE_P(lengths, corrupted_cycle_test, ::testing::Values(1, 2, 3, 7), [](const auto& info) {
  return "of_" + std::to_string(info.param) + (info.param == 1 ? "_forwarder" : "_forwarders");
});

}  // namespace

namespace {

// Another module, still loaded, whose patch this module's lies over: its forwarder, retired when
// it detached, is still its own when this module's patch folds through it. A thread of its still
// in that forwarder's call is inside that module, which must wait for it at its unload.
TEST_F(call_site_test, a_forwarder_of_a_module_still_loaded_stays_that_module_s_when_a_later_patch_folds_through_it) {
  static const char other_module = 0;
  const std::uint32_t other_key = injector::address_value(&other_module);
  injector::forwarder_record* theirs = nullptr;
  {
    const injector::code_lock lock;
    theirs = injector::take_forwarder(injector::forwarder_kind::call_site, site(), original_bytes.data(),
                                      reinterpret_cast<const void*>(&other_callee), {},
                                      const_cast<std::uint8_t*>(branch_destination(site())), other_key);
    ASSERT_NE(theirs, nullptr);
    std::uint8_t branch[5];
    injector::relative_branch{injector::relative_branch::call, injector::address_value(theirs->entry)}.encode(
        injector::address_value(site()), branch);
    ASSERT_TRUE(injector::write_code_atomically(site(), branch, 5));
  }
  {
    setup_hooker ours;
    ASSERT_EQ(ours.attach(passing_hook("A")), attach_result::patched);
    // The other module detaches while a thread of its is inside its call: its branch lies under
    // ours, so it retires its forwarder in place.
    injector::retire_forwarder(*theirs, false);
  }  // ours goes: the game gets its bytes back, folded through the other module's forwarder
  EXPECT_EQ(site_bytes(), original_bytes);
  std::uint32_t word = injector::registered_mark | 1;
  fake_platform::other_thread inside{injector::address_value(theirs->entry) + 16, {}, true};
  inside.block = fake_platform::block_holding(word);
  fake_platform::set_other_thread_views({inside});
  injector::register_thread_block(inside.block);
  EXPECT_TRUE(injector::other_threads_inside(other_key)) << "the other module would unload under its thread";
  fake_platform::set_other_thread_views({});
}

}  // namespace
