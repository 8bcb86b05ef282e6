/*
 * Anonymous private pages from mmap, owned by the object from constructor to destructor; a refused
 * mapping throws std::bad_alloc, so no object exists without memory.
 */
#include <sys/mman.h>

#include <new>

#include "support/executable_memory.h"

namespace test_support {

executable_memory::executable_memory(std::size_t size) : size_(size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(memory);
}

executable_memory::~executable_memory() {
  munmap(data_, size_);
}

}  // namespace test_support
