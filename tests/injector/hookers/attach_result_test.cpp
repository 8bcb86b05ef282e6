// What attaching tells an author: the site patched, or why not, with the site left as it was.
#include "injector/attach_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "injector/detail/module_patches.h"
#include "injector/hookers/call_site_fixture.h"
#include "injector/platform/fake_platform.h"

namespace {

using namespace test_support;
using injector::attach_result;

struct site_case {
  const char* name;
  std::function<void(std::uint8_t* site)> prepare;
  attach_result expected;
};

class attach_result_test : public call_site_test, public ::testing::WithParamInterface<site_case> {};

TEST_P(attach_result_test, attaching_says_what_became_of_the_site) {
  GetParam().prepare(site());
  const std::vector<std::uint8_t> before = site_bytes();
  setup_hooker hooker;
  const attach_result result = hooker.attach(passing_hook("A"));
  EXPECT_EQ(result, GetParam().expected) << injector::to_string(result);
  if (GetParam().expected == attach_result::patched) {
    EXPECT_TRUE(hooker.is_attached());
    EXPECT_TRUE(hooker.is_patched());
    EXPECT_TRUE(site_calls_the_trampoline());
    return;
  }
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_FALSE(hooker.is_patched());
  EXPECT_TRUE(hooker.shared_manager()->hooks().empty());
  EXPECT_EQ(site_bytes(), before);
}

const std::uint8_t indirect_call[] = {0xFF, 0x15, 0x00, 0x10, 0x40};

INSTANTIATE_TEST_SUITE_P(
    sites, attach_result_test,
    ::testing::Values(
        site_case{"a_relative_call", [](std::uint8_t*) {}, attach_result::patched},
        site_case{"an_indirect_call", [](std::uint8_t* site) { std::memcpy(site, indirect_call, 5); },
                  attach_result::not_a_relative_call},
        site_case{"a_relative_jump", [](std::uint8_t* site) { site[0] = 0xE9; }, attach_result::not_a_relative_call},
        site_case{"uncommitted_memory", [](std::uint8_t* site) { fake_platform::unmap(site, 5); },
                  attach_result::site_unreadable},
        site_case{"a_site_while_the_module_unloads", [](std::uint8_t*) { injector::module_patches::unload(false); },
                  attach_result::unloading}),
    [](const auto& info) { return std::string(info.param.name); });

struct null_site {
  static std::uint8_t* locate(std::uint32_t) { return nullptr; }
};

TEST_F(call_site_test, a_hooker_whose_site_is_null_is_told_the_site_cannot_be_read) {
  using null_hooker = injector::function_hooker<injector::scoped_call, game::setup_call_site, void*(), null_site>;
  {
    null_hooker hooker;
    EXPECT_EQ(hooker.attach([](null_hooker::inner_call inner) { return inner(); }), attach_result::site_unreadable);
    EXPECT_FALSE(hooker.is_attached());
  }
  // Nothing but, perhaps, a look at the threads' counts before the unused chain goes.
  EXPECT_EQ(fake_platform::calls().size(), fake_platform::count(fake_platform::call_kind::barrier));
  null_hooker::manager_type::release_shared_instance();
}

TEST_F(call_site_test, a_second_hooker_on_a_patched_site_is_told_it_is_patched) {
  setup_hooker first;
  setup_hooker second;
  ASSERT_EQ(first.attach(passing_hook("A")), attach_result::patched);
  EXPECT_EQ(second.attach(passing_hook("B")), attach_result::patched);
  game_call();
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "callee"}));
}

TEST(attach_result_text, every_result_reads_differently) {
  const attach_result all[] = {attach_result::patched,
                               attach_result::not_a_relative_call,
                               attach_result::site_unreadable,
                               attach_result::out_of_memory,
                               attach_result::protection_refused,
                               attach_result::unloading,
                               attach_result::empty_hook,
                               attach_result::entry_not_movable,
                               attach_result::overlapping_sites,
                               attach_result::instructions_not_movable,
                               attach_result::not_a_code_pointer,
                               attach_result::outside_the_table};
  std::set<std::string> texts;
  for (const attach_result result : all)
    texts.insert(injector::to_string(result));
  EXPECT_EQ(texts.size(), std::size(all));
}

}  // namespace
