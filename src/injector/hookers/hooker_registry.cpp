#include "injector/hooker_registry.h"

#include <list>

#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/process_wide.h"

namespace injector::detail {

namespace {

struct kept_hooker {
  const void* type;
  std::unique_ptr<scoped_base> hooker;
};

// Lets the hookers go in the order of registration, the list emptied before the first goes: a
// hooker's destructor may register or look at the registry again.
void let_go(std::list<kept_hooker>&& leaving) {
  std::list<kept_hooker> going;
  going.splice(going.end(), leaving);
  while (!going.empty())
    going.pop_front();
}

struct kept_hookers {
  std::list<kept_hooker> hookers;
  ~kept_hookers() { let_go(std::move(hookers)); }
};

using registry = process_wide<kept_hookers>;

}  // namespace

scoped_base& keep_hooker(const scoped_base& hooker, const void* type, hooker_copy copy) {
  std::list<kept_hooker>& kept = registry::get([] { return kept_hookers{}; }).hookers;
  const code_lock lock;
  // The list's node first: where it cannot be had, no copy took the hook over.
  kept.push_back({type, nullptr});
  try {
    kept.back().hooker = copy(hooker);
  } catch (...) {
    kept.pop_back();
    throw;
  }
  return *kept.back().hooker;
}

std::vector<scoped_base*> kept_hookers_of(const void* type) {
  std::vector<scoped_base*> found;
  kept_hookers* const registry_object = registry::find();
  if (registry_object == nullptr) return found;
  const code_lock lock;
  for (const kept_hooker& kept : registry_object->hookers) {
    if (kept.type == type) found.push_back(kept.hooker.get());
  }
  return found;
}

void release_kept_hookers_of(const void* type) {
  kept_hookers* const registry_object = registry::find();
  if (registry_object == nullptr || module_patches::pinned()) return;
  std::list<kept_hooker> leaving;
  {
    const code_lock lock;
    std::list<kept_hooker>& kept = registry_object->hookers;
    for (auto at = kept.begin(); at != kept.end();) {
      const auto next = std::next(at);
      if (at->type == type) leaving.splice(leaving.end(), kept, at);
      at = next;
    }
  }
  let_go(std::move(leaving));
}

void release_every_kept_hooker() {
  registry::destroy();
}

}  // namespace injector::detail
