#include "test_host/call_result.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace test_host {

namespace {

// An integer kind's value as the caller sees it: the declared width, sign-extended.
std::int64_t narrowed(result_kind kind, std::int64_t value) {
  switch (kind) {
    case result_kind::int8:
      return static_cast<std::int8_t>(value);
    case result_kind::int16:
      return static_cast<std::int16_t>(value);
    case result_kind::int32:
      return static_cast<std::int32_t>(value);
    default:
      return value;
  }
}

// ST0 as the routine loads it: rounded to the declared precision first.
long double rounded(result_kind kind, long double value) {
  if (kind == result_kind::float32) return static_cast<float>(value);
  if (kind == result_kind::float64) return static_cast<double>(value);
  return value;
}

}  // namespace

// Decimal, or hexadecimal after 0x; nothing around it (a leading 0 is no octal prefix here).
bool parse_number(const std::string& text, long long low, long long high, long long& value) {
  const std::size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[digits])) != 0) return false;
  const bool hexadecimal = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, hexadecimal ? 16 : 10);
  return errno == 0 && end != text.c_str() && *end == '\0' && value >= low && value <= high;
}

call_result routine_result(result_kind kind, std::int64_t value) {
  call_result result{kind};
  if (returned_on_the_x87_stack(kind)) {
    result.real = rounded(kind, static_cast<long double>(value));
  } else {
    result.integer = narrowed(kind, value);
  }
  return result;
}

call_result result_in_registers(result_kind kind, std::uint32_t eax, std::uint32_t edx, long double st0) {
  call_result result{kind};
  if (returned_on_the_x87_stack(kind)) {
    // As the game stores it: a compiler may leave a float or double result in ST0 wider.
    result.real = rounded(kind, st0);
  } else {
    result.integer = narrowed(kind, static_cast<std::int64_t>((std::uint64_t{edx} << 32) | eax));
  }
  return result;
}

std::optional<call_result> parse_result(result_kind kind, const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) return std::nullopt;
  call_result result{kind};
  if (!returned_on_the_x87_stack(kind)) {
    const long long low = kind == result_kind::int8    ? INT8_MIN
                          : kind == result_kind::int16 ? INT16_MIN
                          : kind == result_kind::int32 ? INT32_MIN
                                                       : INT64_MIN;
    const long long high = kind == result_kind::int8    ? INT8_MAX
                           : kind == result_kind::int16 ? INT16_MAX
                           : kind == result_kind::int32 ? INT32_MAX
                                                        : INT64_MAX;
    long long value = 0;
    if (!parse_number(text, low, high, value)) return std::nullopt;
    result.integer = value;
    return result;
  }
  errno = 0;
  char* end = nullptr;
  result.real = kind == result_kind::float32   ? std::strtof(text.c_str(), &end)
                : kind == result_kind::float64 ? std::strtod(text.c_str(), &end)
                                               : std::strtold(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return result;
}

bool same_result(const call_result& left, const call_result& right) {
  if (left.kind != right.kind || left.reached != right.reached) return false;
  if (!returned_on_the_x87_stack(left.kind)) return left.integer == right.integer;
  return left.real == right.real || (std::isnan(left.real) && std::isnan(right.real));
}

std::string describe(const call_result& result) {
  if (!result.reached) return "nothing: the call never reached the routine";
  char text[64];
  // The shortest text that reads back as the same value of the result's kind.
  const std::to_chars_result written =
      result.kind == result_kind::float32   ? std::to_chars(text, text + sizeof text, static_cast<float>(result.real))
      : result.kind == result_kind::float64 ? std::to_chars(text, text + sizeof text, static_cast<double>(result.real))
      : result.kind == result_kind::float80 ? std::to_chars(text, text + sizeof text, result.real)
                                            : std::to_chars(text, text + sizeof text, result.integer);
  return std::string(text, written.ptr);
}

}  // namespace test_host
