// A process-wide object created on first use. Its exit handler is registered when it is
// created, so such objects go in the reverse order of their creation. A creation that throws,
// or whose exit handler cannot be registered, leaves it not created (the latter raises the
// standard allocation error, as a lack of memory does), and the next use tries again. Game
// threads may make the first use at once: one creates, the others wait for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "injector/detail/module_patches.h"

namespace injector {

namespace detail {
// The platform's services that a process-wide object needs, compiled in the framework's library.
void yield_to_other_threads();
bool register_exit_handler(void (*handler)());
}  // namespace detail

template <typename T, typename Tag = T>
class process_wide {
 public:
  template <typename Make>
  static T& get(Make make) {
    while (state_.load(std::memory_order_acquire) != created) {
      int expected = absent;
      if (state_.compare_exchange_weak(expected, creating, std::memory_order_acquire)) {
        create(make);
        break;
      }
      if (expected == creating) detail::yield_to_other_threads();
    }
    return *object();
  }

  static bool exists() { return state_.load(std::memory_order_acquire) == created; }
  static T* find() { return exists() ? object() : nullptr; }

  // The exit handler; tests call it to run the same teardown without exiting.
  static void destroy() {
    if (module_patches::pinned()) return;  // a thread may still be inside the pinned module
    int expected = created;
    if (!state_.compare_exchange_strong(expected, creating, std::memory_order_acquire)) return;
    std::destroy_at(object());
    state_.store(absent, std::memory_order_release);
  }

 private:
  enum : int { absent, creating, created };

  template <typename Make>
  static void create(Make& make) {
    try {
      // Placement from the prvalue, so that T need be neither copyable nor movable.
      ::new (static_cast<void*>(storage_)) T(make());
    } catch (...) {
      state_.store(absent, std::memory_order_release);
      throw;
    }
    // Without its exit handler nothing would undo what the object does at unload.
    bool registered = false;
    try {
      registered = detail::register_exit_handler(&destroy);
    } catch (...) {
    }
    if (!registered) {
      std::destroy_at(object());
      state_.store(absent, std::memory_order_release);
      throw std::bad_alloc();
    }
    state_.store(created, std::memory_order_release);
  }

  static T* object() { return std::launder(reinterpret_cast<T*>(storage_)); }

  // Raw storage, so that nothing but destroy() ever ends the object.
  alignas(T) static inline std::byte storage_[sizeof(T)];
  static inline std::atomic<int> state_{absent};
};

}  // namespace injector
