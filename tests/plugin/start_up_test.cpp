// Start-up, arming and teardown of the plugin against a fake game image, with the exit handlers
// run by hand in the order the run-time runs them at unload.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "events/setup_event.h"
#include "game/game_interface.h"
#include "game/release_probes.h"
#include "injector/hooker_registry.h"
#include "platform/fake_platform.h"
#include "plugin/death_message_handler.h"
#include "plugin/install_death_handler.h"
#include "plugin/register_death_callback.h"
#include "support/counting_allocator.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/platform_test.h"

namespace {

using fake_platform::call_kind;
using setup_manager = events::setup_hooker::manager_type;

// The fake setup call returns this variable's address, so a test can tell that the callee's result
// came back through the hook. Its value is not read.
int setup_result = 0;
int setup_calls = 0;

void* INJECTOR_CDECL setup_callee() {
  ++setup_calls;
  return &setup_result;
}

// One release number and the word which, placed at the probe address, should make identification
// settle on that release. Release 0 is the case where no known release is recognised.
struct release_case {
  std::int32_t release;
  std::uint32_t probe_address;
  std::uint32_t probe_value;
};

class start_up_test : public test_support::platform_test, public ::testing::WithParamInterface<release_case> {
 protected:
  // Members are already built when this body runs, so original_call holds the site before any
  // hook. The death routine's bytes must be written first and recorded afterwards, because the
  // tests compare against that record.
  start_up_test() {
    setup_calls = 0;
    const std::uint8_t death_routine_bytes[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC};
    std::memcpy(death_routine(), death_routine_bytes, sizeof death_routine_bytes);
    original_death_routine = death_routine_bytes_now();
    image.put_u32(GetParam().probe_address, GetParam().probe_value);
  }

  void TearDown() override {
    unload();
    platform_test::TearDown();
  }

  // The exit handlers, last registered first.
  static void unload() {
    // Hooks go first, so the game's call no longer leads to the trampoline when the manager and
    // the event behind it are destroyed. Tests that unload by themselves reach this again from
    // TearDown, so each step must also work with nothing left to undo.
    injector::hooker_registry<events::setup_hooker>::release_all();
    setup_manager::release_shared_instance();
    events::destroy_setup_event();
    plugin::restore_death_routine();
  }

  std::uint8_t* death_routine() const { return image.at(game::death_routine); }
  std::vector<std::uint8_t> death_routine_bytes_now() const { return {death_routine(), death_routine() + 5}; }
  std::vector<std::uint8_t> jump_to_handler() const {
    // A relative jump counts from the end of its five bytes, and unsigned wrap-around covers a
    // handler below the routine. With the routine at 0x400000 and the handler at 0x500000, the
    // displacement is 0x500000 - 0x400005 = 0xFFFFB, stored low byte first: E9 FB FF 0F 00.
    const std::uint32_t displacement =
        injector::address_value(reinterpret_cast<const void*>(&plugin::death_message_handler)) -
        (injector::address_value(death_routine()) + 5);
    return {0xE9, static_cast<std::uint8_t>(displacement), static_cast<std::uint8_t>(displacement >> 8),
            static_cast<std::uint8_t>(displacement >> 16), static_cast<std::uint8_t>(displacement >> 24)};
  }

  test_support::fake_game_image image;
  test_support::executable_call_site game_call{image, reinterpret_cast<const void*>(&setup_callee)};
  // Depends on declaration order: image, then the call site built in it, then this copy of the
  // bytes the site starts with.
  std::vector<std::uint8_t> original_call = game_call.bytes();
  std::vector<std::uint8_t> original_death_routine;
};

class served_start_up_test : public start_up_test {};

TEST_P(served_start_up_test, start_up_hooks_the_call_and_leaves_the_death_routine_alone) {
  plugin::register_death_callback();
  EXPECT_EQ(events::setup_event().after_list.size(), 1u);
  EXPECT_TRUE(events::setup_event().before_list.empty());
  EXPECT_EQ(game_call.bytes(), game_call.call_to(reinterpret_cast<const void*>(&setup_manager::trampoline)));
  // Registering only hooks the setup call; the jump is written later, when that call returns.
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, the_first_return_of_the_call_arms_the_death_routine) {
  plugin::register_death_callback();
  // Runs the patched site: the trampoline calls setup_callee, then the registered callback writes
  // the jump, and the callee's result still reaches the caller.
  EXPECT_EQ(game_call(), &setup_result);
  EXPECT_EQ(setup_calls, 1);
  EXPECT_EQ(death_routine_bytes_now(), jump_to_handler());
  // The page must not stay writable once the jump is in.
  EXPECT_EQ(fake_platform::protection_at(death_routine()), platform::page_execute_read);
}

TEST_P(served_start_up_test, later_calls_write_the_same_jump_and_keep_the_first_backup) {
  plugin::register_death_callback();
  game_call();
  game_call();
  game_call();
  EXPECT_EQ(setup_calls, 3);
  EXPECT_EQ(death_routine_bytes_now(), jump_to_handler());
  // By the second call the routine already begins with the jump. Saving again would make that jump
  // the backup, and unloading would then restore a jump to the handler instead of the game's
  // bytes.
  const auto& backup = plugin::death_routine_backup();
  EXPECT_EQ(std::vector<std::uint8_t>(backup.saved_bytes(), backup.saved_bytes() + 5), original_death_routine);
}

TEST_P(served_start_up_test, unload_puts_back_the_call_and_then_the_death_routine) {
  plugin::register_death_callback();
  game_call();
  // The steps of unload are spelled out here so that the state between them can be checked.
  injector::hooker_registry<events::setup_hooker>::release_all();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), jump_to_handler());  // not yet: its owner goes last
  setup_manager::release_shared_instance();
  events::destroy_setup_event();
  plugin::restore_death_routine();
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  game_call();  // the game's call is its own again and re-arms nothing
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, unload_before_the_first_call_changes_nothing_more) {
  plugin::register_death_callback();
  // No game call was made, so the routine was never armed, and restoring it must leave its bytes
  // as they are.
  unload();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
}

TEST_P(served_start_up_test, a_whole_life_of_the_plugin_frees_everything_it_allocates) {
  const auto live = [this] {
    plugin::register_death_callback();
    game_call();
    game_call();
    unload();
  };
  live();  // the first life lets the test double's records grow to their size
  // Counted between two lives, so only what the second one fails to free can make the numbers
  // differ.
  const std::size_t live_before = test_support::live_allocations();
  live();
  EXPECT_EQ(test_support::live_allocations(), live_before);
}

INSTANTIATE_TEST_SUITE_P(releases, served_start_up_test,
                         ::testing::Values(release_case{1001, 0x401000, 0x53EC8B55},
                                           release_case{1002, 0x401000, 0x16197BE9}),
                         [](const auto& info) { return std::to_string(info.param.release); });

// Releases that are identified, or found unknown, but not hooked: the callback still joins the
// event's list, yet the call site and the death routine keep their bytes.
class unserved_start_up_test : public start_up_test {};

TEST_P(unserved_start_up_test, nothing_of_the_game_is_ever_changed) {
  plugin::register_death_callback();
  EXPECT_EQ(game::game_version(), GetParam().release);
  EXPECT_EQ(events::setup_event().after_list.size(), 1u);
  game_call();
  EXPECT_EQ(setup_calls, 1);
  unload();
  EXPECT_EQ(game_call.bytes(), original_call);
  EXPECT_EQ(death_routine_bytes_now(), original_death_routine);
  // Identification read the probes; nothing else ever lifted a protection.
  std::set<const void*> probes;
  // Reading a probe may lift the protection at its address, so these addresses are the permitted
  // ones; a change recorded anywhere else fails the test.
  for (const auto& probe : game::release_probes)
    probes.insert(image.at(probe.address));
  for (const auto& call : fake_platform::calls()) {
    if (call.kind == call_kind::change_protection) {
      EXPECT_EQ(probes.count(call.address), 1u) << call.address;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(releases, unserved_start_up_test,
                         ::testing::Values(release_case{0, 0x401000, 0}, release_case{1011, 0x8245BC, 38079},
                                           release_case{1101, 0x8252FC, 38079}, release_case{1111, 0x82533C, 38079},
                                           release_case{3200, 0x858D51, 0x3539F633},
                                           release_case{3210, 0x858C61, 0x3539F633}),
                         [](const auto& info) { return std::to_string(info.param.release); });

}  // namespace
