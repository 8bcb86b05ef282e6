// Decoding and writing of the branch instructions the hooks use.
#pragma once

#include <cstdint>

namespace injector {

// Where the branch at site leads: E8/E9 rel32, or FF 15/FF 25 through a pointer cell.
// Null for anything else.
std::uint8_t* read_branch_target(std::uint8_t* site);

// Write E8 (call) or E9 (jump) with target - (site + 5), opcode first, whatever the site held.
// Return the site's previous destination, read before anything is written.
std::uint8_t* write_relative_call(std::uint8_t* site, const void* target);
std::uint8_t* write_relative_jump(std::uint8_t* site, const void* target);

}  // namespace injector
