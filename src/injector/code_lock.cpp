/*
 * A spin lock whose owner is a thread id in the shared state's header, 0 meaning free; lock_depth
 * counts the owner's nested holds.
 */
#include "injector/code_lock.h"

#include "injector/internal/shared_state.h"
#include "platform/platform.h"

namespace injector {

code_lock::code_lock() {
  chunk_header& shared = shared_state().header;
  const std::uint32_t self = platform::current_thread_id();
  if (shared.lock_owner.load(std::memory_order_relaxed) == self) {
    ++shared.lock_depth;
    return;
  }
  for (unsigned attempt = 0;; ++attempt) {
    // Reset each round: a failed exchange overwrites it with the current owner.
    std::uint32_t expected = 0;
    if (shared.lock_owner.compare_exchange_weak(expected, self, std::memory_order_acquire)) break;
    if (attempt % 64 == 63) platform::yield_thread();
  }
  shared.lock_depth = 1;
}

code_lock::~code_lock() {
  chunk_header& shared = shared_state().header;
  if (--shared.lock_depth == 0) shared.lock_owner.store(0, std::memory_order_release);
}

}  // namespace injector
