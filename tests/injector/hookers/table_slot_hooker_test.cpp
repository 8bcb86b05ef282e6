// Hooks on one slot of a class's virtual table: every call through the slot runs the chain, the
// innermost call runs the routine the slot pointed at, and only the slot's own 4 bytes are ever
// written. The table lies in a read-only page of the game's image, its routines in code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarders/forwarder.h"
#include "game/game_image.h"
#include "injector/attach_result.h"
#include "injector/detail/module_patches.h"
#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hookers/actor_class.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"
#include "injector/scoped_slot.h"
#include "injector/toolchain.h"
#include "platform/platform.h"

namespace {

using namespace test_support;
using injector::attach_result;

constexpr std::uint32_t table_address = 0x5F1000;        // the class's table, in read-only data
constexpr std::uint32_t adding_address = 0x5F0200;       // value + argument
constexpr std::uint32_t subtracting_address = 0x5F0240;  // value - argument
constexpr std::uint32_t uncommitted_address = 0x5F3000;  // a page the tests may take away
constexpr std::uint32_t hooked_index = 1;
constexpr std::uint32_t neighbour_index = 2;

using member = injector::member_call<int(standin_object*, int)>;
using slot_hooker =
    injector::table_slot_hooker<injector::table_slot(table_address, hooked_index), member, game::image_address>;
using neighbour_hooker =
    injector::table_slot_hooker<injector::table_slot(table_address, neighbour_index), member, game::image_address>;
// The same slot located by another type: a second manager, as another module's would be.
struct same_slot_again {
  static std::uint8_t* locate(std::uint32_t address) { return game::image_address::locate(address); }
};
using second_slot_hooker =
    injector::table_slot_hooker<injector::table_slot(table_address, hooked_index), member, same_slot_again>;
struct nowhere {
  static std::uint8_t* locate(std::uint32_t) { return nullptr; }
};
using null_slot_hooker = injector::table_slot_hooker<0, member, nowhere>;

// Another module's replacement, written into the slot by hand after ours: it calls what the slot
// held before it.
method foreign_previous = nullptr;
int INJECTOR_THISCALL foreign_replacement(standin_object* self, int argument) {
  trace.push_back("foreign");
  return foreign_previous(self, argument) + 1000;
}

slot_hooker::hook_function adding_hook(std::string name, int added) {
  return [name, added](slot_hooker::inner_call inner, standin_object* self, int argument) {
    trace.push_back(name);
    return inner(self, argument) + added;
  };
}

class table_slot_test : public call_site_test {
 protected:
  table_slot_test() {
    write_actor_routines(image, adding_address, subtracting_address);
    for (std::uint32_t index = 0; index < 4; ++index)
      put_slot(index, image.at(index % 2 == 0 ? subtracting_address : adding_address));
    fake_platform::map(image.at(table_address), fake_platform::page_size, platform::page_readonly);
    object.table = injector::address_value(image.at(table_address));
    table_before = table_bytes();
    foreign_previous = nullptr;
  }

  void TearDown() override {
    injector::hooker_registry::release<slot_hooker>();
    slot_hooker::manager_type::release_shared_instance();
    neighbour_hooker::manager_type::release_shared_instance();
    second_slot_hooker::manager_type::release_shared_instance();
    null_slot_hooker::manager_type::release_shared_instance();
    call_site_test::TearDown();
  }

  std::uint8_t* slot(std::uint32_t index = hooked_index) const {
    return image.at(injector::table_slot(table_address, index));
  }
  std::uint8_t* slot_value(std::uint32_t index = hooked_index) const {
    std::uint32_t value;
    std::memcpy(&value, slot(index), sizeof value);
    return injector::address_from_value(value);
  }
  // Writes as the game's loader (or another module) does, past the page's protection.
  void put_slot(std::uint32_t index, const void* pointer) const {
    const std::uint32_t value = injector::address_value(pointer);
    std::memcpy(slot(index), &value, sizeof value);
  }
  std::vector<std::uint8_t> table_bytes() const { return {slot(0), slot(0) + 16}; }
  std::uint32_t table_protection() const { return fake_platform::protection_at(slot()); }

  // The game's virtual call of the fixture's object.
  int virtual_call(std::uint32_t index, int argument) { return test_support::virtual_call(object, index, argument); }

  // The slot points to a live forwarder of a patch of this slot.
  bool slot_leads_to_live_forwarder() const {
    const injector::forwarder_record* const forwarder = injector::find_forwarder(slot_value());
    return forwarder != nullptr && forwarder->site == slot() &&
           forwarder->state.load() == static_cast<std::uint32_t>(injector::forwarder_state::live);
  }

  standin_object object{0, 100};
  std::vector<std::uint8_t> table_before;
};

TEST_F(table_slot_test, every_call_through_the_slot_runs_the_hook_and_the_inner_call_runs_the_routine) {
  slot_hooker hooker;
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  EXPECT_TRUE(slot_leads_to_live_forwarder());
  EXPECT_EQ(hooker.shared_manager()->patch().previous_destination(), image.at(adding_address));
  EXPECT_EQ(virtual_call(hooked_index, 20), 121);
  object.value = -7;
  EXPECT_EQ(virtual_call(hooked_index, 3), -3);
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(table_protection(), platform::page_readonly);
  hooker.revert();
  EXPECT_EQ(table_bytes(), table_before);
  EXPECT_EQ(table_protection(), platform::page_readonly);
  trace.clear();
  EXPECT_EQ(virtual_call(hooked_index, 3), -4);
  EXPECT_TRUE(trace.empty());
}

TEST_F(table_slot_test, hooks_chain_in_attach_order_and_the_last_to_go_puts_the_slot_back) {
  slot_hooker inner;
  slot_hooker outer;
  ASSERT_EQ(inner.attach(adding_hook("inner", 1)), attach_result::patched);
  ASSERT_EQ(outer.attach([](slot_hooker::inner_call next, standin_object* self, int argument) {
    trace.push_back("outer");
    return 2 * next(self, argument + 1);
  }),
            attach_result::patched);
  EXPECT_EQ(virtual_call(hooked_index, 5), 2 * (100 + 6 + 1));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  inner.revert();
  EXPECT_TRUE(slot_leads_to_live_forwarder());
  trace.clear();
  EXPECT_EQ(virtual_call(hooked_index, 5), 2 * 106);
  EXPECT_EQ(trace, std::vector<std::string>{"outer"});
  outer.revert();
  EXPECT_EQ(table_bytes(), table_before);
}

TEST_F(table_slot_test, a_neighbouring_slot_written_by_another_module_meanwhile_keeps_its_pointer) {
  slot_hooker hooker;
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  EXPECT_EQ(slot_value(hooked_index - 1), image.at(subtracting_address));
  EXPECT_EQ(slot_value(neighbour_index), image.at(subtracting_address));
  // Another module takes both neighbours while our hook stands; ours going must not touch them.
  put_slot(hooked_index - 1, image.at(adding_address));
  put_slot(neighbour_index, image.at(adding_address));
  hooker.revert();
  EXPECT_EQ(slot_value(), image.at(adding_address));
  EXPECT_EQ(slot_value(hooked_index - 1), image.at(adding_address));
  EXPECT_EQ(slot_value(neighbour_index), image.at(adding_address));
}

// What the slot may hold, or where it may lie, and what attaching then answers; refused, nothing
// is touched and no protection lifted.
struct slot_case {
  const char* name;
  std::function<void(const fake_game_image& image, std::uint8_t* slot)> prepare;
  attach_result expected;
};

void point(std::uint8_t* slot, const void* pointer) {
  const std::uint32_t value = injector::address_value(pointer);
  std::memcpy(slot, &value, sizeof value);
}

class slot_refusal_test : public table_slot_test, public ::testing::WithParamInterface<slot_case> {};

TEST_P(slot_refusal_test, attaching_says_what_became_of_the_slot) {
  GetParam().prepare(image, slot());
  const std::vector<std::uint8_t> before = table_bytes();
  const std::uint32_t protection_before = table_protection();
  fake_platform::clear_calls();
  slot_hooker hooker;
  const attach_result result = hooker.attach(adding_hook("A", 1));
  EXPECT_EQ(result, GetParam().expected) << injector::to_string(result);
  if (result == attach_result::patched) {
    EXPECT_TRUE(slot_leads_to_live_forwarder());
    return;
  }
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_FALSE(hooker.is_patched());
  EXPECT_EQ(table_bytes(), before);
  EXPECT_EQ(table_protection(), protection_before);
  for (const fake_platform::call& call : fake_platform::calls())
    EXPECT_FALSE(call.kind == fake_platform::call_kind::change_protection && call.succeeded) << "a protection lifted";
}

INSTANTIATE_TEST_SUITE_P(
    slots, slot_refusal_test,
    ::testing::Values(
        slot_case{"a_slot_pointing_into_code", [](const fake_game_image&, std::uint8_t*) {}, attach_result::patched},
        slot_case{"a_slot_pointing_into_writable_code",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::map(image.at(adding_address), 1, platform::page_execute_readwrite);
                  },
                  attach_result::patched},
        slot_case{"a_null_pointer", [](const fake_game_image&, std::uint8_t* slot) { point(slot, nullptr); },
                  attach_result::not_a_code_pointer},
        slot_case{"a_pointer_into_read_only_data",
                  [](const fake_game_image& image, std::uint8_t* slot) { point(slot, image.at(table_address + 64)); },
                  attach_result::not_a_code_pointer},
        slot_case{"a_pointer_into_writable_data",
                  [](const fake_game_image& image, std::uint8_t* slot) {
                    fake_platform::map(image.at(uncommitted_address), 1, platform::page_readwrite);
                    point(slot, image.at(uncommitted_address));
                  },
                  attach_result::not_a_code_pointer},
        slot_case{"a_pointer_into_uncommitted_memory",
                  [](const fake_game_image& image, std::uint8_t* slot) {
                    fake_platform::unmap(image.at(uncommitted_address), 1);
                    point(slot, image.at(uncommitted_address));
                  },
                  attach_result::not_a_code_pointer},
        slot_case{"a_pointer_into_a_guard_page_of_code",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::map(image.at(adding_address), 1, platform::page_execute_read | platform::page_guard);
                  },
                  attach_result::not_a_code_pointer},
        slot_case{"a_slot_in_uncommitted_memory",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::unmap(image.at(table_address), fake_platform::page_size);
                  },
                  attach_result::site_unreadable},
        slot_case{"a_slot_in_a_page_no_one_may_read",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::map(image.at(table_address), 1, platform::page_noaccess);
                  },
                  attach_result::site_unreadable},
        slot_case{"a_slot_in_a_guard_page",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::map(image.at(table_address), 1, platform::page_readonly | platform::page_guard);
                  },
                  attach_result::site_unreadable},
        slot_case{"a_slot_in_writable_data",
                  [](const fake_game_image& image, std::uint8_t*) {
                    fake_platform::map(image.at(table_address), 1, platform::page_readwrite);
                  },
                  attach_result::patched},
        slot_case{"a_slot_while_the_module_unloads",
                  [](const fake_game_image&, std::uint8_t*) { injector::module_patches::unload(false); },
                  attach_result::unloading}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(table_slot_test, a_null_slot_is_unreadable) {
  null_slot_hooker hooker;
  EXPECT_EQ(hooker.attach([](null_slot_hooker::inner_call inner, standin_object* self, int argument) {
    return inner(self, argument);
  }),
            attach_result::site_unreadable);
  EXPECT_FALSE(hooker.is_patched());
}

TEST_F(table_slot_test, a_slot_another_module_wrote_after_ours_keeps_its_pointer_and_reaches_the_routine) {
  slot_hooker hooker;
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  foreign_previous = reinterpret_cast<method>(slot_value());
  put_slot(hooked_index, reinterpret_cast<const void*>(&foreign_replacement));
  // The foreign routine lies in the test's own code, which the platform double does not know.
  fake_platform::map(reinterpret_cast<const void*>(&foreign_replacement), 1, platform::page_execute_read);
  EXPECT_EQ(virtual_call(hooked_index, 5), 100 + 5 + 1 + 1000);
  EXPECT_EQ(trace, (std::vector<std::string>{"foreign", "A"}));
  injector::module_patches::unload(false);
  EXPECT_EQ(slot_value(), reinterpret_cast<std::uint8_t*>(&foreign_replacement));
  // Its call of what it replaced goes through our retired forwarder, around the module.
  const injector::forwarder_record* const ours =
      injector::find_forwarder(reinterpret_cast<std::uint8_t*>(foreign_previous));
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->state.load(), static_cast<std::uint32_t>(injector::forwarder_state::retired));
  trace.clear();
  EXPECT_EQ(virtual_call(hooked_index, 5), 100 + 5 + 1000);
  EXPECT_EQ(trace, std::vector<std::string>{"foreign"});
  EXPECT_EQ(table_protection(), platform::page_readonly);
}

TEST_F(table_slot_test, a_hook_stacked_on_ours_by_another_manager_folds_back_to_the_table_s_own_pointer) {
  const std::uint8_t* first_forwarder = nullptr;
  {
    auto first = std::make_unique<slot_hooker>();
    ASSERT_EQ(first->attach(adding_hook("first", 1)), attach_result::patched);
    first_forwarder = slot_value();
    second_slot_hooker second;
    ASSERT_EQ(second.attach([](second_slot_hooker::inner_call inner, standin_object* self, int argument) {
      trace.push_back("second");
      return inner(self, argument) + 10;
    }),
              attach_result::patched);
    EXPECT_EQ(virtual_call(hooked_index, 5), 100 + 5 + 1 + 10);
    EXPECT_EQ(trace, (std::vector<std::string>{"second", "first"}));
    first.reset();  // under the second: its forwarder retires and stays
    ASSERT_NE(injector::find_forwarder(first_forwarder), nullptr);
    trace.clear();
    EXPECT_EQ(virtual_call(hooked_index, 5), 100 + 5 + 10);
    EXPECT_EQ(trace, std::vector<std::string>{"second"});
  }  // the second puts back the table's own pointer, folding through the first's forwarder
  EXPECT_EQ(table_bytes(), table_before);
  injector::module_patches::unload(false);
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(first_forwarder), nullptr);
}

// A game thread that read the slot (our forwarder's address) into a register and was held before
// its call, as `mov edx, [eax+4]; call edx` may be: once the hook is gone and the slot is the
// table's again, the forwarder it is about to call stays while it holds the address, and goes
// once it holds it no more.
class held_register_test : public table_slot_test, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(held_register_test, a_retired_slot_forwarder_stays_while_a_held_thread_has_its_address_in_that_register) {
  const std::uint8_t* forwarder = nullptr;
  {
    slot_hooker hooker;
    ASSERT_EQ(hooker.attach(adding_hook("hook", 1)), attach_result::patched);
    forwarder = slot_value();
  }
  ASSERT_EQ(table_bytes(), table_before);
  fake_platform::other_thread holding;
  holding.instruction_pointer = injector::address_value(image.at(adding_address));
  holding.registers.assign(7, 0);
  holding.registers[GetParam()] = injector::address_value(forwarder);
  fake_platform::set_other_thread_views({holding});
  reclaim_slots();
  ASSERT_NE(injector::find_forwarder(forwarder), nullptr) << "the slot went while a thread was about to call it";
  EXPECT_EQ(virtual_call(hooked_index, 5), 105);
  // The thread's call went through the retired forwarder, around the module, to the routine.
  EXPECT_EQ(reinterpret_cast<method>(const_cast<std::uint8_t*>(forwarder))(&object, 5), 105);
  holding.registers[GetParam()] = 0;
  fake_platform::set_other_thread_views({holding});
  reclaim_slots();
  EXPECT_EQ(injector::find_forwarder(forwarder), nullptr);
}

std::string register_name(const ::testing::TestParamInfo<std::size_t>& info) {
  static const char* const names[] = {"eax", "ecx", "edx", "ebx", "ebp", "esi", "edi"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(registers, held_register_test, ::testing::Range<std::size_t>(0, 7), register_name);

TEST_F(table_slot_test, a_slot_with_fifty_retired_forwarders_stacked_folds_back_to_the_table_s_pointer) {
  auto top = std::make_unique<injector::scoped_slot>();
  const void* const target = image.at(adding_address);
  ASSERT_EQ(top->redirect(slot(), target, {1, true}), attach_result::patched);
  std::vector<const std::uint8_t*> retired;
  for (int loaded = 0; loaded < 50; ++loaded) {
    retired.push_back(slot_value());
    auto above = std::make_unique<injector::scoped_slot>();
    ASSERT_EQ(above->redirect(slot(), target, {1, true}), attach_result::patched);
    EXPECT_EQ(above->previous_destination(), retired.back());
    top->revert();
    top = std::move(above);
  }
  top->revert();
  EXPECT_EQ(table_bytes(), table_before);
  injector::module_patches::unload(false);
  reclaim_slots();
  for (std::size_t at = 0; at < retired.size(); ++at)
    EXPECT_EQ(injector::find_forwarder(retired[at]), nullptr) << "forwarder " << at;
}

class slot_kernel_failure_test : public table_slot_test, public ::testing::WithParamInterface<unsigned> {};

TEST_P(slot_kernel_failure_test, an_attach_whose_nth_protection_change_is_refused_patches_fully_or_not_at_all) {
  fake_platform::fail_protection_change(GetParam());
  slot_hooker hooker;
  const attach_result result = hooker.attach(adding_hook("A", 1));
  EXPECT_EQ(table_protection(), platform::page_readonly);
  if (result == attach_result::patched) {
    EXPECT_EQ(virtual_call(hooked_index, 5), 106);
    EXPECT_EQ(trace, std::vector<std::string>{"A"});
  } else {
    EXPECT_EQ(result, attach_result::protection_refused) << injector::to_string(result);
    EXPECT_EQ(table_bytes(), table_before);
    EXPECT_FALSE(hooker.is_attached());
    EXPECT_EQ(virtual_call(hooked_index, 5), 105);
    EXPECT_TRUE(trace.empty());
  }
}

TEST_P(slot_kernel_failure_test, an_unload_whose_nth_protection_change_is_refused_leaves_every_call_out_of_the_module) {
  slot_hooker hooker;
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  fake_platform::fail_protection_change(GetParam());
  injector::module_patches::unload(false);
  EXPECT_EQ(table_protection(), platform::page_readonly);
  // A change refused once is asked for again: the table gets its own pointer back.
  EXPECT_EQ(table_bytes(), table_before);
  trace.clear();
  EXPECT_EQ(virtual_call(hooked_index, 5), 105);
  EXPECT_TRUE(trace.empty());
}

INSTANTIATE_TEST_SUITE_P(refused_changes, slot_kernel_failure_test, ::testing::Range(1u, 9u),
                         [](const auto& info) { return "change_" + std::to_string(info.param); });

TEST_F(table_slot_test, an_unload_whose_protection_changes_stay_refused_leaves_the_slot_leading_around_the_module) {
  slot_hooker hooker;
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::vector<std::uint8_t> patched = table_bytes();
  for (unsigned nth = 1; nth <= 64; ++nth)
    fake_platform::fail_protection_change(nth);
  injector::module_patches::unload(false);
  EXPECT_EQ(table_protection(), platform::page_readonly);
  EXPECT_EQ(table_bytes(), patched);
  const injector::forwarder_record* const forwarder = injector::find_forwarder(slot_value());
  ASSERT_NE(forwarder, nullptr);
  EXPECT_EQ(forwarder->state.load(), static_cast<std::uint32_t>(injector::forwarder_state::retired));
  trace.clear();
  EXPECT_EQ(virtual_call(hooked_index, 5), 105);
  EXPECT_TRUE(trace.empty());
}

TEST_F(table_slot_test, a_batch_of_neighbouring_slots_and_a_call_site_attaches_and_detaches_as_one) {
  slot_hooker hooked;
  neighbour_hooker neighbour;
  setup_hooker call;
  injector::hook_batch attach;
  attach.attach(hooked, adding_hook("slot", 1));
  attach.attach(neighbour, [](neighbour_hooker::inner_call inner, standin_object* self, int argument) {
    trace.push_back("neighbour");
    return inner(self, argument) * 2;
  });
  attach.attach(call, passing_hook("call"));
  ASSERT_EQ(attach.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 0u) << "aligned slots need no hold";
  EXPECT_EQ(virtual_call(hooked_index, 5), 106);
  EXPECT_EQ(virtual_call(neighbour_index, 5), 190);
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"slot", "neighbour", "call", "callee"}));
  EXPECT_EQ(table_protection(), platform::page_readonly);

  injector::hook_batch detach;
  detach.detach(hooked);
  detach.detach(neighbour);
  detach.detach(call);
  ASSERT_EQ(detach.apply(), attach_result::patched);
  EXPECT_EQ(table_bytes(), table_before);
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_EQ(table_protection(), platform::page_readonly);
}

TEST_F(table_slot_test, a_batch_with_a_slot_that_points_to_no_code_changes_neither_the_table_nor_the_call_site) {
  point(slot(neighbour_index), image.at(table_address + 64));
  const std::vector<std::uint8_t> before = table_bytes();
  slot_hooker hooked;
  neighbour_hooker neighbour;
  setup_hooker call;
  injector::hook_batch batch;
  batch.attach(call, passing_hook("call"));
  batch.attach(hooked, adding_hook("slot", 1));
  batch.attach(neighbour, [](neighbour_hooker::inner_call inner, standin_object* self, int argument) {
    return inner(self, argument);
  });
  EXPECT_EQ(batch.apply(), attach_result::not_a_code_pointer);
  EXPECT_EQ(table_bytes(), before);
  EXPECT_EQ(site_bytes(), original_bytes);
  EXPECT_FALSE(hooked.is_attached());
  EXPECT_FALSE(call.is_attached());
  EXPECT_EQ(table_protection(), platform::page_readonly);
}

TEST_F(table_slot_test, a_slot_across_two_aligned_words_is_written_with_the_other_threads_held) {
  // A table the loader laid out at an odd address: the slot's pointer straddles two words.
  constexpr std::uint32_t odd_slot = table_address + 0x106;
  using odd_hooker = injector::table_slot_hooker<odd_slot, member, game::image_address>;
  point(image.at(odd_slot), image.at(adding_address));
  {
    odd_hooker hooker;
    ASSERT_EQ(hooker.attach([](odd_hooker::inner_call inner, standin_object* self, int argument) {
      return inner(self, argument) + 1;
    }),
              attach_result::patched);
    EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 1u);
    std::uint32_t pointer;
    std::memcpy(&pointer, image.at(odd_slot), sizeof pointer);
    EXPECT_EQ(reinterpret_cast<method>(injector::address_from_value(pointer))(&object, 5), 106);
  }
  std::uint32_t pointer;
  std::memcpy(&pointer, image.at(odd_slot), sizeof pointer);
  EXPECT_EQ(injector::address_from_value(pointer), image.at(adding_address));
  odd_hooker::manager_type::release_shared_instance();
}

TEST_F(table_slot_test, a_batch_with_the_last_slot_of_a_page_leaves_the_next_page_s_protection_alone) {
  // The table's last slot ends its page; the game's writable data begins on the next one.
  constexpr std::uint32_t last_slot = table_address + fake_platform::page_size - 4;
  constexpr std::uint32_t next_page = table_address + fake_platform::page_size;
  using last_hooker = injector::table_slot_hooker<last_slot, member, game::image_address>;
  point(image.at(last_slot), image.at(adding_address));
  fake_platform::map(image.at(next_page), fake_platform::page_size, platform::page_readwrite);
  {
    last_hooker hooker;
    injector::hook_batch attach;
    attach.attach(hooker, [](last_hooker::inner_call inner, standin_object* self, int argument) {
      return inner(self, argument) + 1;
    });
    ASSERT_EQ(attach.apply(), attach_result::patched);
    EXPECT_EQ(fake_platform::protection_at(image.at(last_slot)), platform::page_readonly);
    EXPECT_EQ(fake_platform::protection_at(image.at(next_page)), platform::page_readwrite);
    injector::hook_batch detach;
    detach.detach(hooker);
    ASSERT_EQ(detach.apply(), attach_result::patched);
  }
  EXPECT_EQ(fake_platform::protection_at(image.at(last_slot)), platform::page_readonly);
  EXPECT_EQ(fake_platform::protection_at(image.at(next_page)), platform::page_readwrite);
  std::uint32_t pointer;
  std::memcpy(&pointer, image.at(last_slot), sizeof pointer);
  EXPECT_EQ(injector::address_from_value(pointer), image.at(adding_address));
  last_hooker::manager_type::release_shared_instance();
}

}  // namespace
