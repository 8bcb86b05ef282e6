// Keeps copies of hookers until the library is unloaded, so that a hook attached through a
// short-lived local hooker stays in place. One list keeps the hookers of every type, compiled
// once in the framework's library: what a registration compiles for its hooker's type is the
// copy alone.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "injector/scoped.h"

namespace injector {

namespace detail {

// Which hooker type a kept hooker is: the address of a variable of that type's own.
template <class Hooker>
inline char hooker_type_tag = 0;  // writable, so that no linker folds two into one

// Copies the hooker into storage of its size and alignment, as its copy constructor does.
using hooker_copy = scoped_base* (*)(void* storage, const scoped_base& hooker);

template <class Hooker>
scoped_base* copy_hooker(void* storage, const scoped_base& hooker) {
  return ::new (storage) Hooker(static_cast<const Hooker&>(hooker));
}

// The kept copy (made by copy, in storage of that size that the registry owns) takes over the
// hooker's entry; the reference stays valid until exit. Registrations may run on several
// threads at once.
scoped_base& keep_hooker(const scoped_base& hooker, const void* type, std::size_t size, hooker_copy copy);
// The kept hookers of that type, in registration order.
std::vector<scoped_base*> kept_hookers_of(const void* type);
// Takes the kept hookers of that type out of the list first, then lets them go in registration
// order. Neither this nor the exit handler lets any go from a pinned module: a thread may still
// be inside.
void release_kept_hookers_of(const void* type);
// The registry's exit handler: every kept hooker goes, in registration order.
void release_every_kept_hooker();

}  // namespace detail

// Hands the hooker's hook to a kept copy. Either form hands it over; the rvalue one says so.
template <class Hooker>
Hooker& register_hooker(const Hooker& hooker) {
  static_assert(alignof(Hooker) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a hooker is aligned as the heap aligns");
  return static_cast<Hooker&>(
      detail::keep_hooker(hooker, &detail::hooker_type_tag<Hooker>, sizeof(Hooker), &detail::copy_hooker<Hooker>));
}
template <class Hooker>
requires(!std::is_lvalue_reference_v<Hooker>) Hooker& register_hooker(Hooker&& hooker) {
  return register_hooker(static_cast<const Hooker&>(hooker));
}

// The kept hookers of this type, in registration order.
template <class Hooker>
std::vector<const Hooker*> kept_hookers() {
  std::vector<const Hooker*> kept;
  for (scoped_base* hooker : detail::kept_hookers_of(&detail::hooker_type_tag<Hooker>))
    kept.push_back(static_cast<const Hooker*>(hooker));
  return kept;
}

// What the registry's exit handler does for every kept hooker, for this type's alone; tests
// call it to tear down without exiting.
template <class Hooker>
void release_kept_hookers() {
  detail::release_kept_hookers_of(&detail::hooker_type_tag<Hooker>);
}

}  // namespace injector
