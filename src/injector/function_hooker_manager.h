// Owns one call instruction of the game: redirects it to the trampoline while hook functions are
// attached, runs them as a chain around the call's previous destination, and puts the call back
// when the last one goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "game/game_image.h"
#include "injector/module_patches.h"
#include "injector/process_wide.h"
#include "injector/scoped_call.h"
#include "toolchain.h"

namespace injector {

template <class Patch, class HookerBase, class Result, class... Args>
class function_hooker_manager : public Patch {
 public:
  using routine = Result(INJECTOR_CDECL*)(Args...);
  // The next inner call of the chain, handed to each hook function.
  using inner_call = std::function<Result(Args...)>;
  using hook_function = std::function<Result(inner_call, Args...)>;

  // Calls the routine the call site led to before it was patched. Small enough for a
  // callable's inline storage: making one allocates nothing.
  struct previous_call {
    function_hooker_manager* manager;
    Result operator()(Args... args) const { return manager->call_previous(args...); }
  };

  // One level of the chain: the entry's hook function around the calls inside it.
  struct chain_link {
    hook_function hook;
    inner_call inner;
    Result operator()(Args... args) const { return hook(inner, args...); }
  };

  struct hook_entry {
    const HookerBase* owner;
    std::shared_ptr<const hook_function> hook;
  };

  function_hooker_manager() = default;
  ~function_hooker_manager() override = default;  // entries go first, then the bytes go back

  static std::shared_ptr<function_hooker_manager> shared_instance() {
    return shared_slot::get([] { return std::make_shared<function_hooker_manager>(); });
  }
  // The shared instance's exit handler; tests call it to run the same teardown.
  static void release_shared_instance() { shared_slot::destroy(); }

  void add_hook(const HookerBase* owner, hook_function hook, routine target) {
    set_hook(owner, std::move(hook));
    if (patched) return;
    std::uint8_t* const site = game::game_address(HookerBase::call_site);
    if (!this->redirect(site, reinterpret_cast<const void*>(target), forwarded_arguments)) return;
    patched = true;
  }

  void set_hook(const HookerBase* owner, hook_function hook) {
    auto shared_hook = std::make_shared<const hook_function>(std::move(hook));
    if (hook_entry* entry = find(owner)) {
      std::swap(entry->hook, shared_hook);
      commit_or_undo([&] { std::swap(entry->hook, shared_hook); });
    } else {
      entries.push_back({owner, std::move(shared_hook)});
      commit_or_undo([&] { entries.pop_back(); });
    }
  }

  void remove_hook(const HookerBase* owner) {
    const auto at = position(owner);
    if (at == entries.end()) return;
    entries.erase(at);
    publish_or_run_none();
    if (entries.empty()) this->revert();
  }

  // The owner's entry passes to new_owner and moves to the end: a copied hooker's hook becomes
  // the outermost. Nothing changes if the new chain cannot be made.
  void rekey_hook(const HookerBase* old_owner, const HookerBase* new_owner) {
    const auto at = position(old_owner);
    if (at == entries.end()) return;
    if (hook_entry* target = find(new_owner)) {
      std::shared_ptr<const hook_function> replaced = std::exchange(target->hook, at->hook);
      std::unique_ptr<hook_chain> next;
      try {
        next = make_chain(&*at);
      } catch (...) {
        target->hook = std::move(replaced);
        throw;
      }
      entries.erase(at);
      replace_chain(std::move(next));
      return;
    }
    const auto old_next = std::next(at);
    entries.splice(entries.end(), entries, at);
    at->owner = new_owner;
    commit_or_undo([&] {
      at->owner = old_owner;
      entries.splice(old_next, entries, at);
    });
  }

  void revert() override {
    if (!patched) return;
    patched = false;
    entries.clear();
    publish_or_run_none();
    Patch::revert();
  }

  static Result INJECTOR_CDECL trampoline(Args... args) {
    // The shared instance's own reference keeps the manager alive while the chain runs.
    function_hooker_manager* const self = shared_instance().get();
    const hook_chain* const chain = self->published.load(std::memory_order_acquire);
    if (chain == nullptr) return self->call_previous(args...);
    const auto& hooks = chain->hooks;
    if (hooks.size() == 1) return (*hooks.front())(previous_call{self}, args...);
    inner_call link = previous_call{self};
    for (const auto& hook : hooks)
      link = chain_link{*hook, std::move(link)};
    return link(args...);
  }

  bool is_patched() const { return patched; }
  routine previous() const { return reinterpret_cast<routine>(this->previous_destination()); }
  const std::list<hook_entry>& hooks() const { return entries; }

 private:
  using shared_slot = process_wide<std::shared_ptr<function_hooker_manager>>;

  // What the trampoline runs: the hook functions in entry order, never changed once published.
  // A change publishes a new chain; an old one goes once no game thread can still be running it.
  struct hook_chain {
    std::vector<std::shared_ptr<const hook_function>> hooks;
    std::unique_ptr<hook_chain> older;  // the list of chains waiting to go
  };

  static constexpr stack_arguments forwarded_arguments{(0 + ... + ((sizeof(Args) + 3) / 4)), false};
  static_assert(forwarded_arguments.words <= max_forwarded_words);

  Result call_previous(Args... args) const { return previous()(args...); }

  // The chain of every entry but skip, in entry order; none for no entries.
  std::unique_ptr<hook_chain> make_chain(const hook_entry* skip = nullptr) const {
    if (entries.size() == (skip == nullptr ? 0u : 1u)) return nullptr;
    auto chain = std::make_unique<hook_chain>();
    chain->hooks.reserve(entries.size());
    for (const hook_entry& entry : entries) {
      if (&entry != skip) chain->hooks.push_back(entry.hook);
    }
    return chain;
  }

  // Publishes the chain of the entries as they now stand, or undoes the change to them.
  template <typename Undo>
  void commit_or_undo(Undo undo) {
    std::unique_ptr<hook_chain> next;
    try {
      next = make_chain();
    } catch (...) {
      undo();
      throw;
    }
    replace_chain(std::move(next));
  }

  // Detaching runs in destructors and must not fail: without memory for the new chain, calls go
  // straight to the previous destination until the next change succeeds.
  void publish_or_run_none() noexcept {
    std::unique_ptr<hook_chain> next;
    try {
      next = make_chain();
    } catch (...) {
    }
    replace_chain(std::move(next));
  }

  void replace_chain(std::unique_ptr<hook_chain> next) noexcept {
    published.store(next.get(), std::memory_order_seq_cst);
    if (current != nullptr) {
      current->older = std::move(retired);
      retired = std::move(current);
    }
    current = std::move(next);
    // A thread that enters after the store above finds the new chain.
    if (module_patches::threads_inside() == 0) retired.reset();
  }

  hook_entry* find(const HookerBase* owner) {
    const auto at = position(owner);
    return at == entries.end() ? nullptr : &*at;
  }
  typename std::list<hook_entry>::iterator position(const HookerBase* owner) {
    auto at = entries.begin();
    while (at != entries.end() && at->owner != owner)
      ++at;
    return at;
  }

  std::list<hook_entry> entries;
  std::unique_ptr<hook_chain> current;
  std::unique_ptr<hook_chain> retired;
  std::atomic<const hook_chain*> published{nullptr};
  bool patched = false;
};

}  // namespace injector
