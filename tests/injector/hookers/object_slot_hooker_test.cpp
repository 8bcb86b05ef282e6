// Hooks on one slot of one object's virtual table: the object is pointed at a copy of its table,
// calls of that object alone run the chain, the class's table is never written, and the last
// hook to go gives the object its own table back. The class's table lies in a read-only page of
// the game's image, its objects in a read-write one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "forwarders/forwarder.h"
#include "forwarders/shared_state.h"
#include "game/game_image.h"
#include "injector/attach_result.h"
#include "injector/detail/module_patches.h"
#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hooker_registry.h"
#include "injector/hookers/actor_class.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/object_slot_hooker.h"
#include "injector/platform/fake_platform.h"
#include "injector/toolchain.h"
#include "patching/protection_guard.h"
#include "platform/platform.h"
#include "support/counting_allocator.h"
#include "support/forwarders.h"

namespace {

using namespace test_support;
using injector::attach_result;

constexpr std::uint32_t table_address = 0x5F1000;        // the class's table, in read-only data
constexpr std::uint32_t adding_address = 0x5F0200;       // value + argument
constexpr std::uint32_t subtracting_address = 0x5F0240;  // value - argument
constexpr std::uint32_t objects_address = 0x5F2800;      // the class's objects, in read-write data
constexpr std::uint32_t table_slots = 4;
constexpr std::uint32_t hooked_index = 1;
constexpr std::uint32_t other_index = 2;

using member = injector::member_call<int(standin_object*, int)>;
using object_hooker = injector::object_slot_hooker<member>;
using class_hooker =
    injector::table_slot_hooker<injector::table_slot(table_address, hooked_index), member, game::image_address>;

// A hook for an object's slot or a class's alike.
auto adding_hook(std::string name, int added) {
  return [name, added](auto inner, standin_object* self, int argument) {
    trace.push_back(name);
    return inner(self, argument) + added;
  };
}

class object_slot_test : public call_site_test {
 public:
  using call_site_test::image;

  object_slot_test() {
    write_actor_routines(image, adding_address, subtracting_address);
    for (std::uint32_t index = 0; index < table_slots; ++index)
      put_table_slot(index, image.at(index % 2 == 0 ? subtracting_address : adding_address));
    fake_platform::map(image.at(table_address), fake_platform::page_size, platform::page_readonly);
    fake_platform::map(image.at(objects_address), 1, platform::page_readwrite);
    for (standin_object* each : {first, second})
      *each = {table_address_value(), 100};
    table_before = class_table();
  }

  void TearDown() override {
    injector::hooker_registry::release<object_hooker>();
    class_hooker::manager_type::release_shared_instance();
    call_site_test::TearDown();
  }

  std::uint32_t table_address_value() const { return injector::address_value(image.at(table_address)); }
  void put_table_slot(std::uint32_t index, const void* pointer) const {
    const std::uint32_t value = injector::address_value(pointer);
    std::memcpy(image.at(table_address + 4 * index), &value, sizeof value);
  }
  std::vector<std::uint8_t> class_table() const {
    return {image.at(table_address - 4), image.at(table_address + 4 * table_slots)};
  }

  // Another module's copy of the object's table as the object has it now (the word before the
  // table first), in memory the platform knows as read-write.
  static std::vector<std::uint32_t> foreign_copy_of(const standin_object& object) {
    std::vector<std::uint32_t> copy(table_slots + 1);
    std::memcpy(copy.data(), injector::address_from_value(object.table - 4), 4 * copy.size());
    fake_platform::map(copy.data(), 1, platform::page_readwrite);
    return copy;
  }
  // The copy of this module's that the object points at; null where it points elsewhere.
  static injector::forwarder_record* copy_of(const standin_object& object) {
    return injector::table_copy_at(injector::address_from_value(object.table), injector::module_patches::key());
  }

  // Another game thread counted in, its count in word, these values on its stack.
  static void count_in_another_thread(std::uint32_t& word, std::vector<std::uint32_t> stack) {
    word = injector::registered_mark | 1;
    fake_platform::other_thread counted{0, std::move(stack), true};
    counted.block = fake_platform::block_holding(word);
    fake_platform::set_other_thread_views({counted});
    injector::register_thread_block(counted.block);
  }

  // Another thread counted in, with the return address of the call in the forwarder the
  // object's slot leads to on its stack. Found in a frame of its own, below the test's, so that
  // this thread's own stack does not show the forwarder too.
  INJECTOR_NOINLINE static void count_in_a_thread_inside_the_forwarder_of(const standin_object& object,
                                                                          std::uint32_t& word) {
    std::uint32_t forwarder = 0;
    std::memcpy(&forwarder, injector::address_from_value(object.table + 4 * hooked_index), sizeof forwarder);
    count_in_another_thread(word, {forwarder + 1, 2});
  }

  // What a plugin that hooks objects as they come does, from inside a hook of its own (a hook on
  // the game's spawn, say): hookers made, called and ended on the second object while this
  // thread is counted in. Their hook functions, to tell which managers still hold them.
  std::vector<std::weak_ptr<int>> hookers_ended_inside_a_hook(unsigned count) {
    std::vector<std::weak_ptr<int>> hooks;
    object_hooker spawning(first, hooked_index, table_slots);
    EXPECT_EQ(spawning.attach([&](object_hooker::inner_call inner, standin_object* self, int argument) {
      for (unsigned round = 0; round < count; ++round) {
        const auto held = std::make_shared<int>(1);
        hooks.push_back(held);
        object_hooker each(second, hooked_index, table_slots);
        EXPECT_EQ(each.attach([held](object_hooker::inner_call on, standin_object* object, int points) {
          return on(object, points) + *held;
        }),
                  attach_result::patched);
        EXPECT_EQ(virtual_call(*second, hooked_index, 20), 121);
      }
      return inner(self, argument);
    }),
              attach_result::patched);
    EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
    EXPECT_EQ(second->table, table_address_value());
    return hooks;
  }
  static unsigned still_held(const std::vector<std::weak_ptr<int>>& hooks) {
    return static_cast<unsigned>(
        std::count_if(hooks.begin(), hooks.end(), [](const std::weak_ptr<int>& hook) { return !hook.expired(); }));
  }

  standin_object* first = reinterpret_cast<standin_object*>(image.at(objects_address));
  standin_object* second = reinterpret_cast<standin_object*>(image.at(objects_address + 16));
  std::vector<std::uint8_t> table_before;
};

TEST_F(object_slot_test, a_hook_runs_for_its_object_alone_and_the_class_table_is_never_written) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  ASSERT_NE(copy_of(*first), nullptr);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
  EXPECT_EQ(virtual_call(*second, hooked_index, 20), 120);
  EXPECT_EQ(trace, std::vector<std::string>{"A"});
  // The other slots of the copy reach the class's routines, and the word before the table (a
  // compiler's type information) is copied too.
  EXPECT_EQ(virtual_call(*first, other_index, 20), 80);
  std::uint32_t word_before = 0;
  std::memcpy(&word_before, injector::address_from_value(first->table - 4), 4);
  EXPECT_EQ(std::memcmp(&word_before, image.at(table_address - 4), 4), 0);
  EXPECT_EQ(class_table(), table_before);
  EXPECT_EQ(second->table, table_address_value());
}

TEST_F(object_slot_test, detaching_the_last_hook_gives_the_object_its_own_table_back) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::uint8_t* const copy = injector::address_from_value(first->table);
  hooker.revert();
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_TRUE(trace.empty());
  // Retired: nothing of the module's leads there, and the pool gives it back once no thread
  // shows it.
  EXPECT_EQ(injector::table_copy_at(copy, injector::module_patches::key()), nullptr);
  // Attached again, the object is pointed at a copy once more.
  ASSERT_EQ(hooker.attach(adding_hook("B", 2)), attach_result::patched);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 122);
}

TEST_F(object_slot_test, hooks_on_one_slot_chain_in_attach_order_and_hooks_on_two_slots_share_one_copy) {
  object_hooker outer_first(first, hooked_index, table_slots);
  object_hooker outer_second(first, hooked_index, table_slots);
  object_hooker other_slot(first, other_index, table_slots);
  ASSERT_EQ(outer_first.attach(adding_hook("A", 1)), attach_result::patched);
  const std::uint32_t copy = first->table;
  ASSERT_EQ(outer_second.attach(adding_hook("B", 10)), attach_result::patched);
  ASSERT_EQ(other_slot.attach(adding_hook("C", 1000)), attach_result::patched);
  EXPECT_EQ(first->table, copy) << "one copy for the object";
  EXPECT_EQ(outer_first.shared_manager(), outer_second.shared_manager());
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 131);
  EXPECT_EQ(virtual_call(*first, other_index, 20), 1080);
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "C"}));
  outer_first.revert();
  outer_second.revert();
  EXPECT_EQ(first->table, copy) << "a hook on the object still stands";
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  other_slot.revert();
  EXPECT_EQ(first->table, table_address_value());
}

TEST_F(object_slot_test, a_hooker_that_names_more_slots_has_the_copy_hold_them_too) {
  put_table_slot(5, image.at(adding_address));
  object_hooker short_table(first, hooked_index, 2);
  ASSERT_EQ(short_table.attach(adding_hook("A", 1)), attach_result::patched);
  object_hooker longer_table(first, 5, 6);
  ASSERT_EQ(longer_table.attach(adding_hook("B", 10)), attach_result::patched);
  EXPECT_EQ(virtual_call(*first, 5, 20), 130);
  EXPECT_EQ(virtual_call(*first, 3, 20), 120) << "a slot between them came with the copy";
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
}

// Two hookers of one slot of the object that name different slot counts: each is answered for
// its own count, whichever came first, and the copy holds the most slots a standing hook named.
TEST_F(object_slot_test, hookers_of_one_slot_that_name_different_slot_counts_are_each_answered_for_their_own) {
  put_table_slot(5, image.at(adding_address));
  struct counts {
    const char* name;
    std::uint32_t first_slots;
    attach_result first_expected;
    std::uint32_t second_slots;
    attach_result second_expected;
  };
  const counts cases[] = {
      {"too few for the index after enough", table_slots, attach_result::patched, hooked_index,
       attach_result::outside_the_table},
      {"enough after more than a copy holds", 128, attach_result::outside_the_table, table_slots,
       attach_result::patched},
      {"more after fewer", 2, attach_result::patched, 6, attach_result::patched},
  };
  for (const auto& [each, later_goes_first] :
       {std::pair{cases[0], true}, {cases[0], false}, {cases[1], true}, {cases[2], true}, {cases[2], false}}) {
    SCOPED_TRACE(each.name);
    SCOPED_TRACE(later_goes_first ? "the later detached first" : "the earlier detached first");
    object_hooker earlier(first, hooked_index, each.first_slots);
    EXPECT_EQ(earlier.attach(adding_hook("A", 1)), each.first_expected);
    object_hooker later(first, hooked_index, each.second_slots);
    EXPECT_EQ(later.attach(adding_hook("B", 10)), each.second_expected);
    const std::uint32_t slots = std::max(each.first_expected == attach_result::patched ? each.first_slots : 0,
                                         each.second_expected == attach_result::patched ? each.second_slots : 0);
    for (std::uint32_t index = 0; index < slots; ++index) {
      if (index == hooked_index) continue;
      EXPECT_EQ(
          std::memcmp(injector::address_from_value(first->table + 4 * index), image.at(table_address + 4 * index), 4),
          0)
          << "slot " << index << " of the copy";
    }
    const int added = (each.first_expected == attach_result::patched ? 1 : 0) +
                      (each.second_expected == attach_result::patched ? 10 : 0);
    EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120 + added);
    (later_goes_first ? later : earlier).revert();
    (later_goes_first ? earlier : later).revert();
    EXPECT_EQ(first->table, table_address_value());
    EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
    trace.clear();
  }
}

TEST_F(object_slot_test, a_slot_the_object_cannot_be_hooked_at_is_refused_and_the_object_left_as_it_is) {
  constexpr std::uint32_t uncommitted_address = 0x5F3000;
  struct refusal {
    const char* name;
    std::uint32_t index;
    std::uint32_t slots;
    void (*arrange)(object_slot_test& test);
    attach_result expected;
  };
  const refusal refusals[] = {
      {"an index at the slot count", table_slots, table_slots, [](object_slot_test&) {},
       attach_result::outside_the_table},
      {"more slots than a copy holds", hooked_index, 128, [](object_slot_test&) {}, attach_result::outside_the_table},
      {"an object in memory that cannot be read", hooked_index, table_slots,
       [](object_slot_test& test) { fake_platform::map(test.first, 1, platform::page_noaccess); },
       attach_result::site_unreadable},
      {"a table in memory that is not committed", hooked_index, table_slots,
       [](object_slot_test& test) {
         fake_platform::unmap(test.image.at(uncommitted_address), fake_platform::page_size);
         test.first->table = injector::address_value(test.image.at(uncommitted_address));
       },
       attach_result::site_unreadable},
      {"a slot that points to data", hooked_index, table_slots,
       [](object_slot_test& test) { test.put_table_slot(hooked_index, test.first); },
       attach_result::not_a_code_pointer},
  };
  for (const refusal& each : refusals) {
    SCOPED_TRACE(each.name);
    fake_platform::map(image.at(objects_address), 1, platform::page_readwrite);
    put_table_slot(hooked_index, image.at(adding_address));
    first->table = table_address_value();
    each.arrange(*this);
    const std::uint32_t table = first->table;
    object_hooker hooker(first, each.index, each.slots);
    EXPECT_EQ(hooker.attach(adding_hook("A", 1)), each.expected) << injector::to_string(each.expected);
    EXPECT_FALSE(hooker.is_attached());
    fake_platform::map(image.at(objects_address), 1, platform::page_readwrite);
    EXPECT_EQ(first->table, table);
  }
  object_hooker null_object(nullptr, hooked_index, table_slots);
  EXPECT_EQ(null_object.attach(adding_hook("A", 1)), attach_result::site_unreadable);
}

// Another module that hooks the object after us points it at its own copy, of ours: when our hook
// goes, the object keeps that module's copy, and our copy stays as it is for that module to lead
// back to.
TEST_F(object_slot_test, an_object_another_module_pointed_elsewhere_after_us_keeps_that_pointer) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::uint32_t our_copy = first->table;
  const std::vector<std::uint32_t> foreign_copy = foreign_copy_of(*first);
  first->table = injector::address_value(foreign_copy.data() + 1);
  hooker.revert();
  EXPECT_EQ(first->table, injector::address_value(foreign_copy.data() + 1));
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120) << "through our retired forwarder to the routine";
  EXPECT_TRUE(trace.empty());
  // The other module's unhook leads back to our copy, which the pool keeps whoever is held.
  first->table = our_copy;
  reclaim_slots();
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_EQ(virtual_call(*first, other_index, 20), 80);
}

// Another module's copy, made of ours while our hook stood, leads to our forwarder: when our hook
// goes, that forwarder stays (retired, around the module) however often the pool reclaims.
TEST_F(object_slot_test, our_forwarder_that_another_module_s_copy_of_ours_leads_to_stays_once_our_hook_goes) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::vector<std::uint32_t> foreign_copy = foreign_copy_of(*first);
  first->table = injector::address_value(foreign_copy.data() + 1);
  const injector::forwarder_record* const forwarder =
      injector::find_forwarder(injector::address_from_value(foreign_copy[1 + hooked_index]));
  ASSERT_NE(forwarder, nullptr);
  hooker.revert();
  reclaim_slots();
  EXPECT_NE(forwarder->kind, 0u) << "given back while the other module's copy leads there";
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_TRUE(trace.empty());
}

// Another module that takes no lock points the object at its own copy while our last hook goes,
// after we looked at the pointer and before we write it: its pointer is kept, not written over.
standin_object* racing_object = nullptr;
std::uint32_t racing_table = 0;
void point_the_object_elsewhere(const void* address, std::uint32_t protection) {
  if (address != racing_object || protection != platform::page_execute_readwrite) return;
  racing_object->table = racing_table;
  fake_platform::on_protection_change(nullptr);
}

TEST_F(object_slot_test, an_object_another_module_points_elsewhere_while_our_last_hook_goes_keeps_that_pointer) {
  fake_platform::map(image.at(objects_address), 1, platform::page_readonly);  // its write lifts a protection
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::vector<std::uint32_t> foreign_copy = foreign_copy_of(*first);
  racing_object = first;
  racing_table = injector::address_value(foreign_copy.data() + 1);
  fake_platform::on_protection_change(&point_the_object_elsewhere);
  hooker.revert();
  fake_platform::on_protection_change(nullptr);
  EXPECT_EQ(first->table, racing_table);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120) << "through our retired forwarder to the routine";
  EXPECT_TRUE(trace.empty());
}

TEST_F(object_slot_test, a_copy_another_module_wrote_into_after_us_stays_with_the_object) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  const std::uint32_t our_copy = first->table;
  const std::uint32_t adding = injector::address_value(image.at(adding_address));
  {
    // As another module's hook on the object's table (ours, to it) would write it.
    const injector::protection_guard lifted(injector::address_from_value(our_copy + 4 * other_index), 4);
    std::memcpy(injector::address_from_value(our_copy + 4 * other_index), &adding, 4);
  }
  hooker.revert();
  EXPECT_EQ(first->table, our_copy);
  EXPECT_EQ(virtual_call(*first, other_index, 20), 120) << "the other module's pointer is kept";
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_TRUE(trace.empty());
}

// A hook may end the last hooker of its own slot while the call runs (a hook on an object's
// destructor, say): the chain and its manager stay until no thread can be running them.
TEST_F(object_slot_test, a_hook_that_ends_its_own_last_hooker_returns_through_its_chain) {
  auto hooker = std::make_unique<object_hooker>(first, hooked_index, table_slots);
  ASSERT_EQ(hooker->attach([&hooker](object_hooker::inner_call inner, standin_object* self, int argument) {
    trace.push_back("ending");
    hooker.reset();
    return inner(self, argument) + 1;
  }),
            attach_result::patched);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_EQ(trace, std::vector<std::string>{"ending"});
}

// A hook that ends its own last hooker and then hooks and unhooks another object, over and over,
// until the pool has to give back retired slots: the forwarder it will return into is not among
// them.
TEST_F(object_slot_test, a_hook_that_ends_its_own_hooker_then_churns_the_pool_returns_into_its_own_forwarder) {
  auto hooker = std::make_unique<object_hooker>(first, hooked_index, table_slots);
  const injector::forwarder_record* forwarder = nullptr;
  bool forwarder_kept = true;
  ASSERT_EQ(hooker->attach([&](object_hooker::inner_call inner, standin_object* self, int argument) {
    hooker.reset();
    for (std::uint32_t round = 0; round < 2 * injector::forwarder_slots(); ++round) {
      object_hooker other(second, hooked_index, table_slots);
      if (other.attach(adding_hook("other", 1)) != attach_result::patched) break;
    }
    forwarder_kept = forwarder->kind == static_cast<std::uint32_t>(injector::forwarder_kind::table_slot) &&
                     forwarder->state.load() == static_cast<std::uint32_t>(injector::forwarder_state::retired);
    return inner(self, argument) + 1;
  }),
            attach_result::patched);
  std::uint32_t slot = 0;
  std::memcpy(&slot, injector::address_from_value(first->table + 4 * hooked_index), 4);
  forwarder = injector::find_forwarder(injector::address_from_value(slot));
  ASSERT_NE(forwarder, nullptr);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
  EXPECT_TRUE(forwarder_kept);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
}

// A game thread that read the object's table into a register and was held before it read the
// slot: the retired copy stays while the thread holds its address, and goes once none does.
TEST_F(object_slot_test, a_retired_copy_stays_while_a_held_thread_has_its_address_in_a_register) {
  std::uint32_t copy = 0;
  {
    object_hooker hooker(first, hooked_index, table_slots);
    ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
    copy = first->table;
  }
  ASSERT_EQ(first->table, table_address_value());
  const injector::forwarder_record* const record = injector::find_forwarder(injector::address_from_value(copy - 4));
  ASSERT_NE(record, nullptr);
  fake_platform::other_thread holding;
  holding.instruction_pointer = injector::address_value(image.at(adding_address));
  holding.registers.assign(7, 0);
  holding.registers[0] = copy;
  fake_platform::set_other_thread_views({holding});
  reclaim_slots();
  ASSERT_NE(record->kind, 0u) << "the copy went while a thread was about to read it";
  std::uint32_t slot = 0;
  std::memcpy(&slot, injector::address_from_value(copy + 4 * hooked_index), 4);
  standin_object stale{copy, 100};
  EXPECT_EQ(reinterpret_cast<method>(injector::address_from_value(slot))(&stale, 5), 105);
  holding.registers[0] = 0;
  fake_platform::set_other_thread_views({holding});
  reclaim_slots();
  EXPECT_EQ(record->kind, 0u);
}

// The object's copy was made while a class hook stood on another slot: the copy leads to that
// hook's forwarder. When the class hook goes, its forwarder is retired, and the pool keeps it for
// as long as a copy leads there.
TEST_F(object_slot_test, a_class_hook_s_forwarder_that_an_object_s_copy_leads_to_stays_once_the_class_hook_goes) {
  using other_class_hooker =
      injector::table_slot_hooker<injector::table_slot(table_address, other_index), member, game::image_address>;
  other_class_hooker on_class;
  ASSERT_EQ(on_class.attach(adding_hook("class", 100)), attach_result::patched);
  object_hooker on_object(first, hooked_index, table_slots);
  ASSERT_EQ(on_object.attach(adding_hook("object", 1)), attach_result::patched);
  std::uint32_t led_to = 0;
  std::memcpy(&led_to, injector::address_from_value(first->table + 4 * other_index), 4);
  const injector::forwarder_record* const forwarder = injector::find_forwarder(injector::address_from_value(led_to));
  ASSERT_NE(forwarder, nullptr) << "the copy leads to the class hook's forwarder";
  on_class.revert();
  reclaim_slots();
  EXPECT_NE(forwarder->kind, 0u) << "given back while the object's copy leads there";
  EXPECT_EQ(virtual_call(*first, other_index, 20), 80);
  EXPECT_EQ(virtual_call(*second, other_index, 20), 80);
  on_object.revert();
  reclaim_slots();
  EXPECT_EQ(forwarder->kind, 0u) << "no copy leads there any more";
  other_class_hooker::manager_type::release_shared_instance();
}

TEST_F(object_slot_test, a_batch_that_fails_leaves_the_object_with_its_own_table) {
  put_table_slot(other_index, first);  // a slot that points to data: the class hook is refused
  using refused_class_hooker =
      injector::table_slot_hooker<injector::table_slot(table_address, other_index), member, game::image_address>;
  object_hooker on_object(first, hooked_index, table_slots);
  refused_class_hooker on_class;
  injector::hook_batch batch;
  batch.attach(on_object, adding_hook("A", 1));
  batch.attach(on_class, adding_hook("B", 10));
  EXPECT_EQ(batch.apply(), attach_result::not_a_code_pointer);
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_FALSE(on_object.is_attached());
  refused_class_hooker::manager_type::release_shared_instance();

  injector::hook_batch together;
  class_hooker all_objects;
  together.attach(on_object, adding_hook("A", 1));
  together.attach(all_objects, adding_hook("C", 100));
  ASSERT_EQ(together.apply(), attach_result::patched);
  // The object's change was queued first: its copy was made from the class's table before the
  // class's slot led to its hook, so the object calls the routine itself, the other object the
  // class's hook.
  EXPECT_EQ(virtual_call(*second, hooked_index, 20), 220);
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
}

TEST_F(object_slot_test, a_kept_hooker_holds_its_hook_until_the_registry_lets_it_go) {
  {
    object_hooker local(first, hooked_index, table_slots);
    ASSERT_EQ(local.attach(adding_hook("A", 1)), attach_result::patched);
    injector::register_hooker(local);
  }
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 121);
  injector::hooker_registry::release<object_hooker>();
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
}

// Heap calls made while every other thread is held: a held thread may hold the heap's lock.
struct heap_calls_while_held {
  static inline std::size_t before = 0;
  static inline std::size_t made = 0;
  static std::size_t heap_calls() { return test_support::allocations() + test_support::releases(); }
  static void around(bool ends) {
    if (ends) {
      made += heap_calls() - before;
    } else {
      before = heap_calls();
    }
  }
  heap_calls_while_held() {
    made = 0;
    fake_platform::around_held_work(&around);
  }
  ~heap_calls_while_held() { fake_platform::around_held_work(nullptr); }
};

// A batch that holds the other threads (for a class's slot across two aligned words) and takes
// the last hook off an object: the object gets its table back, and its copy's bookkeeping is
// let go, only once the threads run again.
TEST_F(object_slot_test, a_batch_that_holds_the_threads_and_takes_an_object_s_last_hook_uses_no_heap_in_the_hold) {
  constexpr std::uint32_t odd_slot = table_address + 0x106;
  using odd_hooker = injector::table_slot_hooker<odd_slot, member, game::image_address>;
  const std::uint32_t adding = injector::address_value(image.at(adding_address));
  std::memcpy(image.at(odd_slot), &adding, 4);
  object_hooker on_object(first, hooked_index, table_slots);
  ASSERT_EQ(on_object.attach(adding_hook("A", 1)), attach_result::patched);
  odd_hooker on_odd_slot;
  injector::hook_batch batch;
  batch.attach(on_odd_slot, adding_hook("B", 10));
  batch.detach(on_object);
  fake_platform::clear_calls();
  const heap_calls_while_held heap;
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(fake_platform::count(fake_platform::call_kind::hold_threads), 1u);
  EXPECT_EQ(heap.made, 0u);
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_EQ(virtual_call(*first, hooked_index, 20), 120);
  EXPECT_FALSE(on_object.is_attached());
  on_odd_slot.revert();
  odd_hooker::manager_type::release_shared_instance();
}

// A game thread counted in for as long as objects are hooked and unhooked, somewhere outside
// every forwarder (in a slow hook of another site, say): the managers of the hooks that went
// wait for it only until a few have piled up, then the threads counted in are looked at.
TEST_F(object_slot_test, managers_of_hooks_that_went_while_a_thread_stays_counted_in_elsewhere_do_not_pile_up) {
  std::uint32_t word = 0;
  count_in_another_thread(word, {1, 2});
  constexpr unsigned kept_at_most = injector::detail::chains_kept_before_a_closer_look;
  std::vector<std::weak_ptr<int>> hooks_held;
  for (unsigned round = 0; round < 4 * kept_at_most; ++round) {
    const auto held = std::make_shared<int>(0);
    hooks_held.push_back(held);
    object_hooker hooker(first, hooked_index, table_slots);
    ASSERT_EQ(hooker.attach([held](object_hooker::inner_call inner, standin_object* self, int argument) {
      return inner(self, argument) + *held;
    }),
              attach_result::patched);
    ASSERT_EQ(virtual_call(*first, hooked_index, 20), 120);
  }
  EXPECT_EQ(first->table, table_address_value());
  EXPECT_LE(still_held(hooks_held), kept_at_most);
  fake_platform::set_other_thread_views({});
}

// Hookers ended inside a hook while this thread is the only one counted in: the managers of
// those it ended go as it ends the next, since its own stack shows it in none of their
// forwarders, and do not wait for a change made outside every hook.
TEST_F(object_slot_test, hookers_ended_inside_another_hook_s_call_do_not_pile_up) {
  const auto hooks = hookers_ended_inside_a_hook(4 * injector::detail::chains_kept_before_a_closer_look);
  // The last may wait for the next change: the call through its forwarder left a return address
  // in the part of the stack that the look reads, which counts as the thread being inside.
  EXPECT_LE(still_held(hooks), 1u);
}

// The same while another game thread stays counted in, outside every forwarder of these hooks
// (in a slow hook of another site): once a few managers wait, that thread is held and looked at,
// and those that neither it nor this thread shows itself inside go.
TEST_F(object_slot_test, hookers_ended_inside_a_hook_while_another_thread_is_counted_in_do_not_pile_up) {
  std::uint32_t word = 0;
  count_in_another_thread(word, {1, 2});
  constexpr unsigned kept_at_most = injector::detail::chains_kept_before_a_closer_look;
  const auto hooks = hookers_ended_inside_a_hook(4 * kept_at_most);
  EXPECT_LE(still_held(hooks), kept_at_most);
  fake_platform::set_other_thread_views({});
}

// A thread held inside the chain of a hook that went keeps that hook's manager for as long as it
// shows itself there, however many others go meanwhile.
TEST_F(object_slot_test, a_manager_whose_chain_a_held_thread_shows_itself_inside_is_kept_through_later_looks) {
  auto hooker = std::make_unique<object_hooker>(second, hooked_index, table_slots);
  std::weak_ptr<int> shown_hook;
  {
    const auto held = std::make_shared<int>(1);
    shown_hook = held;
    ASSERT_EQ(hooker->attach([held](object_hooker::inner_call on, standin_object* object, int points) {
      return on(object, points) + *held;
    }),
              attach_result::patched);
  }
  std::uint32_t word = 0;
  count_in_a_thread_inside_the_forwarder_of(*second, word);
  hooker.reset();
  hookers_ended_inside_a_hook(4 * injector::detail::chains_kept_before_a_closer_look);
  EXPECT_FALSE(shown_hook.expired());
  fake_platform::set_other_thread_views({});
}

// The object's routine of each convention, entered as its callers enter it: the object in ECX,
// on the stack (as interfaces of the system's object model take it) or in ECX with EDX, stack
// arguments from none to several, results in EAX, EDX:EAX or ST0. The forwarder names the
// chain to the trampoline through the return address the routine finds; each kind of entry must
// find it.
template <class Signature, class Call>
void expect_the_hook_runs_for_this_convention(object_slot_test& test, const std::vector<std::uint8_t>& code,
                                              Call call) {
  constexpr std::uint32_t routine_address = 0x5F0300;
  std::memcpy(test.image.at(routine_address), code.data(), code.size());
  test.put_table_slot(hooked_index, test.image.at(routine_address));
  using hooker_type = injector::object_slot_hooker<Signature>;
  hooker_type hooker(test.first, hooked_index, table_slots);
  const std::uint32_t before = test.first->table;
  EXPECT_EQ(call(*test.second), 120) << "the other object, unhooked";
  ASSERT_EQ(hooker.attach([](auto inner, auto... args) {
    trace.push_back("hook");
    return inner(args...) + 1;
  }),
            attach_result::patched);
  EXPECT_EQ(call(*test.first), 121);
  EXPECT_EQ(call(*test.first), 121) << "a second call, with the stack as the first left it";
  EXPECT_EQ(call(*test.second), 120);
  EXPECT_EQ(trace, (std::vector<std::string>{"hook", "hook"}));
  hooker.revert();
  EXPECT_EQ(test.first->table, before);
  EXPECT_EQ(call(*test.first), 120);
}

template <class Routine, class... Args>
auto slot_call(Args... args) {
  return [=](standin_object& object) {
    const auto routine = reinterpret_cast<Routine>(injector::address_from_value(
        *reinterpret_cast<const std::uint32_t*>(injector::address_from_value(object.table + 4 * hooked_index))));
    return routine(&object, args...);
  };
}

TEST_F(object_slot_test, a_member_call_with_no_stack_argument_runs_its_hook) {
  // mov eax, [ecx+4]; add eax, 20; ret
  expect_the_hook_runs_for_this_convention<injector::member_call<int(standin_object*)>>(
      *this, {0x8B, 0x41, 0x04, 0x83, 0xC0, 0x14, 0xC3}, slot_call<int(INJECTOR_THISCALL*)(standin_object*)>());
}

TEST_F(object_slot_test, an_interface_s_stdcall_with_the_object_on_the_stack_runs_its_hook) {
  // mov eax, [esp+4]; mov eax, [eax+4]; add eax, [esp+8]; sub eax, [esp+12]; ret 12
  expect_the_hook_runs_for_this_convention<injector::stdcall<int(standin_object*, int, int)>>(
      *this,
      {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x40, 0x04, 0x03, 0x44, 0x24, 0x08, 0x2B, 0x44, 0x24, 0x0C, 0xC2, 0x0C, 0x00},
      slot_call<int(INJECTOR_STDCALL*)(standin_object*, int, int)>(30, 10));
}

TEST_F(object_slot_test, a_cdecl_routine_whose_caller_removes_the_arguments_runs_its_hook) {
  // mov eax, [esp+4]; mov eax, [eax+4]; add eax, [esp+8]; ret
  expect_the_hook_runs_for_this_convention<int(standin_object*, int)>(
      *this, {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x40, 0x04, 0x03, 0x44, 0x24, 0x08, 0xC3},
      slot_call<int(INJECTOR_CDECL*)(standin_object*, int)>(20));
}

TEST_F(object_slot_test, a_fastcall_routine_with_a_stack_argument_runs_its_hook) {
  // mov eax, [ecx+4]; add eax, edx; sub eax, [esp+4]; ret 4
  expect_the_hook_runs_for_this_convention<injector::fastcall<int(standin_object*, int, int)>>(
      *this, {0x8B, 0x41, 0x04, 0x01, 0xD0, 0x2B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00},
      slot_call<int(INJECTOR_FASTCALL*)(standin_object*, int, int)>(25, 5));
}

TEST_F(object_slot_test, a_member_call_with_a_result_in_edx_and_eax_runs_its_hook) {
  // mov eax, [ecx+4]; add eax, [esp+4]; xor edx, edx; ret 4
  const auto call = slot_call<std::uint64_t(INJECTOR_THISCALL*)(standin_object*, int)>(20);
  expect_the_hook_runs_for_this_convention<injector::member_call<std::uint64_t(standin_object*, int)>>(
      *this, {0x8B, 0x41, 0x04, 0x03, 0x44, 0x24, 0x04, 0x31, 0xD2, 0xC2, 0x04, 0x00},
      [call](standin_object& object) { return static_cast<int>(call(object)); });
}

TEST_F(object_slot_test, a_member_call_with_a_result_in_st0_runs_its_hook) {
  // fild dword [ecx+4]; fiadd dword [esp+4]; ret 4
  const auto call = slot_call<double(INJECTOR_THISCALL*)(standin_object*, int)>(20);
  expect_the_hook_runs_for_this_convention<injector::member_call<double(standin_object*, int)>>(
      *this, {0xDB, 0x41, 0x04, 0xDA, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00},
      [call](standin_object& object) { return static_cast<int>(call(object)); });
}

// The nth protection change refused, with the object in a read-write page or in a read-only one
// (whose write needs a change of its own).
class object_slot_kernel_failure_test : public object_slot_test,
                                        public ::testing::WithParamInterface<std::tuple<unsigned, bool>> {
 public:
  object_slot_kernel_failure_test() {
    if (std::get<1>(GetParam())) fake_platform::map(image.at(objects_address), 1, platform::page_readonly);
  }
  static unsigned nth() { return std::get<0>(GetParam()); }
};

TEST_P(object_slot_kernel_failure_test, an_attach_whose_nth_protection_change_is_refused_hooks_fully_or_not_at_all) {
  fake_platform::fail_protection_change(nth());
  object_hooker hooker(first, hooked_index, table_slots);
  const attach_result result = hooker.attach(adding_hook("A", 1));
  EXPECT_EQ(class_table(), table_before);
  if (result == attach_result::patched) {
    EXPECT_EQ(virtual_call(*first, hooked_index, 5), 106);
  } else {
    EXPECT_EQ(result, attach_result::protection_refused) << injector::to_string(result);
    EXPECT_EQ(first->table, table_address_value());
    EXPECT_EQ(virtual_call(*first, hooked_index, 5), 105);
  }
  hooker.revert();
  EXPECT_EQ(virtual_call(*first, hooked_index, 5), 105);
}

TEST_P(object_slot_kernel_failure_test, an_unload_whose_nth_protection_change_is_refused_leaves_no_call_in_the_module) {
  object_hooker hooker(first, hooked_index, table_slots);
  ASSERT_EQ(hooker.attach(adding_hook("A", 1)), attach_result::patched);
  fake_platform::fail_protection_change(nth());
  injector::module_patches::unload(false);
  trace.clear();
  EXPECT_EQ(virtual_call(*first, hooked_index, 5), 105);
  hooker.revert();
  EXPECT_EQ(virtual_call(*first, hooked_index, 5), 105);
  EXPECT_TRUE(trace.empty());
}

INSTANTIATE_TEST_SUITE_P(refused_changes, object_slot_kernel_failure_test,
                         ::testing::Combine(::testing::Range(1u, 9u), ::testing::Bool()), [](const auto& info) {
                           return "change_" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_object_read_only" : "_object_read_write");
                         });

}  // namespace
