// Keeps copies of hookers until the library is unloaded, so that a hook attached through a
// short-lived local hooker stays in place.
#pragma once

#include <list>
#include <type_traits>

#include "injector/detail/code_lock.h"
#include "injector/detail/process_wide.h"

namespace injector {

template <class Hooker>
class hooker_registry {
 public:
  // The kept copy takes over the hooker's entry; the reference stays valid until exit.
  static Hooker& register_hooker(const Hooker& hooker) {
    std::list<Hooker>& kept = slot::get([] { return kept_hookers{}; }).hookers;
    const code_lock lock;  // registrations may run on several threads at once
    kept.push_back(hooker);
    return kept.back();
  }

  // The kept hookers, or null before the first registration.
  static const std::list<Hooker>* kept() {
    const kept_hookers* registry = slot::find();
    return registry == nullptr ? nullptr : &registry->hookers;
  }

  // What the registry's exit handler (process_wide::destroy) does; tests call it to tear down
  // without exiting.
  static void release_all() { slot::destroy(); }

 private:
  struct kept_hookers {
    std::list<Hooker> hookers;

    // The list is emptied before any hooker goes, then they go in the order of registration.
    ~kept_hookers() {
      std::list<Hooker> leaving;
      leaving.splice(leaving.end(), hookers);
      while (!leaving.empty())
        leaving.pop_front();
    }
  };
  using slot = process_wide<kept_hookers>;
};

// Hands the hooker's hook to a kept copy. Either form hands it over; the rvalue one says so.
template <class Hooker>
Hooker& register_hooker(const Hooker& hooker) {
  return hooker_registry<Hooker>::register_hooker(hooker);
}
template <class Hooker>
requires(!std::is_lvalue_reference_v<Hooker>) Hooker& register_hooker(Hooker&& hooker) {
  return hooker_registry<Hooker>::register_hooker(static_cast<const Hooker&>(hooker));
}

}  // namespace injector
