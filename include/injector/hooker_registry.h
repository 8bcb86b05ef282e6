// Keeps copies of hookers until the library is unloaded, so that a hook attached through a
// short-lived local hooker stays in place. One list keeps the hookers of every type, compiled
// once in the framework's library: what a registration compiles for its hooker's type is the
// copy alone.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "injector/scoped.h"

namespace injector {

// The process-wide list of kept hookers, in order of registration. The list and its work are
// the library's; what a type compiles is its tag and its placement copy.
class hooker_registry {
 public:
  // The kept hookers of this type, in registration order.
  template <class Hooker>
  static std::vector<const Hooker*> kept() {
    std::vector<const Hooker*> found;
    for (const scoped_base* hooker : kept_of(&type_tag<Hooker>))
      found.push_back(static_cast<const Hooker*>(hooker));
    return found;
  }

  // What release_all does, for this type's kept hookers alone; for tests.
  template <class Hooker>
  static void release() {
    release_of(&type_tag<Hooker>);
  }

  // The exit handler: the list is emptied first, then the hookers go in registration order; one
  // that a hooker going registers goes too.
  // Neither this nor release lets any go from a pinned module: a thread may still be inside.
  static void release_all();

 private:
  template <class Hooker>
  friend Hooker& register_hooker(const Hooker& hooker);

  // Which type a kept hooker is: the address of a variable of that type's own, writable so
  // that no linker folds two into one.
  template <class Hooker>
  static inline char type_tag = 0;

  using copy_function = scoped_base* (*)(void* storage, const scoped_base& hooker);
  template <class Hooker>
  static scoped_base* copy_into(void* storage, const scoped_base& hooker) {
    return ::new (storage) Hooker(static_cast<const Hooker&>(hooker));
  }

  // Copies the hooker into storage of that size, which the registry owns.
  static scoped_base& keep_copy(const scoped_base& hooker, const void* type, std::size_t size, copy_function copy);
  static std::vector<scoped_base*> kept_of(const void* type);
  static void release_of(const void* type);
};

// Hands the hooker's hook to a copy that the registry keeps until unload; the reference stays
// valid until exit. Registrations may run on several threads at once.
template <class Hooker>
Hooker& register_hooker(const Hooker& hooker) {
  static_assert(alignof(Hooker) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a hooker is aligned as the heap aligns");
  return static_cast<Hooker&>(hooker_registry::keep_copy(hooker, &hooker_registry::type_tag<Hooker>, sizeof(Hooker),
                                                         &hooker_registry::copy_into<Hooker>));
}

}  // namespace injector
