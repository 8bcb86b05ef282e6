#include "injector/detail/object_sites.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "forwarders/forwarder.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/process_wide.h"
#include "injector/function_hooker_manager.h"

namespace injector::detail {

namespace {

struct object_site {
  const void* object;
  std::uint32_t index;
  std::uint32_t slots;
  const void* kind;
  std::weak_ptr<void> manager;
};

// Ended at exit, once the unload has waited for the threads (a pinned module's never is).
struct object_sites {
  std::vector<object_site> sites;
  // Managers whose hookers went while a thread may still be running their chains.
  struct retired_site {
    std::unique_ptr<scoped_base> manager;
    const void* context;  // what its forwarders name
  };
  std::vector<retired_site> retired;
};

using sites_of_module = process_wide<object_sites>;

object_sites& all_sites() {
  return sites_of_module::get([] { return object_sites{}; });
}

// Ends going and the retired managers that no thread shows itself inside: the other threads
// counted in are held once for all of them, and this one's own stack is read. Whether going
// was ended.
bool end_those_no_thread_shows(std::unique_ptr<scoped_base>& going, const void* context,
                               std::vector<object_sites::retired_site>& retired) noexcept {
  std::vector<const void*> contexts;
  std::unique_ptr<bool[]> shown;
  try {
    contexts.reserve(retired.size() + 1);
    contexts.push_back(context);
    for (const object_sites::retired_site& site : retired)
      contexts.push_back(site.context);
    shown = std::make_unique<bool[]>(contexts.size());
  } catch (const std::bad_alloc&) {
    return false;  // they wait for a later look
  }
  mark_contexts_other_threads_show(contexts.data(), contexts.size(), shown.get());
  for (std::size_t at = 0; at < contexts.size(); ++at)
    shown[at] = shown[at] || calling_thread_shows_context(contexts[at]);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < retired.size(); ++at) {
    if (!shown[at + 1]) continue;
    if (kept != at) retired[kept] = std::move(retired[at]);
    ++kept;
  }
  retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(kept), retired.end());
  if (shown[0]) return false;
  going.reset();
  return true;
}

}  // namespace

std::shared_ptr<void> find_object_site(const void* object, std::uint32_t index, std::uint32_t slots, const void* kind) {
  object_sites* const all = sites_of_module::find();
  if (all == nullptr) return nullptr;
  for (const object_site& site : all->sites) {
    if (site.object == object && site.index == index && site.slots == slots && site.kind == kind) {
      if (std::shared_ptr<void> manager = site.manager.lock()) return manager;
    }
  }
  return nullptr;
}

void add_object_site(const void* object, std::uint32_t index, std::uint32_t slots, const void* kind,
                     const std::shared_ptr<void>& manager) {
  std::vector<object_site>& sites = all_sites().sites;
  std::erase_if(sites, [](const object_site& site) { return site.manager.expired(); });
  sites.push_back({object, index, slots, kind, manager});
}

void retire_object_site(scoped_base* manager, const void* context) noexcept {
  std::unique_ptr<scoped_base> going(manager);
  const code_lock lock;
  going->revert();
  object_sites* const all = sites_of_module::find();
  // While threads stay counted in (a slow hook elsewhere, a count left up), retired managers
  // wait; once they are many, the threads counted in are held to see which one is inside.
  const bool look_closer = all != nullptr && all->retired.size() + 1 >= chains_kept_before_a_closer_look;
  if (!module_patches::threads_may_be_inside()) {
    going.reset();
    if (all != nullptr) all->retired.clear();
    return;
  }
  // A chain runs only on threads that came through one of its manager's forwarders, and a
  // thread's stack shows which it is inside. Counted in alone (a hook that ends hookers, or
  // hooks objects as they come), this thread's own stack tells; with others counted in too,
  // they are held and looked at once a few managers wait.
  if (!other_threads_counted_in()) {
    if (!calling_thread_shows_context(context)) going.reset();
    if (all != nullptr) {
      std::erase_if(all->retired,
                    [](const object_sites::retired_site& site) { return !calling_thread_shows_context(site.context); });
    }
    if (going == nullptr) return;
  } else if (look_closer && end_those_no_thread_shows(going, context, all->retired)) {
    return;
  }
  if (module_patches::pinned()) {
    (void)going.release();  // a thread may run it for as long as the process lives
    return;
  }
  try {
    all_sites().retired.push_back({std::move(going), context});
  } catch (...) {
    (void)going.release();  // kept for good rather than ended under a thread that may run it
  }
}

}  // namespace injector::detail
