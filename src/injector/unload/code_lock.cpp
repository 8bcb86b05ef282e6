#include "injector/detail/code_lock.h"

#include <atomic>

#include "forwarders/shared_state.h"
#include "patching/lifted_protections.h"
#include "platform/platform.h"

namespace injector {

namespace {

std::atomic<bool> ending{false};

// How a waiter waits: spins first, for a holder that is about to let go; then yields; then
// sleeps, for a holder that does not run. Every so often it asks whether the holder still exists.
constexpr unsigned spins_before_yielding = 64;
constexpr unsigned yields_before_sleeping = 256;
constexpr unsigned attempts_between_owner_checks = 64;

}  // namespace

code_lock::code_lock() {
  if (ending.load(std::memory_order_relaxed)) return;
  chunk_header& shared = lock_header();
  const std::uint32_t self = platform::current_thread_id();
  held_ = &shared;
  if (shared.lock_owner.load(std::memory_order_relaxed) == self) {
    ++shared.lock_depth;
    return;
  }
  for (unsigned attempt = 0;; ++attempt) {
    std::uint32_t expected = 0;
    if (shared.lock_owner.compare_exchange_weak(expected, self, std::memory_order_acquire)) break;
    if (attempt % attempts_between_owner_checks == attempts_between_owner_checks - 1 && expected != 0 &&
        !platform::thread_is_running(expected) &&
        shared.lock_owner.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
      break;  // taken over from a holder that ended
    }
    if (attempt < spins_before_yielding) continue;
    if (attempt < spins_before_yielding + yields_before_sleeping) {
      platform::yield_thread();
    } else {
      platform::sleep_one_millisecond();
    }
  }
  shared.lock_depth = 1;
  lifted_protections::put_back_abandoned();
}

code_lock::~code_lock() {
  if (held_ == nullptr) return;
  chunk_header& shared = *static_cast<chunk_header*>(held_);
  if (--shared.lock_depth == 0) shared.lock_owner.store(0, std::memory_order_release);
}

void code_lock::process_is_ending() {
  ending.store(true, std::memory_order_relaxed);
}

void code_lock::process_goes_on() {
  ending.store(false, std::memory_order_relaxed);
}

bool code_lock::process_ending() {
  return ending.load(std::memory_order_relaxed);
}

}  // namespace injector
