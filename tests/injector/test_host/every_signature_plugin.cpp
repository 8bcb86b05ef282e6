// A plugin for the test host's own tests: one hook for each convention and kind of result at a
// call site of its own, with counts of arguments from none to 40. A hook with a result gives
// twice the inner call's result plus one (plus a half for the x87 kinds); a hook without one
// passes its first argument on plus one. Two more give a third of a float and of a double. Sites the host has not laid out hold no call: their
// hooks are not attached.
#include <cstdint>
#include <utility>

#include "injector/calling_convention.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

namespace {

using i32 = std::int32_t;
struct object;

template <std::uint32_t Site, class Signature, class Hook>
void hook(Hook function) {
  injector::function_hooker<injector::scoped_call, Site, Signature> hooker;
  if (hooker.attach(std::move(function)) == injector::attach_result::patched) {
    injector::register_hooker(std::move(hooker));
  }
}

const auto twice_plus_one = [](auto inner, auto... arguments) { return 2 * inner(arguments...) + 1; };
const auto twice_plus_a_half = [](auto inner, auto... arguments) { return 2 * inner(arguments...) + 0.5f; };
const auto first_plus_one = [](auto inner, auto first, auto... rest) { inner(first + 1, rest...); };
const auto second_plus_one = [](auto inner, auto first, auto second, auto... rest) {
  inner(first, second + 1, rest...);
};

template <std::size_t, class T>
using repeated = T;
template <class Indices>
struct forty_ints;
template <std::size_t... Index>
struct forty_ints<std::index_sequence<Index...>> {
  using signature = i32(repeated<Index, i32>...);
};

[[maybe_unused]] const bool attached = [] {
  hook<0x600000, i32()>(twice_plus_one);
  hook<0x600020, std::int64_t(i32, i32, i32)>(twice_plus_one);
  hook<0x600040, double(i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32)>(
      twice_plus_a_half);
  hook<0x600060, void(i32, i32)>(first_plus_one);
  hook<0x600080, std::int8_t(i32)>(twice_plus_one);
  hook<0x6000A0, injector::member_call<i32(object*, i32)>>(twice_plus_one);
  hook<0x6000C0, injector::member_call<float(object*, i32, i32, i32)>>(twice_plus_a_half);
  hook<0x6000E0, injector::member_call<long double(object*, i32)>>(twice_plus_a_half);
  hook<0x600100, injector::member_call<void(object*, i32, i32)>>(second_plus_one);
  hook<0x600120, injector::stdcall<forty_ints<std::make_index_sequence<40>>::signature>>(twice_plus_one);
  hook<0x600140, injector::stdcall<std::int16_t(i32, i32)>>(twice_plus_one);
  hook<0x600160, injector::stdcall<std::int64_t()>>(twice_plus_one);
  hook<0x600180, injector::stdcall<void(i32)>>(first_plus_one);
  hook<0x6001A0, injector::fastcall<i32(i32)>>(twice_plus_one);
  hook<0x6001C0, injector::fastcall<i32(i32, i32)>>(twice_plus_one);
  hook<0x6001E0, injector::fastcall<double(i32, i32, i32, i32, i32)>>(twice_plus_a_half);
  hook<0x600200, injector::fastcall<void(i32, i32, i32)>>(first_plus_one);
  hook<0x600220, injector::fastcall<std::int64_t(i32, i32)>>(twice_plus_one);
  hook<0x600240, float(i32)>([](auto inner, i32 value) { return inner(value) / 3.0f; });
  hook<0x600260, double(i32)>([](auto inner, i32 value) { return inner(value) / 3.0; });
  return true;
}();

}  // namespace
