// Hooked calls of every convention, entered as their callers enter them: the registers the
// convention keeps, the stack pointer after the call, the arguments in ECX, EDX and on the stack,
// and the result in EAX, EDX:EAX or ST0, through chains of hooks around the call's previous
// destination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injector/hookers/calling_convention_cases.h"
#include "support/convention_call.h"
#include "support/fake_game_image.h"
#include "support/platform_test.h"

namespace convention_cases {

std::vector<convention_case>& all() {
  static std::vector<convention_case> cases;
  return cases;
}

}  // namespace convention_cases

namespace {

using convention_cases::chain_kind;
using convention_cases::convention_case;
using injector::convention;
using test_support::convention_call;
using test_support::result_register;

class calling_convention_test : public test_support::platform_test,
                                public ::testing::WithParamInterface<convention_case> {
 protected:
  test_support::fake_game_image image;
};

TEST_P(calling_convention_test, a_chain_of_one_hook_keeps_the_convention) {
  GetParam().run(image, chain_kind::one_hook);
}
TEST_P(calling_convention_test, a_chain_of_three_hooks_keeps_the_convention) {
  GetParam().run(image, chain_kind::three_hooks);
}
TEST_P(calling_convention_test, a_chain_whose_middle_hook_skips_its_inner_call_keeps_the_convention) {
  GetParam().run(image, chain_kind::three_hooks_the_middle_one_skipping);
}

INSTANTIATE_TEST_SUITE_P(calls, calling_convention_test, ::testing::ValuesIn(convention_cases::all()),
                         [](const auto& info) {
                           return std::string(info.param.convention_name) + "_with_" + info.param.words_name + "_" +
                                  info.param.result_name;
                         });

// The checker itself: a callee that breaks one promise is caught.
struct breaker_case {
  const char* name;
  void (*callee)();
  convention as;
  std::vector<std::uint32_t> stack_words;
  result_register result;
  std::string broken;
};

class convention_checker_test : public ::testing::TestWithParam<breaker_case> {};

TEST_P(convention_checker_test, a_callee_that_breaks_a_promise_is_caught) {
  const breaker_case& c = GetParam();
  const convention_call how{reinterpret_cast<const void*>(c.callee), c.as, c.stack_words, 0, 0, c.result};
  EXPECT_EQ(test_support::call_by_convention(how).broken, c.broken);
}

std::vector<breaker_case> breakers() {
  using enum result_register;
  return {
      {"removing_a_word_in_a_c_call",
       convention_breaker_removes_a_word,
       convention::c,
       {1},
       eax,
       "the stack pointer moved"},
      {"removing_one_of_two_words_in_a_stdcall",
       convention_breaker_removes_a_word,
       convention::standard,
       {1, 2},
       eax,
       "the stack pointer moved"},
      {"removing_nothing_in_a_member_call",
       convention_breaker_clobbers_ebx,
       convention::member,
       {1},
       eax,
       "EBX changed, the stack pointer moved"},
      {"changing_edi", convention_breaker_clobbers_edi, convention::c, {}, eax, "EDI changed"},
      {"changing_esi_and_ebp",
       convention_breaker_changes_esi_and_ebp,
       convention::c,
       {},
       eax,
       "ESI changed, EBP changed"},
      {"overwriting_the_word_above_its_return_address",
       convention_breaker_overwrites_its_caller_s_words,
       convention::c,
       {},
       eax,
       "the caller's stack words changed"},
      {"leaving_the_direction_flag_set",
       convention_breaker_leaves_direction_set,
       convention::c,
       {},
       none,
       "the direction flag is set"},
      {"leaving_two_values_on_the_fpu_stack",
       convention_breaker_pushes_two_on_the_fpu_stack,
       convention::c,
       {},
       st0,
       "the FPU stack depth changed"},
      {"returning_no_float_where_one_is_due",
       convention_breaker_returns_nothing_on_the_fpu_stack,
       convention::fast,
       {},
       st0,
       "the FPU stack depth changed"},
      {"removing_its_word_in_a_stdcall_as_promised",
       convention_breaker_removes_a_word,
       convention::standard,
       {1},
       eax,
       ""},
  };
}

INSTANTIATE_TEST_SUITE_P(breakers, convention_checker_test, ::testing::ValuesIn(breakers()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
