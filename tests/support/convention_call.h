// The caller's side of every convention a hooked call may use, in assembly so that nothing of
// the test's own compiler stands between the caller and the call under test: it pushes the
// stack words, loads ECX and EDX, puts sentinels in the registers the callee must keep, calls,
// and records what came back. What the convention promised is then judged here in C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "injector/calling_convention.h"

namespace test_support {

enum class result_register { none, eax, edx_eax, st0 };

struct convention_call {
  const void* routine = nullptr;
  injector::convention convention = injector::convention::c;
  std::vector<std::uint32_t> stack_words;  // the first is pushed last
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
  result_register result = result_register::eax;
};

// The promises a call can break, as bits.
inline constexpr std::uint32_t fault_ebx = 1;
inline constexpr std::uint32_t fault_esi = 2;
inline constexpr std::uint32_t fault_edi = 4;
inline constexpr std::uint32_t fault_ebp = 8;
inline constexpr std::uint32_t fault_stack = 16;  // the stack pointer, or the caller's words above the arguments
inline constexpr std::uint32_t fault_direction = 32;
inline constexpr std::uint32_t fault_fpu = 64;

struct convention_outcome {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  double st0 = 0;  // the value the call left on the FPU stack, if it left one
  std::uint32_t faults = 0;
  // Every promise the call broke, in words, or empty.
  std::string broken;
};

// Calls as a caller of the convention would, with the stack 16-byte aligned at the call. One
// thread at a time: the assembly finds the call's record through one variable of the process.
convention_outcome call_by_convention(const convention_call& call);

}  // namespace test_support

// Callees that break one promise each, to show that call_by_convention notices.
extern "C" {
void convention_breaker_removes_a_word();
void convention_breaker_changes_esi_and_ebp();
void convention_breaker_overwrites_its_caller_s_words();
void convention_breaker_clobbers_ebx();
void convention_breaker_clobbers_edi();
void convention_breaker_leaves_direction_set();
void convention_breaker_pushes_two_on_the_fpu_stack();
void convention_breaker_returns_nothing_on_the_fpu_stack();
}
