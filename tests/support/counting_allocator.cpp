/*
 * Replaces the program's global new and delete with versions over malloc and free that keep atomic
 * counts, which the test_support functions read and arm.
 */
#include "support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> allocation_count{0};
std::atomic<std::size_t> free_count{0};
std::atomic<std::size_t> failure_countdown{0};

void* allocate(std::size_t size) {
  ++allocation_count;
  // The countdown stops at zero, so one arming fails one request: after fail_allocation(2) the
  // first request takes it from 2 to 1 and succeeds, the second reaches 0 and throws.
  if (failure_countdown != 0 && --failure_countdown == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhaustion here.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void release(void* memory) {
  if (memory == nullptr) return;
  ++free_count;
  std::free(memory);
}

}  // namespace

namespace test_support {

std::size_t allocations() {
  return allocation_count;
}
std::size_t releases() {
  return free_count;
}
std::size_t live_allocations() {
  return allocation_count - free_count;
}
void fail_allocation(std::size_t nth) {
  failure_countdown = nth;
}

}  // namespace test_support

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  release(memory);
}
void operator delete[](void* memory) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  release(memory);
}
