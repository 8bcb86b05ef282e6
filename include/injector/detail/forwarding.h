// What a patch tells the forwarder it leads through: what kind of code it replaces, and how the
// patched code passes its stack arguments.
#pragma once

#include <cstdint>

namespace injector {

// mid_routine: a jump inside a routine, whose forwarder keeps every register and flag around
// its call and then runs the replaced instructions, as a routine entry's does. table_slot: the
// slot's pointer itself, not a branch; what it replaced is an absolute pointer, and it writes 4
// bytes where the others write a 5-byte relative branch. table_copy: no forwarder but a copy of
// one object's virtual table, which the object is pointed at; data that threads read, in a slot
// of the pool so that it outlives the module and goes only once no thread shows it.
enum class forwarder_kind : std::uint32_t {
  call_site = 1,
  routine_entry = 2,
  mid_routine = 4,
  table_slot = 8,
  table_copy = 16,
};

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
// Where a forwarder enters a hook chain itself rather than call its target: a word (cell)
// holding the address of a link whose first word is the level to run, with ECX the link. For a
// member call, the object pointer moves from ECX to EDX first, where the levels take it.
struct chain_entry {
  const void* cell = nullptr;  // null: the forwarder calls its target
  bool object_to_edx = false;
};

// What the patch that leads to the forwarder whose call returns to return_address told it (see
// forwarder_record::context): how a routine that many such patches share tells them apart.
const void* forwarder_context(const void* return_address);

// A callee-cleaned return (ret imm16) removes at most 65,535 bytes.
inline constexpr std::uint32_t max_forwarded_words = 0xFFFF / 4;

}  // namespace injector
