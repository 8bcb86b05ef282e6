// What a patch tells the forwarder it leads through: what kind of code it replaces, and how the
// patched code passes its stack arguments.
#pragma once

#include <cstdint>

namespace injector {

// mid_routine: a jump inside a routine, whose forwarder keeps every register and flag around
// its call and then runs the replaced instructions, as a routine entry's does.
enum class forwarder_kind : std::uint32_t { call_site = 1, routine_entry = 2, mid_routine = 4 };

// Whether a forwarder of this kind runs a copy of the instructions its jump replaced.
constexpr bool displaces_instructions(forwarder_kind kind) {
  return kind == forwarder_kind::routine_entry || kind == forwarder_kind::mid_routine;
}

// How the patched code passes its stack arguments, in 32-bit words.
struct stack_arguments {
  std::uint32_t words = 0;
  bool callee_removes = false;  // stdcall and thiscall routines remove them; cdecl callers do
};
// A callee-cleaned return (ret imm16) removes at most 65,535 bytes.
inline constexpr std::uint32_t max_forwarded_words = 0xFFFF / 4;

}  // namespace injector
