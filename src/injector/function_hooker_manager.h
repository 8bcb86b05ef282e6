// Owns one call instruction of the game: patches it to call the trampoline while hook
// functions are attached, runs them as a chain around the call's previous destination, and
// puts the call back when the last one goes.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "game/game_image.h"
#include "injector/branch.h"
#include "injector/process_wide.h"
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
    Result operator()(Args... args) const { return manager->previous_destination(args...); }
  };

  // One level of the chain: the entry's hook function around the calls inside it.
  struct chain_link {
    hook_function hook;
    inner_call inner;
    Result operator()(Args... args) const { return hook(inner, args...); }
  };

  struct hook_entry {
    const HookerBase* owner;
    function_hooker_manager::hook_function hook_function;
  };

  function_hooker_manager() = default;
  ~function_hooker_manager() override = default;  // entries go first, then the bytes go back

  static std::shared_ptr<function_hooker_manager> shared_instance() {
    return shared_slot::get([] { return std::make_shared<function_hooker_manager>(); });
  }
  // Process-exit handler of the shared instance.
  static void release_shared_instance() { shared_slot::destroy(); }

  void add_hook(const HookerBase* owner, hook_function hook, routine target) {
    set_hook(owner, std::move(hook));
    if (patched) return;
    std::uint8_t* const site = game::game_address(HookerBase::call_site);
    // A call to a trampoline that cannot reach the old destination would crash the game.
    if (read_branch_target(site) == nullptr) return;
    this->backup(site, 5, true);
    previous_destination = reinterpret_cast<routine>(write_relative_call(site, reinterpret_cast<const void*>(target)));
    patched = true;
  }

  void set_hook(const HookerBase* owner, hook_function hook) {
    if (hook_entry* entry = find(owner)) {
      entry->hook_function = std::move(hook);
    } else {
      entries.push_back({owner, std::move(hook)});
    }
  }

  void remove_hook(const HookerBase* owner) {
    const auto at = position(owner);
    if (at == entries.end()) return;
    entries.erase(at);
    if (entries.empty()) this->revert();
  }

  // The entry moves to the end: a copied hooker's hook becomes the outermost.
  void rekey_hook(const HookerBase* old_owner, const HookerBase* new_owner) {
    const auto at = position(old_owner);
    if (at == entries.end()) return;
    hook_function moved = std::move(at->hook_function);
    entries.erase(at);
    set_hook(new_owner, std::move(moved));
  }

  void revert() override {
    if (!patched) return;
    patched = false;
    entries.clear();
    Patch::revert();
  }

  static Result INJECTOR_CDECL trampoline(Args... args) {
    // The shared instance's own reference keeps the manager alive while the chain runs.
    function_hooker_manager* const self = shared_instance().get();
    auto& entries = self->entries;
    if (entries.empty()) return self->previous_destination(args...);
    if (entries.size() == 1) return entries.front().hook_function(previous_call{self}, args...);
    inner_call chain = previous_call{self};
    for (const hook_entry& entry : entries)
      chain = chain_link{entry.hook_function, std::move(chain)};
    return chain(args...);
  }

  bool is_patched() const { return patched; }
  routine previous() const { return previous_destination; }
  const std::list<hook_entry>& hooks() const { return entries; }

 private:
  using shared_slot = process_wide<std::shared_ptr<function_hooker_manager>>;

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

  routine previous_destination = nullptr;
  std::list<hook_entry> entries;
  bool patched = false;
};

}  // namespace injector
