// What a mid-routine hook's callback sees: the general registers and the flags as they stand at
// the hooked instruction, laid out as the forwarder saves them (pushfd, then pushad).
#pragma once

#include <cstdint>

namespace injector {

struct mid_context {
  std::uint32_t edi;
  std::uint32_t esi;
  std::uint32_t ebp;
  // As it stood at the hooked instruction; the routine goes on with it whatever is written here.
  const std::uint32_t esp;
  std::uint32_t ebx;
  std::uint32_t edx;
  std::uint32_t ecx;
  std::uint32_t eax;
  std::uint32_t eflags;
};
static_assert(sizeof(mid_context) == 36, "the forwarder saves nine words");

}  // namespace injector
