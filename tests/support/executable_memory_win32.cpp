/*
 * Pages from VirtualAlloc, reserved and committed in one step; the release passes size 0, because
 * MEM_RELEASE requires it and frees the whole reservation.
 */
#include <windows.h>

#include <new>

#include "support/executable_memory.h"

namespace test_support {

executable_memory::executable_memory(std::size_t size) : size_(size) {
  void* memory = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  if (memory == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(memory);
}

executable_memory::~executable_memory() {
  VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace test_support
