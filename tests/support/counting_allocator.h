// The test program's global operator new counts allocations and can be made to fail the Nth.
#pragma once

#include <cstddef>

namespace test_support {

std::size_t allocations();
// Allocations not yet freed.
std::size_t live_allocations();
// How many were freed.
std::size_t releases();
// The nth allocation from now on (1: the next) throws std::bad_alloc; 0 disarms.
void fail_allocation(std::size_t nth);

// Counts the allocations made while it lives.
class allocation_scope {
 public:
  allocation_scope() : start_(allocations()) {}
  std::size_t count() const { return allocations() - start_; }

 private:
  std::size_t start_;
};

}  // namespace test_support
