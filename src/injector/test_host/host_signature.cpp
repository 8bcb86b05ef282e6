#include "test_host/host_signature.h"

#include <utility>

namespace test_host {

namespace {

template <class Value, std::size_t N>
std::optional<Value> find_named(const std::pair<const char*, Value> (&names)[N], const std::string& name) {
  for (const auto& [spelled, value] : names) {
    if (name == spelled) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<call_convention> convention_named(const std::string& name) {
  static constexpr std::pair<const char*, call_convention> names[] = {
      {"cdecl", call_convention::cdecl_call},
      {"member_call", call_convention::member_call},
      {"stdcall", call_convention::stdcall_call},
      {"fastcall", call_convention::fastcall_call},
  };
  return find_named(names, name);
}

std::optional<result_kind> result_named(const std::string& name) {
  static constexpr std::pair<const char*, result_kind> names[] = {
      {"void", result_kind::none},      {"int8", result_kind::int8},           {"int16", result_kind::int16},
      {"int32", result_kind::int32},    {"int64", result_kind::int64},         {"float", result_kind::float32},
      {"double", result_kind::float64}, {"long_double", result_kind::float80},
  };
  return find_named(names, name);
}

}  // namespace test_host
