#include "injector/hooker_registry.h"

#include <atomic>
#include <list>
#include <memory>
#include <new>

#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/process_wide.h"

namespace injector {

namespace {

// A kept hooker and the storage it stands in; the list's node is made first, empty, so that
// nothing is copied where the node cannot be had.
struct kept_hooker {
  const void* type;
  scoped_base* hooker = nullptr;
  void* storage = nullptr;

  explicit kept_hooker(const void* type) : type(type) {}
  kept_hooker(const kept_hooker&) = delete;
  kept_hooker& operator=(const kept_hooker&) = delete;
  ~kept_hooker() {
    if (hooker != nullptr) std::destroy_at(hooker);  // through its virtual destructor
    ::operator delete(storage);
  }
};

// Lets the hookers go in the order of registration.
void let_go(std::list<kept_hooker>& going) {
  while (!going.empty())
    going.pop_front();
}

struct kept_hookers;

// The list while its exit handler empties it: a hooker's destructor may register another,
// which joins the list and goes too, rather than wait for a list that is going.
std::atomic<kept_hookers*> emptying{nullptr};

struct kept_hookers {
  std::list<kept_hooker> hookers;

  // The list is emptied before any hooker goes, as often as the hookers going refill it.
  ~kept_hookers() {
    emptying.store(this);
    for (;;) {
      std::list<kept_hooker> going;
      {
        const code_lock lock;
        going.splice(going.end(), hookers);
      }
      if (going.empty()) break;
      let_go(going);
    }
    emptying.store(nullptr);
  }
};

using kept_list = process_wide<kept_hookers>;

std::list<kept_hooker>& list_to_keep_in() {
  if (kept_hookers* const list = emptying.load()) return list->hookers;
  return kept_list::get([] { return kept_hookers{}; }).hookers;
}

}  // namespace

scoped_base& hooker_registry::keep_copy(const scoped_base& hooker, const void* type, std::size_t size,
                                        copy_function copy) {
  std::list<kept_hooker>& kept = list_to_keep_in();
  const code_lock lock;
  kept_hooker& entry = kept.emplace_back(type);
  try {
    entry.storage = ::operator new(size);
    entry.hooker = copy(entry.storage, hooker);
  } catch (...) {
    kept.pop_back();  // a copy that threw is no object: only its storage goes
    throw;
  }
  return *entry.hooker;
}

std::vector<scoped_base*> hooker_registry::kept_of(const void* type) {
  std::vector<scoped_base*> found;
  kept_hookers* const list = kept_list::find();
  if (list == nullptr) return found;
  const code_lock lock;
  for (const kept_hooker& kept : list->hookers) {
    if (kept.type == type) found.push_back(kept.hooker);
  }
  return found;
}

void hooker_registry::release_of(const void* type) {
  kept_hookers* const list = kept_list::find();
  if (list == nullptr || module_patches::pinned()) return;
  std::list<kept_hooker> leaving;
  {
    const code_lock lock;
    std::list<kept_hooker>& kept = list->hookers;
    for (auto at = kept.begin(); at != kept.end();) {
      const auto next = std::next(at);
      if (at->type == type) leaving.splice(leaving.end(), kept, at);
      at = next;
    }
  }
  let_go(leaving);
}

void hooker_registry::release_all() {
  kept_list::destroy();
}

}  // namespace injector
