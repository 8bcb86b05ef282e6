// Decoding of the branch instructions the hooks find at a site.
#pragma once

#include <cstdint>

namespace injector {

// Where the branch at site leads: E8/E9 rel32, or FF 15/FF 25 through a pointer cell.
// Null for anything else.
std::uint8_t* read_branch_target(std::uint8_t* site);

}  // namespace injector
