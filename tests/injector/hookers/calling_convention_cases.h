// The machinery of the calling-convention cases: a hooked call of one convention, count of
// stack words and kind of result, entered as its caller enters it, through a chain of hooks.
// Each translation unit of cases (made by the build, one per convention and count of stack
// words) registers its five results, so that no object grows near the limits of its format.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "game/game_image.h"
#include "game/game_interface.h"
#include "injector/calling_convention.h"
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"
#include "support/convention_call.h"
#include "support/convention_site.h"
#include "support/fake_game_image.h"

namespace convention_cases {

using injector::convention;
using test_support::convention_call;
using test_support::result_register;

constexpr std::uint32_t argument_value(std::size_t index) {
  return 0x01000193u * static_cast<std::uint32_t>(index + 1) + 0x10u;
}

template <convention Convention>
constexpr std::size_t register_arguments = Convention == convention::member ? 1
                                           : Convention == convention::fast ? 2
                                                                            : 0;

template <std::size_t, class T>
using repeated = T;

template <class Result, class Indices>
struct words_signature;
template <class Result, std::size_t... Index>
struct words_signature<Result, std::index_sequence<Index...>> {
  using type = Result(repeated<Index, std::uint32_t>...);
};

template <convention Convention, class Signature>
struct spelled;
template <class Signature>
struct spelled<convention::c, Signature> {
  using type = Signature;
};
template <class Signature>
struct spelled<convention::member, Signature> {
  using type = injector::member_call<Signature>;
};
template <class Signature>
struct spelled<convention::standard, Signature> {
  using type = injector::stdcall<Signature>;
};
template <class Signature>
struct spelled<convention::fast, Signature> {
  using type = injector::fastcall<Signature>;
};

// What the game's callee makes of its arguments; each kind of result uses all of its register(s).
template <class Result>
Result value_of(std::uint32_t sum) {
  if constexpr (std::is_same_v<Result, std::uint64_t>) {
    return (std::uint64_t{sum} << 32) | ~sum;
  } else if constexpr (std::is_same_v<Result, float>) {
    return static_cast<float>(sum & 0xFFFF) + 0.25f;
  } else if constexpr (std::is_same_v<Result, double>) {
    return static_cast<double>(sum) + 0.5;
  } else {
    return static_cast<Result>(sum);
  }
}

template <class Result>
constexpr result_register register_of() {
  if constexpr (std::is_void_v<Result>) {
    return result_register::none;
  } else if constexpr (std::is_floating_point_v<Result>) {
    return result_register::st0;
  } else if constexpr (sizeof(Result) == 8) {
    return result_register::edx_eax;
  } else {
    return result_register::eax;
  }
}

enum class chain_kind { one_hook, three_hooks, three_hooks_the_middle_one_skipping };

struct observed {
  int callee_calls = 0;
  int hook_calls = 0;
  int wrong_arguments = 0;
  std::uint32_t void_sum = 0;
};
inline observed seen;

template <class... Words>
std::uint32_t weighted_sum(Words... words) {
  std::uint32_t sum = 0;
  std::uint32_t weight = 1;
  ((sum += weight++ * words), ...);
  return sum;
}

template <class... Words>
bool as_called(Words... words) {
  std::size_t index = 0;
  return ((words == argument_value(index++)) && ... && true);
}

template <convention Convention, std::size_t StackWords, class Result>
struct hooked_call {
  static constexpr std::size_t arguments = register_arguments<Convention> + StackWords;
  using signature = typename words_signature<Result, std::make_index_sequence<arguments>>::type;
  using hooker = injector::function_hooker<injector::scoped_call, game::setup_call_site,
                                           typename spelled<Convention, signature>::type, game::image_address>;

  template <class... Words>
  static Result callee_body(Words... words) {
    ++seen.callee_calls;
    if (!as_called(words...)) ++seen.wrong_arguments;
    if constexpr (std::is_void_v<Result>) {
      seen.void_sum = weighted_sum(words...);
    } else {
      return value_of<Result>(weighted_sum(words...));
    }
  }

  template <class Indices>
  struct callee_of;
  template <std::size_t... Index>
  struct callee_of<std::index_sequence<Index...>> {
    static constexpr auto entry =
        &injector::convention_traits<Convention, Result, repeated<Index, std::uint32_t>...>::template entry<
            &callee_body<repeated<Index, std::uint32_t>...>>;
  };
  static const void* callee() {
    return reinterpret_cast<const void*>(callee_of<std::make_index_sequence<arguments>>::entry);
  }

  // Passes the call on and adds one to its result (or nothing, for none).
  static typename hooker::hook_function passing_hook() {
    return [](auto inner, auto... words) -> Result {
      ++seen.hook_calls;
      if (!as_called(words...)) ++seen.wrong_arguments;
      if constexpr (std::is_void_v<Result>) {
        inner(words...);
      } else {
        return inner(words...) + 1;
      }
    };
  }
  // Answers in the inner call's place.
  static typename hooker::hook_function skipping_hook() {
    return [](auto, auto... words) -> Result {
      ++seen.hook_calls;
      if (!as_called(words...)) ++seen.wrong_arguments;
      if constexpr (!std::is_void_v<Result>) return value_of<Result>(7);
    };
  }
};

struct convention_case {
  const char* convention_name;
  const char* words_name;
  const char* result_name;
  void (*run)(const test_support::fake_game_image& image, chain_kind chain);
};

template <convention Convention, std::size_t StackWords, class Result>
void run_case(const test_support::fake_game_image& image, chain_kind chain) {
  using call = hooked_call<Convention, StackWords, Result>;
  using hooker = typename call::hooker;
  seen = {};
  const test_support::convention_site site(image, call::callee());

  convention_call how{site.entry(), Convention, {}, 0, 0, register_of<Result>()};
  for (std::size_t at = 0; at < call::arguments; ++at) {
    const std::uint32_t value = argument_value(at);
    if (at < register_arguments<Convention>) {
      (at == 0 ? how.ecx : how.edx) = value;
    } else {
      how.stack_words.push_back(value);
    }
  }
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < call::arguments; ++at)
    sum += static_cast<std::uint32_t>(at + 1) * argument_value(at);

  {
    hooker inner, middle, outer;
    ASSERT_EQ(inner.attach(call::passing_hook()), injector::attach_result::patched);
    int passing = 1;
    int expected_callee_calls = 1;
    using expected_type = std::conditional_t<std::is_void_v<Result>, std::uint32_t, Result>;
    expected_type expected_base = value_of<expected_type>(sum);
    if (chain != chain_kind::one_hook) {
      const bool skips = chain == chain_kind::three_hooks_the_middle_one_skipping;
      ASSERT_EQ(middle.attach(skips ? call::skipping_hook() : call::passing_hook()), injector::attach_result::patched);
      ASSERT_EQ(outer.attach(call::passing_hook()), injector::attach_result::patched);
      passing = skips ? 1 : 3;
      expected_callee_calls = skips ? 0 : 1;
      if (skips) expected_base = value_of<expected_type>(7);
    }

    const test_support::convention_outcome outcome = test_support::call_by_convention(how);
    EXPECT_EQ(outcome.broken, "");
    EXPECT_EQ(seen.wrong_arguments, 0);
    EXPECT_EQ(seen.callee_calls, expected_callee_calls);
    // A skipping middle hook leaves the innermost one out too.
    EXPECT_EQ(seen.hook_calls, chain == chain_kind::one_hook ? 1 : expected_callee_calls == 1 ? 3 : 2);
    if constexpr (std::is_void_v<Result>) {
      if (expected_callee_calls == 1) {
        EXPECT_EQ(seen.void_sum, sum);
      }
    } else {
      const auto expected = static_cast<Result>(expected_base + passing);
      if constexpr (std::is_floating_point_v<Result>) {
        EXPECT_EQ(outcome.st0, static_cast<double>(expected));
      } else if constexpr (sizeof(Result) == 8) {
        EXPECT_EQ(outcome.eax, static_cast<std::uint32_t>(expected));
        EXPECT_EQ(outcome.edx, static_cast<std::uint32_t>(expected >> 32));
      } else {
        EXPECT_EQ(outcome.eax, static_cast<std::uint32_t>(expected));
      }
    }
  }
  // Every hook gone: the call is the game's own again.
  seen = {};
  EXPECT_EQ(test_support::call_by_convention(how).broken, "");
  EXPECT_EQ(seen.callee_calls, 1);
  EXPECT_EQ(seen.hook_calls, 0);
  hooker::manager_type::release_shared_instance();
}

// Every registered case, in the order the translation units registered them.
std::vector<convention_case>& all();

template <convention Convention>
constexpr const char* convention_name() {
  switch (Convention) {
    case convention::c:
      return "c_call";
    case convention::member:
      return "member_call";
    case convention::standard:
      return "stdcall";
    case convention::fast:
      return "fastcall";
  }
  return "";
}

constexpr const char* words_name(std::size_t stack_words) {
  switch (stack_words) {
    case 0:
      return "no_stack_words";
    case 1:
      return "one_stack_word";
    case 9:
      return "nine_stack_words";
    case 16:
      return "sixteen_stack_words";
    case 40:
      return "forty_stack_words";
  }
  return "some_stack_words";
}

template <convention Convention, std::size_t StackWords>
bool add_results() {
  auto& table = all();
  const char* name = convention_name<Convention>();
  const char* words = words_name(StackWords);
  table.push_back({name, words, "returning_nothing", &run_case<Convention, StackWords, void>});
  table.push_back({name, words, "returning_in_eax", &run_case<Convention, StackWords, std::uint32_t>});
  table.push_back({name, words, "returning_in_edx_eax", &run_case<Convention, StackWords, std::uint64_t>});
  table.push_back({name, words, "returning_a_float", &run_case<Convention, StackWords, float>});
  table.push_back({name, words, "returning_a_double", &run_case<Convention, StackWords, double>});
  return true;
}

}  // namespace convention_cases

// One translation unit's cases: a convention (c, member, standard, fast) and a count of words.
#define CALLING_CONVENTION_CASES(convention_name, stack_words)                                                 \
  namespace {                                                                                                  \
  const bool registered = convention_cases::add_results<injector::convention::convention_name, stack_words>(); \
  }
