// What attach takes as a hook function: callables of every kind, held as themselves, and what a
// failure to copy or move one leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "injector/hooker_registry.h"
#include "injector/hookers/call_site_fixture.h"
#include "support/convention_site.h"
#include "support/counting_allocator.h"

namespace {

using namespace test_support;

class hook_callable_test : public call_site_test {
 protected:
  void TearDown() override {
    fail_allocation(0);
    call_site_test::TearDown();
  }
};

// Counts how many of it stand, so that a test sees when the held hook goes.
struct counted_hook {
  static inline int alive = 0;
  std::unique_ptr<std::string> name;
  explicit counted_hook(std::string n) : name(std::make_unique<std::string>(std::move(n))) { ++alive; }
  counted_hook(counted_hook&& other) noexcept : name(std::move(other.name)) { ++alive; }
  counted_hook(const counted_hook&) = delete;
  ~counted_hook() { --alive; }
  void* operator()(inner_call inner) const {
    trace.push_back(*name);
    return inner();
  }
};

TEST_F(hook_callable_test, a_move_only_hook_runs_and_goes_with_its_hooker) {
  counted_hook::alive = 0;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(counted_hook("moved")), injector::attach_result::patched);
    EXPECT_EQ(counted_hook::alive, 1);
    EXPECT_EQ(game_call(), &callee_result_object);
    EXPECT_EQ(trace, (std::vector<std::string>{"moved", "callee"}));
  }
  EXPECT_EQ(counted_hook::alive, 0);
  EXPECT_EQ(site_bytes(), original_bytes);
}

TEST_F(hook_callable_test, a_move_only_hook_handed_to_a_copy_outlives_the_source) {
  counted_hook::alive = 0;
  std::unique_ptr<setup_hooker> source = std::make_unique<setup_hooker>();
  ASSERT_EQ(source->attach(counted_hook("kept")), injector::attach_result::patched);
  setup_hooker outer;
  ASSERT_EQ(outer.attach(passing_hook("outer")), injector::attach_result::patched);
  injector::register_hooker(*source);
  source.reset();
  EXPECT_EQ(counted_hook::alive, 1);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"kept", "outer", "callee"}));
  injector::hooker_registry::release<setup_hooker>();
  outer.revert();
  EXPECT_EQ(counted_hook::alive, 0);
}

TEST_F(hook_callable_test, a_mutable_hook_keeps_its_state_from_call_to_call) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach([calls = 0](inner_call inner) mutable -> void* {
    trace.push_back(std::to_string(++calls));
    return inner();
  }),
            injector::attach_result::patched);
  game_call();
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"1", "callee", "2", "callee"}));
}

// One lambda attached to two hookers: each holds its own copy.
TEST_F(hook_callable_test, one_callable_attached_to_two_hookers_is_copied_for_each) {
  auto counting = [calls = 0](inner_call inner) mutable -> void* {
    trace.push_back(std::to_string(++calls));
    return inner();
  };
  setup_hooker first;
  setup_hooker second;
  ASSERT_EQ(first.attach(counting), injector::attach_result::patched);
  ASSERT_EQ(second.attach(counting), injector::attach_result::patched);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"1", "1", "callee"}));
}

void* INJECTOR_CDECL answering_hook(inner_call) {
  trace.push_back("function");
  return &other_callee_result_object;
}

TEST_F(hook_callable_test, a_function_and_a_pointer_to_it_are_hooks) {
  setup_hooker by_name;
  ASSERT_EQ(by_name.attach(answering_hook), injector::attach_result::patched);
  EXPECT_EQ(game_call(), &other_callee_result_object);
  setup_hooker by_pointer;
  ASSERT_EQ(by_pointer.attach(&answering_hook), injector::attach_result::patched);
  EXPECT_EQ(game_call(), &other_callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"function", "function"}));
}

struct alignas(64) over_aligned_hook {
  std::uint8_t padding[64] = {};
  void* operator()(inner_call inner) const {
    trace.push_back(reinterpret_cast<std::uintptr_t>(this) % 64 == 0 ? "aligned" : "misaligned");
    return inner();
  }
};

TEST_F(hook_callable_test, an_over_aligned_hook_is_held_at_its_alignment) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(over_aligned_hook{}), injector::attach_result::patched);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"aligned", "callee"}));
}

// A hook whose copy throws: attach throws what it threw, and the hooker's earlier hook stays.
struct throwing_copy_hook {
  bool throw_bad_alloc;
  throwing_copy_hook(bool memory) : throw_bad_alloc(memory) {}
  throwing_copy_hook(const throwing_copy_hook& other) : throw_bad_alloc(other.throw_bad_alloc) {
    if (throw_bad_alloc) throw std::bad_alloc();
    throw std::runtime_error("copy refused");
  }
  void* operator()(inner_call inner) const { return inner(); }
};

TEST_F(hook_callable_test, a_hook_whose_copy_throws_leaves_the_earlier_hook_attached) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("earlier")), injector::attach_result::patched);
  const throwing_copy_hook refusing(false);
  EXPECT_THROW((void)hooker.attach(refusing), std::runtime_error);
  EXPECT_TRUE(hooker.is_attached());
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"earlier", "callee"}));
}

// The earlier hook still runs after a replacement that had no memory: the hooker says so.
TEST_F(hook_callable_test, a_replacement_without_memory_leaves_the_hooker_attached_with_its_earlier_hook) {
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("earlier")), injector::attach_result::patched);
  const throwing_copy_hook out_of_memory(true);
  EXPECT_EQ(hooker.attach(out_of_memory), injector::attach_result::out_of_memory);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"earlier", "callee"}));
  EXPECT_TRUE(hooker.is_attached());
}

// Every allocation that holding a hook and publishing its chain take, failed in turn, on a
// replacement and on a first attach: the site stays as it was, and the copy of the hook goes.
TEST_F(hook_callable_test, each_failed_allocation_of_an_attach_leaves_the_site_as_it_was) {
  const auto watched = std::make_shared<std::string>(64, 'x');
  auto capturing = [long_name = *watched, watched](inner_call inner) -> void* {  // its copy allocates too
    trace.push_back("new");
    return inner();
  };
  std::size_t allocations_of_a_replacement = 0;
  {
    setup_hooker hooker;
    ASSERT_EQ(hooker.attach(passing_hook("earlier")), injector::attach_result::patched);
    for (std::size_t failing = 1;; ++failing) {
      const allocation_scope replacing;
      fail_allocation(failing);
      const injector::attach_result result = hooker.attach(capturing);
      fail_allocation(0);
      if (result == injector::attach_result::patched) {
        allocations_of_a_replacement = replacing.count();
        break;
      }
      EXPECT_EQ(result, injector::attach_result::out_of_memory) << "allocation " << failing;
      EXPECT_EQ(watched.use_count(), 2) << "allocation " << failing;
      trace.clear();
      game_call();
      EXPECT_EQ(trace, (std::vector<std::string>{"earlier", "callee"})) << "allocation " << failing;
    }
    trace.clear();
    game_call();
    EXPECT_EQ(trace, (std::vector<std::string>{"new", "callee"}));
  }
  ASSERT_GE(allocations_of_a_replacement, 3u);  // the hook, what its copy holds, its holder
  for (std::size_t failing = 1; failing <= allocations_of_a_replacement; ++failing) {
    setup_hooker hooker;
    fail_allocation(failing);
    EXPECT_EQ(hooker.attach(capturing), injector::attach_result::out_of_memory) << "allocation " << failing;
    fail_allocation(0);
    EXPECT_EQ(site_bytes(), original_bytes) << "allocation " << failing;
    EXPECT_TRUE(hooker.shared_manager()->hooks().empty()) << "allocation " << failing;
    EXPECT_FALSE(hooker.is_attached()) << "allocation " << failing;
    EXPECT_EQ(watched.use_count(), 2) << "allocation " << failing;
  }
}

// An empty std::function or a null pointer cannot run: attaching one must not leave the game's
// call leading to it, nor take the place of a hook that can.
TEST_F(hook_callable_test, an_empty_hook_function_or_a_null_pointer_is_not_attached) {
  void* (*const null_hook)(inner_call) = nullptr;
  {
    setup_hooker hooker;
    EXPECT_EQ(hooker.attach(hook_function{}), injector::attach_result::empty_hook);
    EXPECT_EQ(hooker.attach(null_hook), injector::attach_result::empty_hook);
    EXPECT_FALSE(hooker.is_attached());
    EXPECT_EQ(site_bytes(), original_bytes);
  }
  setup_hooker hooker;
  ASSERT_EQ(hooker.attach(passing_hook("earlier")), injector::attach_result::patched);
  EXPECT_EQ(hooker.attach(null_hook), injector::attach_result::empty_hook);
  EXPECT_TRUE(hooker.is_attached());
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"earlier", "callee"}));
}

// Calls with arguments, entered through the game's call instruction.
struct point {
  int x;
  int y;
};
struct keeper {
  int base;
};

class hook_arguments_test : public platform_test {
 protected:
  fake_game_image image;
};

int INJECTOR_CDECL weigh(int a, int b) {
  return 10 * a + b;
}

TEST_F(hook_arguments_test, a_hook_may_change_the_arguments_and_call_its_inner_call_twice) {
  using hooker_type =
      injector::function_hooker<injector::scoped_call, game::setup_call_site, int(int, int), game::image_address>;
  const convention_site site(image, reinterpret_cast<const void*>(&weigh));
  const auto call = reinterpret_cast<int(INJECTOR_CDECL*)(int, int)>(const_cast<void*>(site.entry()));
  {
    hooker_type inner_most, outer;
    ASSERT_EQ(inner_most.attach([](hooker_type::inner_call inner, int a, int b) { return inner(a + 1, b) + 1000; }),
              injector::attach_result::patched);
    ASSERT_EQ(outer.attach([](hooker_type::inner_call inner, int a, int b) { return inner(a, b) + inner(b, a); }),
              injector::attach_result::patched);
    // (10*2+3+1000) + (10*4+1+1000)
    EXPECT_EQ(call(1, 3), 1023 + 1041);
  }
  EXPECT_EQ(call(1, 3), 13);
  hooker_type::manager_type::release_shared_instance();
}

int INJECTOR_THISCALL keeper_weigh(keeper* self, point at, const int& scale) {
  return self->base + scale * (at.x * 10 + at.y);
}

TEST_F(hook_arguments_test, a_member_call_with_a_class_argument_and_a_reference_passes_both_through_the_chain) {
  using hooker_type =
      injector::function_hooker<injector::scoped_call, game::setup_call_site,
                                injector::member_call<int(keeper*, point, const int&)>, game::image_address>;
  const convention_site site(image, reinterpret_cast<const void*>(&keeper_weigh));
  const auto call =
      reinterpret_cast<int(INJECTOR_THISCALL*)(keeper*, point, const int&)>(const_cast<void*>(site.entry()));
  keeper k{5};
  const int scale = 2;
  {
    hooker_type first, second;
    ASSERT_EQ(first.attach([&scale](hooker_type::inner_call inner, keeper* self, point at, const int& s) {
      EXPECT_EQ(&s, &scale);
      return inner(self, {at.y, at.x}, s);
    }),
              injector::attach_result::patched);
    ASSERT_EQ(second.attach([](hooker_type::inner_call inner, keeper* self, point at, const int& s) {
      return inner(self, at, s) + inner(self, at, s);
    }),
              injector::attach_result::patched);
    EXPECT_EQ(call(&k, {1, 2}, scale), 2 * (5 + 2 * 21));
  }
  EXPECT_EQ(call(&k, {1, 2}, scale), 5 + 2 * 12);
  hooker_type::manager_type::release_shared_instance();
}

long double INJECTOR_FASTCALL scaled(int a, signed char b, long double c) {
  return a * c + b;
}

TEST_F(hook_arguments_test, a_fastcall_with_a_long_double_result_comes_back_through_the_chain) {
  using hooker_type =
      injector::function_hooker<injector::scoped_call, game::setup_call_site,
                                injector::fastcall<long double(int, signed char, long double)>, game::image_address>;
  const convention_site site(image, reinterpret_cast<const void*>(&scaled));
  const auto call =
      reinterpret_cast<long double(INJECTOR_FASTCALL*)(int, signed char, long double)>(const_cast<void*>(site.entry()));
  {
    hooker_type hooker;
    ASSERT_EQ(hooker.attach([](hooker_type::inner_call inner, int a, signed char b, long double c) {
      return inner(a, static_cast<signed char>(-b), c) / 2;
    }),
              injector::attach_result::patched);
    EXPECT_EQ(call(3, 4, 0.5L), (3 * 0.5L - 4) / 2);
  }
  EXPECT_EQ(call(3, 4, 0.5L), 3 * 0.5L + 4);
  hooker_type::manager_type::release_shared_instance();
}

signed char INJECTOR_STDCALL narrowed(short a, short b) {
  return static_cast<signed char>(a - b);
}

TEST_F(hook_arguments_test, a_stdcall_with_narrow_arguments_and_result_keeps_their_signs) {
  using hooker_type = injector::function_hooker<injector::scoped_call, game::setup_call_site,
                                                injector::stdcall<signed char(short, short)>, game::image_address>;
  const convention_site site(image, reinterpret_cast<const void*>(&narrowed));
  const auto call = reinterpret_cast<signed char(INJECTOR_STDCALL*)(short, short)>(const_cast<void*>(site.entry()));
  {
    hooker_type hooker;
    ASSERT_EQ(hooker.attach([](hooker_type::inner_call inner, short a, short b) -> signed char {
      return static_cast<signed char>(inner(b, a) - 1);
    }),
              injector::attach_result::patched);
    EXPECT_EQ(call(-3, 4), static_cast<signed char>(7 - 1));
  }
  EXPECT_EQ(call(-3, 4), -7);
  hooker_type::manager_type::release_shared_instance();
}

}  // namespace

namespace {

using namespace test_support;

// A hook that changes the chain it is running in.
class hook_retirement_test : public call_site_test {};

TEST_F(hook_retirement_test, a_hook_that_replaces_itself_and_detaches_the_next_level_runs_on_with_its_state) {
  setup_hooker hooker;
  setup_hooker below;
  ASSERT_EQ(below.attach(passing_hook("below")), injector::attach_result::patched);
  auto name = std::make_shared<std::string>("first");
  ASSERT_EQ(hooker.attach([&hooker, &below, name](inner_call inner) -> void* {
    EXPECT_EQ(hooker.attach(passing_hook("second")), injector::attach_result::patched);
    below.revert();
    trace.push_back(*name);
    return inner();  // the chain it came in by, with the level below it still there
  }),
            injector::attach_result::patched);
  std::weak_ptr<std::string> held = name;
  name.reset();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "below", "callee"}));
  trace.clear();
  EXPECT_EQ(game_call(), &callee_result_object);
  EXPECT_EQ(trace, (std::vector<std::string>{"second", "callee"}));
  // No thread is inside now: the next change lets the chains it left, and the hook, go.
  ASSERT_EQ(below.attach(passing_hook("below again")), injector::attach_result::patched);
  EXPECT_TRUE(held.expired());
}

}  // namespace
