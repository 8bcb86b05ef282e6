// Entering a call site the way a game's code does: its arguments pushed last first, then the
// call instruction at the site executed, then the arguments removed by the caller; and what the
// call kept of the convention the game relies on.
#pragma once

#include <cstdint>

namespace test_host {

// Bits of what the call did not keep.
enum convention_fault : std::uint32_t {
  clobbered_ebx = 1,
  clobbered_esi = 2,
  clobbered_edi = 4,
  clobbered_ebp = 8,
  moved_the_stack = 16,     // ESP after the caller's clean-up is not what it was before the pushes
  left_direction_set = 32,  // the direction flag is set on return
};

struct call_outcome {
  std::int32_t result;
  std::uint32_t faults;
};

// How many bytes the code at a call site takes: the call instruction and the jump back.
inline constexpr std::uint32_t site_code_size = 10;

// Writes at site a relative call to routine and, after it, the jump back into the host.
void lay_out_call_site(std::uint8_t* site, const void* routine);

// Executes the call instruction at site with these arguments (at most 16).
call_outcome call_through_site(const std::uint8_t* site, const std::int32_t* arguments, std::uint32_t count);

}  // namespace test_host
