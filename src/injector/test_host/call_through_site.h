// Entering a call site the way a game's code does: the stack arguments pushed last first, the
// register arguments loaded, the call instruction at the site executed, then the arguments
// removed by the caller where the convention leaves that to it; and what the call kept of the
// convention the game relies on.
#pragma once

#include <cstdint>
#include <vector>

#include "test_host/call_result.h"
#include "test_host/host_signature.h"

namespace test_host {

// Bits of what the call did not keep.
enum convention_fault : std::uint32_t {
  clobbered_ebx = 1,
  clobbered_esi = 2,
  clobbered_edi = 4,
  clobbered_ebp = 8,
  moved_the_stack = 16,       // ESP after the call is not what it was before the pushes
  left_direction_set = 32,    // the direction flag is set on return
  unbalanced_x87_stack = 64,  // the x87 stack does not hold the result alone, or lacks it
};

struct call_outcome {
  call_result result;
  std::uint32_t faults;
};

// The call the host plays, and the routine's scale.
struct host_call {
  call_convention convention = call_convention::cdecl_call;
  result_kind result = result_kind::int32;
  std::vector<std::int32_t> arguments;
  std::int32_t scale = 1;
};

// How many bytes the code at a call site takes: the call instruction and the jump back.
inline constexpr std::uint32_t site_code_size = 10;
// A routine's entry and, after it, the game's call of it: what --entry lays out.
inline constexpr std::uint32_t entry_caller_offset = 16;
inline constexpr std::uint32_t entry_code_size = entry_caller_offset + site_code_size;

// An instruction inside a routine: the call of the host's routine 5 bytes before it, then 5
// bytes of instructions that change nothing, then the jump back: what --mid lays out.
inline constexpr std::uint32_t mid_call_offset = 5;
inline constexpr std::uint32_t mid_code_size = mid_call_offset + 5 + 5;

// A slot of a virtual table, leading to the host's routine, and after it the game's call
// through it (call dword [slot]) and the jump back: what --slot lays out.
inline constexpr std::uint32_t slot_caller_offset = 8;
inline constexpr std::uint32_t slot_code_size = slot_caller_offset + 6 + 5;

// The routine's value for these arguments: their sum times the scale.
std::int64_t routine_value(const host_call& call);

// Writes at site a relative call to the host's routine and, after it, the jump back into the host.
void lay_out_call_site(std::uint8_t* site);
// Lays out a routine's entry at entry, whose first instructions save and restore EBP and go on
// to the host's routine, and a call of it after them; the call's site, for call_through_site.
std::uint8_t* lay_out_entry(std::uint8_t* entry);
// Lays out the code around an instruction inside a routine, from mid_call_offset bytes before
// it; the call's site, for call_through_site.
std::uint8_t* lay_out_mid(std::uint8_t* code);
// Lays out a table slot at slot and the call through it; the call's site, for call_through_site.
std::uint8_t* lay_out_slot(std::uint8_t* slot);

// Executes the call instruction at site as call says; the routine returns its value as the
// kind of result call names.
call_outcome call_through_site(const std::uint8_t* site, const host_call& call);

}  // namespace test_host
