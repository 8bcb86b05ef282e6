// Runs a routine's first instructions somewhere else: the copy that a retired routine-entry
// forwarder runs in place of the bytes its jump replaced, so that it never has to write them
// back over whatever now stands at the routine's entry. Knows the instructions that routines
// begin with (see instruction_decoder.h); anything else is refused, and such a routine is not
// patched at all.
#pragma once

#include <cstdint>

namespace injector {

// Where the copied instructions after the first begin: in the original bytes, and in the copy.
struct instruction_starts {
  std::uint8_t count = 0;
  std::uint8_t original[4] = {};
  std::uint8_t copy[4] = {};
};

// The length of the instruction at bytes (at most available bytes of it are there); 0 for one
// it refuses or that does not fit.
std::uint32_t instruction_length(const std::uint8_t* bytes, std::uint32_t available);

// Copies the whole instructions that begin the code at `from` (bytes: what stands there, the
// first `available` bytes of it) and cover at least `at_least` bytes, to run at `to`, with
// relative branches re-aimed at their old targets, then a jump back to the first instruction
// after them. Returns how many bytes of `from` were copied; 0 when an instruction is unknown, a
// branch leads into the copied bytes, a call among them returns into them (a thread inside its
// callee would come back into the jump written there), an instruction other than padding follows
// an unconditional jump among them (only a branch from elsewhere reaches it), or the copy would
// take more than `room` bytes.
// starts, where given, receives where the copied instructions after the first begin.
std::uint32_t copy_instructions(const std::uint8_t* from, const std::uint8_t* bytes, std::uint32_t available,
                                std::uint32_t at_least, std::uint8_t* to, std::uint32_t room,
                                instruction_starts* starts = nullptr);

}  // namespace injector
