// The calling conventions of 32-bit x86 that a hooked call may use, spelled as a wrapper around
// the call's signature: `int(int)` is a C call, `member_call<int(player*, int)>` a member call
// (object in ECX), `stdcall<int(int)>` and `fastcall<int(int, int)>` the callee-cleaned ones.
// What a convention cannot carry through a hook is refused here, at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "injector/detail/forwarding.h"
#include "injector/toolchain.h"

namespace injector {

enum class convention { c, member, standard, fast };

// Tags: only named, never made.
template <class Signature>
struct member_call;
template <class Signature>
struct stdcall;
template <class Signature>
struct fastcall;

namespace detail {

template <class>
inline constexpr bool never = false;

template <class T>
using passed_as = std::conditional_t<std::is_reference_v<T>, void*, T>;

// A value the conventions pass in ECX or EDX: anything integral up to a word, or an address.
template <class T>
inline constexpr bool word_like =
    std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> || std::is_null_pointer_v<T>;
template <class T>
inline constexpr bool fits_a_register = std::is_reference_v<T> || (word_like<T> && sizeof(T) <= 4);

// A result the conventions return in registers: none, EAX, EDX:EAX or ST0. A class, and a
// pointer to a member function (a pair of words to the compilers), come back through a hidden
// pointer, by rules that differ between compilers.
template <class T>
inline constexpr bool returned_in_registers =
    std::is_void_v<T> || std::is_reference_v<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
    std::is_pointer_v<T> || std::is_null_pointer_v<T> || std::is_member_object_pointer_v<T>;

// The stack words of the arguments after the first skipped ones, each rounded up to a word.
template <std::size_t Skipped, class... Args>
constexpr std::uint32_t stack_words() {
  std::uint32_t words = 0;
  std::size_t index = 0;
  ((words += index++ < Skipped ? 0u : static_cast<std::uint32_t>((sizeof(passed_as<Args>) + 3) / 4)), ...);
  return words;
}

template <std::size_t Count, class... Args>
constexpr bool first_fit_registers() {
  std::size_t index = 0;
  return (... && (index++ >= Count || fits_a_register<Args>));
}

}  // namespace detail

// What the framework needs of a convention: the pointer type of a routine, an entry point of the
// convention that runs a plain function (entry_for: with an object of its own first;
// entry_named_by_forwarder: with what the forwarder that called it names), and how the stack
// arguments come and go.
template <convention Convention, class Result, class... Args>
struct convention_traits;

template <class Result, class... Args>
struct convention_traits<convention::c, Result, Args...> {
  using pointer = Result(INJECTOR_CDECL*)(Args...);
  template <Result (*Run)(Args...)>
  static Result INJECTOR_CDECL entry(Args... args) {
    return Run(args...);
  }
  template <auto* Context, auto Run>
  static Result INJECTOR_CDECL entry_for(Args... args) {
    return Run(*Context, args...);
  }
  template <auto Run>
  static Result INJECTOR_CDECL entry_named_by_forwarder(Args... args) {
    return Run(forwarder_context(INJECTOR_RETURN_ADDRESS()), args...);
  }
  static constexpr stack_arguments stack{detail::stack_words<0, Args...>(), false};
};

template <class Result, class... Args>
struct convention_traits<convention::standard, Result, Args...> {
  using pointer = Result(INJECTOR_STDCALL*)(Args...);
  template <Result (*Run)(Args...)>
  static Result INJECTOR_STDCALL entry(Args... args) {
    return Run(args...);
  }
  template <auto* Context, auto Run>
  static Result INJECTOR_STDCALL entry_for(Args... args) {
    return Run(*Context, args...);
  }
  template <auto Run>
  static Result INJECTOR_STDCALL entry_named_by_forwarder(Args... args) {
    return Run(forwarder_context(INJECTOR_RETURN_ADDRESS()), args...);
  }
  static constexpr stack_arguments stack{detail::stack_words<0, Args...>(), true};
};

template <class Result, class... Args>
struct convention_traits<convention::member, Result, Args...> {
  static_assert(sizeof...(Args) >= 1 && detail::first_fit_registers<1, Args...>(),
                "a member call's first argument is its object pointer, passed in ECX");
  using pointer = Result(INJECTOR_THISCALL*)(Args...);
  template <Result (*Run)(Args...)>
  static Result INJECTOR_THISCALL entry(Args... args) {
    return Run(args...);
  }
  template <auto* Context, auto Run>
  static Result INJECTOR_THISCALL entry_for(Args... args) {
    return Run(*Context, args...);
  }
  template <auto Run>
  static Result INJECTOR_THISCALL entry_named_by_forwarder(Args... args) {
    return Run(forwarder_context(INJECTOR_RETURN_ADDRESS()), args...);
  }
  static constexpr stack_arguments stack{detail::stack_words<1, Args...>(), true};
};

template <class Result, class... Args>
struct convention_traits<convention::fast, Result, Args...> {
  static_assert(detail::first_fit_registers<2, Args...>(),
                "a fastcall's first two arguments must each fit a register (ECX, EDX): integral up to 32 "
                "bits, an enumeration, a pointer or a reference");
  using pointer = Result(INJECTOR_FASTCALL*)(Args...);
  template <Result (*Run)(Args...)>
  static Result INJECTOR_FASTCALL entry(Args... args) {
    return Run(args...);
  }
  template <auto* Context, auto Run>
  static Result INJECTOR_FASTCALL entry_for(Args... args) {
    return Run(*Context, args...);
  }
  template <auto Run>
  static Result INJECTOR_FASTCALL entry_named_by_forwarder(Args... args) {
    return Run(forwarder_context(INJECTOR_RETURN_ADDRESS()), args...);
  }
  static constexpr stack_arguments stack{detail::stack_words<2, Args...>(), true};
};

// A hooked call's signature as written, split into its convention, result and arguments.
template <class Signature>
struct call_signature {
  static_assert(detail::never<Signature>,
                "name a hooked call's signature as R(A...), member_call<R(T*, A...)>, stdcall<R(A...)> or "
                "fastcall<R(A...)>; a variadic routine cannot be hooked");
};

template <convention Convention, class Result, class... Args>
struct call_signature_of {
  static_assert(detail::returned_in_registers<Result>,
                "a class result, or a pointer to a member function, comes back through a hidden pointer, by "
                "rules that differ between "
                "compilers; only calls whose result comes back in registers can be hooked (none, EAX, "
                "EDX:EAX or ST0)");
  static_assert(convention_traits<Convention, Result, Args...>::stack.words <= max_forwarded_words,
                "more stack arguments than the framework forwards: 16,383 words, what a callee-cleaned "
                "return can remove");
  using base = call_signature_of;
  using result = Result;
  using function_type = Result(Args...);
};

template <class Result, class... Args>
struct call_signature<Result(Args...)> : call_signature_of<convention::c, Result, Args...> {};
template <class Result, class... Args>
struct call_signature<member_call<Result(Args...)>> : call_signature_of<convention::member, Result, Args...> {};
template <class Result, class... Args>
struct call_signature<stdcall<Result(Args...)>> : call_signature_of<convention::standard, Result, Args...> {};
template <class Result, class... Args>
struct call_signature<fastcall<Result(Args...)>> : call_signature_of<convention::fast, Result, Args...> {};

}  // namespace injector
