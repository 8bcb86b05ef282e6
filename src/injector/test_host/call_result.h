// What a call gives back, read as the kind of result it declares: EAX (all of it, or its low
// byte or word), EDX:EAX, ST0, or, for a routine without a result, what the routine computed
// from the arguments that reached it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "test_host/host_signature.h"

namespace test_host {

struct call_result {
  result_kind kind = result_kind::int32;
  bool reached = true;       // without a result: whether the call reached the routine
  std::int64_t integer = 0;  // integer kinds, and what a routine without a result computed
  long double real = 0;      // ST0
};

// What the routine gives for value (its arguments' sum times the scale) as a result of kind.
call_result routine_result(result_kind kind, std::int64_t value);

// The result of kind that these registers hold after the call.
call_result result_in_registers(result_kind kind, std::uint32_t eax, std::uint32_t edx, long double st0);

// The expected result as the command line gives it: an integer, or a number for the x87 kinds.
std::optional<call_result> parse_result(result_kind kind, const std::string& text);

// Two NaNs are the same result: a hook may mean to give one.
bool same_result(const call_result& left, const call_result& right);

// An integer of the command line, between low and high: decimal, or hexadecimal after 0x.
bool parse_number(const std::string& text, long long low, long long high, long long& value);
std::string describe(const call_result& result);

}  // namespace test_host
