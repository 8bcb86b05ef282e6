// A process-wide object created on first use. Its exit handler is registered when it is
// created, so such objects go in the reverse order of their creation. A creation that throws,
// or whose exit handler cannot be registered, leaves it not created (the latter raises the
// standard allocation error, as a lack of memory does), and the next use tries again.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace injector {

template <typename T, typename Tag = T>
class process_wide {
 public:
  template <typename Make>
  static T& get(Make make) {
    if (!created_) {
      // Placement from the prvalue, so that T need be neither copyable nor movable.
      ::new (static_cast<void*>(storage_)) T(make());
      created_ = true;
      // Without its exit handler nothing would undo what the object does at unload.
      if (!platform::register_exit_handler(&destroy)) {
        destroy();
        throw std::bad_alloc();
      }
    }
    return *object();
  }

  static bool exists() { return created_; }
  static T* find() { return created_ ? object() : nullptr; }

  // The exit handler; tests call it to run the same teardown without exiting.
  static void destroy() {
    if (!created_) return;
    std::destroy_at(object());
    created_ = false;
  }

 private:
  static T* object() { return std::launder(reinterpret_cast<T*>(storage_)); }

  // Raw storage, so that nothing but destroy() ever ends the object.
  alignas(T) static inline std::byte storage_[sizeof(T)];
  static inline bool created_ = false;
};

}  // namespace injector
