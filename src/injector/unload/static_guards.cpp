// The guards of function-local statics, in place of the GCC run-time's: those share one
// process-wide mutex, whose semaphore nothing ever closes, so that each load and unload of a
// plugin would leave it behind. These need none: each guard says itself whether its static is
// under way, and a thread that finds it so waits for that static alone.
#include <cxxabi.h>
#include <atomic>

#include "platform/platform.h"

namespace {

// A spin for an initialisation about to end, then yields, then sleeps.
constexpr unsigned spins_before_yielding = 64;
constexpr unsigned yields_before_sleeping = 256;

// The first byte says that the static is initialised (the compiler's own test reads it); the
// second, that a thread initialises it.
std::atomic_ref<unsigned char> initialised(__cxxabiv1::__guard* guard) {
  return std::atomic_ref<unsigned char>(reinterpret_cast<unsigned char*>(guard)[0]);
}

std::atomic_ref<unsigned char> under_way(__cxxabiv1::__guard* guard) {
  return std::atomic_ref<unsigned char>(reinterpret_cast<unsigned char*>(guard)[1]);
}

}  // namespace

namespace injector::toolchain {

void use_static_guards() {}

}  // namespace injector::toolchain

namespace __cxxabiv1 {

extern "C" int __cxa_guard_acquire(__guard* guard) {
  for (unsigned attempt = 0;; ++attempt) {
    if (initialised(guard).load(std::memory_order_acquire) != 0) return 0;
    unsigned char idle = 0;
    if (under_way(guard).compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
      if (initialised(guard).load(std::memory_order_acquire) == 0) return 1;
      under_way(guard).store(0, std::memory_order_release);  // another thread finished it meanwhile
      return 0;
    }
    if (attempt < spins_before_yielding) continue;
    if (attempt < spins_before_yielding + yields_before_sleeping) {
      platform::yield_thread();
    } else {
      platform::sleep_one_millisecond();
    }
  }
}

extern "C" void __cxa_guard_release(__guard* guard) _GLIBCXX_NOTHROW {
  initialised(guard).store(1, std::memory_order_release);
  under_way(guard).store(0, std::memory_order_release);
}

extern "C" void __cxa_guard_abort(__guard* guard) _GLIBCXX_NOTHROW {
  under_way(guard).store(0, std::memory_order_release);
}

}  // namespace __cxxabiv1
