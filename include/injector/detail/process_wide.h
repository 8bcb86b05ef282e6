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
// An exit handler that runs handler(context), kept in the object it ends: registering one
// takes no memory.
struct exit_node {
  exit_node* next = nullptr;
  void (*handler)(void* context) = nullptr;
  void* context = nullptr;
  bool linked = false;        // waiting in the list for its turn at exit
  bool made_at_exit = false;  // registered while an exit handler ran: run after it, not by the platform
};
// Runs the handler at exit, in reverse order of registration with every other exit handler. A
// node still waiting (its object ended by hand and made again) keeps its place.
bool register_exit_handler(exit_node& node, void (*handler)(void* context), void* context);
// Unlinks every node, as a fresh process has none: for tests, whose double of the platform
// forgets its exit handlers between cases (with no other thread running).
void forget_exit_handlers();
}  // namespace detail

// One such object in static storage. Constant-initialised and trivially destructible, so that
// it exists before any code of the module runs and nothing but destroy() ever ends what it holds.
template <typename T>
class process_wide_object {
 public:
  constexpr process_wide_object() = default;
  process_wide_object(const process_wide_object&) = delete;
  process_wide_object& operator=(const process_wide_object&) = delete;

  template <typename Make>
  T& get(Make make) {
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

  bool exists() const { return state_.load(std::memory_order_acquire) == created; }
  T* find() { return exists() ? object() : nullptr; }

  // The exit handler's work; tests call it to run the same teardown without exiting.
  void destroy() {
    if (module_patches::pinned()) return;  // a thread may still be inside the pinned module
    int expected = created;
    if (!state_.compare_exchange_strong(expected, creating, std::memory_order_acquire)) return;
    std::destroy_at(object());
    state_.store(absent, std::memory_order_release);
  }

 private:
  enum : int { absent, creating, created };

  template <typename Make>
  void create(Make& make) {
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
      registered = detail::register_exit_handler(exit_, &destroy_at_exit, this);
    } catch (...) {
    }
    if (!registered) {
      std::destroy_at(object());
      state_.store(absent, std::memory_order_release);
      throw std::bad_alloc();
    }
    state_.store(created, std::memory_order_release);
  }

  static void destroy_at_exit(void* self) { static_cast<process_wide_object*>(self)->destroy(); }

  T* object() { return std::launder(reinterpret_cast<T*>(storage_)); }

  alignas(T) std::byte storage_[sizeof(T)] = {};
  std::atomic<int> state_{absent};
  detail::exit_node exit_;
};

// The process-wide object of T that Tag names.
template <typename T, typename Tag = T>
class process_wide {
 public:
  template <typename Make>
  static T& get(Make make) {
    return object_.get(make);
  }
  static bool exists() { return object_.exists(); }
  static T* find() { return object_.find(); }
  // The exit handler's work; tests call it to run the same teardown without exiting.
  static void destroy() { object_.destroy(); }

 private:
  static constinit inline process_wide_object<T> object_;
};

}  // namespace injector
