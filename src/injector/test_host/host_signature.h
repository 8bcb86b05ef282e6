// The call the host plays: the convention the game's call site uses and the kind of result the
// routine gives, as a plugin's hook declares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace test_host {

// As the framework spells them: a plain signature, member_call, stdcall, fastcall.
enum class call_convention { cdecl_call, member_call, stdcall_call, fastcall_call };

enum class result_kind { none, int8, int16, int32, int64, float32, float64, float80 };

std::optional<call_convention> convention_named(const std::string& name);
std::optional<result_kind> result_named(const std::string& name);

// How many of the first arguments the convention passes in ECX and EDX.
constexpr std::uint32_t register_arguments(call_convention convention) {
  return convention == call_convention::member_call ? 1 : convention == call_convention::fastcall_call ? 2 : 0;
}

constexpr bool callee_removes_arguments(call_convention convention) {
  return convention != call_convention::cdecl_call;
}

constexpr bool returned_on_the_x87_stack(result_kind kind) {
  return kind == result_kind::float32 || kind == result_kind::float64 || kind == result_kind::float80;
}

}  // namespace test_host
