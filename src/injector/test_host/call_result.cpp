#include "test_host/call_result.h"

#include <cerrno>
#include <cstdio>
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
    result.real = st0;
  } else {
    result.integer = narrowed(kind, static_cast<std::int64_t>((std::uint64_t{edx} << 32) | eax));
  }
  return result;
}

std::optional<call_result> parse_result(result_kind kind, const std::string& text) {
  if (text.empty()) return std::nullopt;
  call_result result{kind};
  errno = 0;
  char* end = nullptr;
  if (returned_on_the_x87_stack(kind)) {
    result.real = kind == result_kind::float32   ? std::strtof(text.c_str(), &end)
                  : kind == result_kind::float64 ? std::strtod(text.c_str(), &end)
                                                 : std::strtold(text.c_str(), &end);
  } else {
    result.integer = std::strtoll(text.c_str(), &end, 0);
    if (kind != result_kind::int64 && kind != result_kind::none && narrowed(kind, result.integer) != result.integer) {
      return std::nullopt;
    }
  }
  if (errno != 0 || *end != '\0') return std::nullopt;
  return result;
}

bool same_result(const call_result& left, const call_result& right) {
  if (left.kind != right.kind || left.reached != right.reached) return false;
  return returned_on_the_x87_stack(left.kind) ? left.real == right.real : left.integer == right.integer;
}

std::string describe(const call_result& result) {
  if (!result.reached) return "nothing: the call never reached the routine";
  char text[64];
  if (returned_on_the_x87_stack(result.kind)) {
    // As a double: the run-time's printf may not know the x87's long double.
    std::snprintf(text, sizeof text, "%.17g", static_cast<double>(result.real));
  } else {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(result.integer));
  }
  return text;
}

}  // namespace test_host
