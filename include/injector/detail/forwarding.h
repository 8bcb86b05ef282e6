// What a patch tells the forwarder it leads through: what kind of code it replaces, and how the
// patched code passes its stack arguments.
#pragma once

#include <cstdint>

namespace injector {

// mid_routine: a jump inside a routine, whose forwarder keeps every register and flag around
// its call and then runs the replaced instructions, as a routine entry's does. table_slot: the
// slot's pointer itself, not a branch; what it replaced is an absolute pointer, and it writes 4
// bytes where the others write a 5-byte relative branch.
enum class forwarder_kind : std::uint32_t { call_site = 1, routine_entry = 2, mid_routine = 4, table_slot = 8 };

// Whether a forwarder of this kind runs a copy of the instructions its jump replaced.
constexpr bool displaces_instructions(forwarder_kind kind) {
  return kind == forwarder_kind::routine_entry || kind == forwarder_kind::mid_routine;
}

// How many bytes a patch of this kind writes over its site.
constexpr std::uint32_t patched_bytes(forwarder_kind kind) {
  return kind == forwarder_kind::table_slot ? 4 : 5;
}

// How the patched code passes its stack arguments, in 32-bit words.
struct stack_arguments {
  std::uint32_t words = 0;
  bool callee_removes = false;  // stdcall and thiscall routines remove them; cdecl callers do
};
// A callee-cleaned return (ret imm16) removes at most 65,535 bytes.
inline constexpr std::uint32_t max_forwarded_words = 0xFFFF / 4;

}  // namespace injector
