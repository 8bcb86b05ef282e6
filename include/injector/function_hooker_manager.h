// Owns one call instruction of the game: redirects it to the trampoline while hook functions are
// attached, runs them as a chain around the call's previous destination, and puts the call back
// when the last one goes. The call's convention is the trampoline's: hook functions and the inner
// call take the arguments as plain parameters (a member call's object pointer first) whatever it
// is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "injector/attach_result.h"
#include "injector/calling_convention.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/process_wide.h"
#include "injector/scoped_call.h"
#include "injector/toolchain.h"

namespace injector {

namespace detail {

// Retired chains a manager keeps while threads are counted in, before it holds those threads to
// see whether one is inside.
inline constexpr unsigned chains_kept_before_a_closer_look = 8;

template <class T>
inline constexpr bool is_std_function = false;
template <class Signature>
inline constexpr bool is_std_function<std::function<Signature>> = true;

// What a call site's manager does that its site does not change, compiled once per patch kind
// and signature however many sites share them: the hooks' entries, the chains a game call
// runs, and the patch that leads to them. Its site, its trampoline and the slot that names the
// manager a game call runs come from the per-site manager below.
template <class Patch, convention Convention, class Result, class... Args>
class hook_chain_manager : public scoped_base {
  using traits = convention_traits<Convention, Result, Args...>;
  struct hook_link;

 public:
  // Which manager's chain a game call through the site runs, and where that chain begins: its
  // outermost link, or the manager's own level 0 while it has no chain. A game call reads the
  // entry alone; both change together, under the code lock, while the site's patch is written
  // or a chain published.
  struct running_slot {
    std::atomic<const hook_chain_manager*> manager{nullptr};
    std::atomic<const hook_link*> entry{nullptr};
  };
  // A forwarder reads the entry as a plain word (see set_chain_entry).
  static_assert(std::atomic<const hook_link*>::is_always_lock_free &&
                sizeof(std::atomic<const hook_link*>) == sizeof(const hook_link*));

 private:
  // What the site's running slot held before this manager took it, to be put back should the
  // site not come to lead here after all.
  struct running_state {
    const hook_chain_manager* manager = nullptr;
    const hook_link* entry = nullptr;
  };

 public:
  using routine = typename traits::pointer;
  class chain_call;
  // The next inner call of the chain, handed to each hook function. It refers to the chain of
  // the game call under way and is valid only during that call: a hook may call it once, many
  // times or never, but must not keep it (or a copy) past its own return.
  using inner_call = chain_call;
  // A hook function as an author may hold one; attaching takes it or any other callable.
  using hook_function = std::function<Result(inner_call, Args...)>;

 private:
  // A chain's levels take their own link in ECX and the call's arguments in the convention that
  // leaves the most of them where the call has them, so that a level which passes them on
  // unchanged ends in a jump to the next one rather than a call nested in it: a stdcall's on
  // the stack as they came (thiscall), any other's first one in EDX (fastcall), where a member
  // call's object pointer stays in a register down the chain.
  template <class Hook>
  static INJECTOR_ALWAYS_INLINE Result run_level(const hook_link* self, Args... args) {
    if constexpr (std::is_void_v<Result>) {
      (*static_cast<Hook*>(self->hook))(chain_call(self - 1), args...);
    } else {
      return (*static_cast<Hook*>(self->hook))(chain_call(self - 1), args...);
    }
  }
  static INJECTOR_ALWAYS_INLINE Result run_previous_level(const hook_link* self, Args... args) {
    return static_cast<const hook_chain_manager*>(self->hook)->call_previous(args...);
  }
  struct stack_levels {
    template <class Hook>
    static Result INJECTOR_THISCALL run_hook(const hook_link* self, Args... args) {
      return run_level<Hook>(self, args...);
    }
    static Result INJECTOR_THISCALL run_previous(const hook_link* self, Args... args) {
      return run_previous_level(self, args...);
    }
  };
  struct register_levels {
    template <class Hook>
    static Result INJECTOR_FASTCALL run_hook(const hook_link* self, Args... args) {
      return run_level<Hook>(self, args...);
    }
    static Result INJECTOR_FASTCALL run_previous(const hook_link* self, Args... args) {
      return run_previous_level(self, args...);
    }
  };
  using levels = std::conditional_t<Convention == convention::standard, stack_levels, register_levels>;
  // Where a level takes the call as the routine does but for its link in ECX: a stdcall (its
  // arguments all on the stack), a C call without arguments, and a member call once its object
  // pointer has moved to EDX. Their forwarders enter the chain themselves, with no trampoline
  // between.
  static constexpr bool plain_result = std::is_void_v<Result> || std::is_scalar_v<Result>;
  static constexpr bool forwarders_enter_the_chain =
      plain_result && (Convention == convention::standard || Convention == convention::member ||
                       (Convention == convention::c && sizeof...(Args) == 0));

 public:
  // What runs a chain's level: one function for each type of hook function (see levels).
  using hook_runner = decltype(&levels::run_previous);

  // A hook function moved to the heap, with its runner: the only shape the manager and its
  // chains know, so that they are compiled once per signature whatever the hook functions are.
  struct held_hook {
    std::shared_ptr<void> hook;
    hook_runner run = nullptr;
  };

  // Holds a copy of any callable that takes the inner call and the call's arguments.
  // The copy is made and ended by plain new and delete, the one owner of it the shared pointer
  // below: a smart pointer of the hook's own type would be one more class for each hook to
  // compile and describe in the debug information.
  template <class Hook>
  static held_hook hold(Hook&& hook) {
    using stored = std::decay_t<Hook>;
    static_assert(std::is_invocable_r_v<Result, stored&, inner_call, Args...>,
                  "a hook function takes the inner call and the call's arguments, and returns the call's result");
    static_assert(std::is_constructible_v<stored, Hook&&>,
                  "a hook function is held as a copy: hand a move-only one over with std::move");
    // As void*, so that every type shares one kind of control block; should making that throw,
    // the shared pointer deletes what it was given.
    return {std::shared_ptr<void>(static_cast<void*>(new stored(std::forward<Hook>(hook))), &delete_hook<stored>),
            &levels::template run_hook<stored>};
  }

 private:
  template <class Hook>
  static void delete_hook(void* hook) {
    delete static_cast<Hook*>(hook);
  }
  struct hook_link {
    hook_runner run;
    void* hook;  // the hook function; for level 0, the manager
  };

  // What the trampoline runs: level 0, then the hook functions in entry order, never changed
  // once published. A change publishes a new chain; an old one goes once no game thread can
  // still be running it.
  struct hook_chain {
    std::vector<hook_link> links;  // what a call walks, from the outermost level down
    const hook_link* outermost;    // the last link, found once
    std::vector<std::shared_ptr<void>> owned;
    std::unique_ptr<hook_chain> older;  // the list of chains waiting to go
  };

 public:
  // Level n of a chain runs the n-th hook function with level n - 1 as its inner call; level 0
  // is the call's previous destination. One word, trivially copyable: a copy, even into a
  // std::function, allocates nothing.
  class chain_call {
   public:
    Result operator()(Args... args) const { return link_->run(link_, args...); }

   private:
    friend hook_chain_manager;
    explicit chain_call(const hook_link* link) : link_(link) {}
    const hook_link* link_;
  };

  struct hook_entry {
    const scoped_base* owner;  // the hooker that attached it
    held_hook hook;
  };

  // Where a site is and how a game call reaches its chain: what each site of this signature
  // has of its own.
  struct site_description {
    std::uint8_t* (*locate)(std::uint32_t address);  // the site in memory, from its address
    std::uint32_t address;
    routine trampoline;     // what the site's forwarder calls, where it does not enter the chain itself
    running_slot* running;  // which manager's chain a game call runs
  };
  // A site's state, one static object per site: its shared manager and its running slot.
  struct site_state {
    process_wide_object<std::shared_ptr<hook_chain_manager>> shared;
    running_slot running;
  };

  // Each forwarder the patch makes names the site's running slot (see forwarder_context).
  explicit hook_chain_manager(const site_description& site) : site_(site) {
    patch_.set_forwarder_context(site_.running);
    if constexpr (forwarders_enter_the_chain) {
      patch_.set_chain_entry({&site_.running->entry, Convention == convention::member});
    }
  }
  hook_chain_manager(const hook_chain_manager&) = delete;
  hook_chain_manager& operator=(const hook_chain_manager&) = delete;

  // The site's shared manager, made on first use; compiled once per signature, not per site.
  static INJECTOR_NOINLINE std::shared_ptr<hook_chain_manager> shared_instance_at(site_state& state,
                                                                                  const site_description& site) {
    return state.shared.get([&site] { return std::make_shared<hook_chain_manager>(site); });
  }
  ~hook_chain_manager() override = default;  // entries go first, then the bytes go back

  // The entry exists before the site is patched; where the site cannot be patched, the entry
  // goes again, so that a manager has entries only while its site leads to them.
  // The changes below may run on several threads at once, for one manager or many: each holds
  // the code lock, which a thread may take again while it holds it. Game calls take no lock.
  attach_result add_hook(const scoped_base* owner, held_hook hook) {
    const code_lock lock;
    try {
      set_hook(owner, std::move(hook));
    } catch (const std::bad_alloc&) {
      return attach_result::out_of_memory;
    }
    if (patched) return attach_result::patched;
    attach_result result = attach_result::out_of_memory;
    // Known before the site leads here: a game thread may come through at once.
    const running_state was_running = start_running();
    try {
      result =
          patch_.redirect(site_.locate(site_.address), reinterpret_cast<const void*>(site_.trampoline), traits::stack);
    } catch (const std::bad_alloc&) {
    }
    if (result != attach_result::patched) {
      stop_running(was_running);
      remove_hook(owner);
      return result;
    }
    patched = true;
    return result;
  }

  // Whether a hook function is one that cannot run: an empty std::function, a null pointer.
  template <class Hook>
  static bool is_empty(const Hook& hook) {
    if constexpr (std::is_pointer_v<Hook> || std::is_member_pointer_v<Hook>) {
      return hook == nullptr;
    } else if constexpr (is_std_function<Hook>) {
      return !hook;
    } else {
      return false;  // a function itself, a lambda, any other callable
    }
  }

  // Whether owner has an entry.
  bool has_hook_of(const scoped_base* owner) const {
    const code_lock lock;
    for (const hook_entry& entry : entries)
      if (entry.owner == owner) return true;
    return false;
  }

  // The same for a hook function not yet held: it is held first (that taking memory too); an
  // empty one is refused.
  template <class Hook, class = std::enable_if_t<!std::is_same_v<std::decay_t<Hook>, held_hook>>>
  attach_result add_hook(const scoped_base* owner, Hook&& hook) {
    if (is_empty(hook)) return attach_result::empty_hook;
    held_hook held;
    try {
      held = hold(std::forward<Hook>(hook));
    } catch (const std::bad_alloc&) {
      return attach_result::out_of_memory;
    }
    return add_hook(owner, std::move(held));
  }
  void set_hook(const scoped_base* owner, held_hook hook) {
    const code_lock lock;
    held_hook shared_hook = std::move(hook);
    if (hook_entry* entry = find(owner)) {
      std::swap(entry->hook, shared_hook);
      commit_or_undo([&] { std::swap(entry->hook, shared_hook); });
    } else {
      entries.push_back({owner, std::move(shared_hook)});
      commit_or_undo([&] { entries.pop_back(); });
    }
  }

  void remove_hook(const scoped_base* owner) {
    const code_lock lock;
    const auto at = position(owner);
    if (at == entries.end()) return;
    entries.erase(at);
    publish_or_run_none();
    if (entries.empty()) this->revert();
  }

  // The owner's entry passes to new_owner and moves to the end: a copied hooker's hook becomes
  // the outermost. Nothing changes if the new chain cannot be made.
  void hand_over_as_outermost(const scoped_base* old_owner, const scoped_base* new_owner) {
    const code_lock lock;
    const auto at = position(old_owner);
    if (at == entries.end()) return;
    if (hook_entry* target = find(new_owner)) {
      held_hook replaced = std::exchange(target->hook, at->hook);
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
    if (old_next == entries.end()) {
      // Already the outermost: the chain, which knows the functions and not their owners, stays
      // as it is, and no thread need be looked for.
      at->owner = new_owner;
      return;
    }
    entries.splice(entries.end(), entries, at);
    at->owner = new_owner;
    commit_or_undo([&] {
      at->owner = old_owner;
      entries.splice(old_next, entries, at);
    });
  }

  void revert() override {
    const code_lock lock;
    if (!patched) return;
    patched = false;
    entries.clear();
    publish_or_run_none();
    patch_.revert();
  }

  // Runs on game threads: the outermost hook of the manager the slot names, with one load of
  // the chain on the way. Takes no reference and makes no allocation: the forwarder that calls
  // it counts the thread in, and nothing the chain refers to goes while a thread is counted.
  static INJECTOR_INLINE_WHEN_OPTIMISING Result run_chain_at(const site_state& site, Args... args) {
    return run_chain_from(site.running, args...);
  }
  // The same for a site known at run time: its running slot is what its forwarder names.
  static Result run_chain_named_by(const void* running, Args... args) {
    return run_chain_from(*static_cast<const running_slot*>(running), args...);
  }
  static INJECTOR_INLINE_WHEN_OPTIMISING Result run_chain_from(const running_slot& running, Args... args) {
    return chain_call(running.entry.load(std::memory_order_acquire))(args...);
  }

  // The steps of a change made in a batch (see hook_batch), under the code lock throughout:
  // the entries are kept, changed, and either published with the site's patch written or put
  // back as kept. What a batch knows of this site meanwhile.
  struct batch_state {
    std::list<hook_entry> kept;
    std::unique_ptr<hook_chain> next;
    running_state was_running;
    bool to_patch = false;   // the site is to lead here: its patch is prepared
    bool to_revert = false;  // the last entry goes: the site's bytes go back
  };
  std::uint8_t* batch_site_code() const { return patch_.site_code(site_.locate(site_.address)); }
  std::uint32_t batch_site_size() const { return patch_.patched_size(); }
  void batch_keep(batch_state& state) const { state.kept = entries; }
  void batch_stage_hook(const scoped_base* owner, const held_hook& hook) {
    if (hook_entry* entry = find(owner)) {
      entry->hook = hook;
    } else {
      entries.push_back({owner, hook});
    }
  }
  void batch_stage_removal(const scoped_base* owner) {
    const auto at = position(owner);
    if (at != entries.end()) entries.erase(at);
  }
  // The chain of the entries as staged, and the patch prepared where the site is to lead here.
  attach_result batch_prepare(batch_state& state) {
    state.next = make_chain();
    state.to_revert = entries.empty() && patched;
    if (entries.empty() || patched) return attach_result::patched;
    const attach_result result = patch_.prepare_redirect(
        site_.locate(site_.address), reinterpret_cast<const void*>(site_.trampoline), traits::stack);
    state.to_patch = result == attach_result::patched;
    return result;
  }
  Patch* batch_patch(const batch_state& state) { return state.to_patch ? &patch_ : nullptr; }
  // Before the writes: a game call through the fresh branch finds this manager, with no chain
  // yet, and runs the previous destination, as if the batch had not been.
  void batch_open(batch_state& state) {
    if (state.to_patch) state.was_running = start_running();
  }
  // After a failure; patch_finished: the batch's write finished the prepared patch.
  void batch_undo(batch_state& state, bool opened, bool patch_finished) {
    entries = std::move(state.kept);
    state.next.reset();
    if (state.to_patch && !patch_finished) patch_.cancel_prepared();
    if (state.to_patch && opened) stop_running(state.was_running);
    if (state.to_patch) patch_.batch_finished();
  }
  // After every write went in: the staged chain is published; old chains wait for the batch's
  // one look (batch_drop_retired).
  void batch_commit(batch_state& state) {
    if (state.to_patch) patched = true;
    publish(state.next.get());
    retire_current();
    current = std::move(state.next);
    batch_put_back(state);
    patch_.batch_finished();
  }
  // A site left without hooks gets its bytes back: in the batch's hold of the other threads
  // where it has one (before batch_commit), else in batch_commit.
  void batch_put_back(batch_state& state) {
    if (!state.to_revert) return;
    state.to_revert = false;
    patched = false;
    patch_.revert();
  }
  unsigned batch_retired_chains() const { return retired_chains; }
  void batch_drop_retired(bool threads_may_be_inside) {
    if (threads_may_be_inside) return;
    retired.reset();
    retired_chains = 0;
  }

  bool is_patched() const { return patched; }
  routine previous() const { return reinterpret_cast<routine>(patch_.previous_destination()); }
  const std::list<hook_entry>& hooks() const { return entries; }
  // The patch of the call site: its backup and where the call led before.
  const Patch& patch() const { return patch_; }

 protected:
  // For a site known at run time, which its manager names to its patch once made.
  Patch& patch_of_site() { return patch_; }

 private:
  Result call_previous(Args... args) const { return previous()(args...); }

  const hook_link* entry_of(const hook_chain* chain) const { return chain == nullptr ? &level_zero : chain->outermost; }
  // Before the site leads here: a game thread may come through at once.
  running_state start_running() {
    running_slot& running = *site_.running;
    const running_state was{running.manager.load(std::memory_order_relaxed),
                            running.entry.load(std::memory_order_relaxed)};
    running.manager.store(this, std::memory_order_relaxed);
    running.entry.store(entry_of(current.get()), std::memory_order_seq_cst);
    return was;
  }
  // Where no manager ran before, this one's level 0 stays: a batch that fails takes back the
  // branches it wrote, and a thread that came through one meanwhile runs the previous destination.
  void stop_running(const running_state& was) {
    if (was.entry == nullptr) return;
    site_.running->manager.store(was.manager, std::memory_order_relaxed);
    site_.running->entry.store(was.entry, std::memory_order_release);
  }
  // A game call that reads the entry after this finds the chain; the chain the entry named
  // before waits for the threads counted in (replace_chain), so the store is ordered before
  // their counts are read.
  void publish(const hook_chain* chain) {
    if (site_.running->manager.load(std::memory_order_relaxed) != this) return;
    site_.running->entry.store(entry_of(chain), std::memory_order_seq_cst);
  }

  // The chain of every entry but skip, in entry order; none for no entries.
  std::unique_ptr<hook_chain> make_chain(const hook_entry* skip = nullptr) const {
    if (entries.size() == (skip == nullptr ? 0u : 1u)) return nullptr;
    auto chain = std::make_unique<hook_chain>();
    chain->links.reserve(entries.size() + 1);
    chain->owned.reserve(entries.size());
    chain->links.push_back({&levels::run_previous, const_cast<hook_chain_manager*>(this)});
    for (const hook_entry& entry : entries) {
      if (&entry == skip) continue;
      chain->owned.push_back(entry.hook.hook);
      chain->links.push_back({entry.hook.run, entry.hook.hook.get()});
    }
    chain->outermost = &chain->links.back();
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

  void retire_current() noexcept {
    if (current == nullptr) return;
    current->older = std::move(retired);
    retired = std::move(current);
    ++retired_chains;
  }

  void replace_chain(std::unique_ptr<hook_chain> next) noexcept {
    publish(next.get());
    retire_current();
    current = std::move(next);
    // A thread that enters after the store above finds the new chain. While threads stay
    // counted in (a slow hook, a count left up), the retired chains wait; once they are many,
    // the threads counted in are held to see whether one is inside.
    if (retired == nullptr) return;
    if (!module_patches::threads_may_be_inside(retired_chains >= chains_kept_before_a_closer_look)) {
      retired.reset();
      retired_chains = 0;
    }
  }

  hook_entry* find(const scoped_base* owner) {
    const auto at = position(owner);
    return at == entries.end() ? nullptr : &*at;
  }
  typename std::list<hook_entry>::iterator position(const scoped_base* owner) {
    auto at = entries.begin();
    while (at != entries.end() && at->owner != owner)
      ++at;
    return at;
  }

  const site_description site_;
  Patch patch_;
  std::list<hook_entry> entries;
  std::unique_ptr<hook_chain> current;
  std::unique_ptr<hook_chain> retired;
  unsigned retired_chains = 0;  // how many chains retired holds, the older ones through it
  const hook_link level_zero{&levels::run_previous, const_cast<hook_chain_manager*>(this)};
  bool patched = false;  // ⇔ the site leads, through this module's forwarder, to this manager's chain
};

}  // namespace detail

// One call site's manager: the per-site layer over the hook_chain_manager of its signature,
// which is the object its hookers share. Hooker is the site's hooker class, which names the
// site (call_site, site_address); only the site's state and its trampoline are its own.
template <class Patch, class Hooker, convention Convention, class Result, class... Args>
class function_hooker_manager {
  using traits = convention_traits<Convention, Result, Args...>;
  using shared_manager_type = detail::hook_chain_manager<Patch, Convention, Result, Args...>;

  // The site's shared manager, and its running slot: the manager whose patch last led to the
  // trampoline is the one whose chain a game call runs; never cleared, as a thread counted in
  // before the patch went may still be on its way to it.
  static constinit inline typename shared_manager_type::site_state state;

 public:
  using shared_manager = shared_manager_type;
  using routine = typename shared_manager::routine;
  using hook_function = typename shared_manager::hook_function;
  using inner_call = typename shared_manager::inner_call;

  // Inlined even unoptimised: a hooker's constructor is the one call of it at each site.
  static INJECTOR_ALWAYS_INLINE std::shared_ptr<shared_manager> shared_instance() {
    return shared_manager::shared_instance_at(state, description());
  }
  static bool has_shared_instance() { return state.shared.exists(); }
  // The shared instance's exit handler; tests call it to run the same teardown.
  static void release_shared_instance() { state.shared.destroy(); }
  // A manager of this site apart from the shared instance, for tests. The site has one running
  // slot and one trampoline: it must not stand while the shared instance has hooks there (each
  // would lead its calls back into the other's chain).
  static shared_manager own_instance() { return shared_manager(description()); }

  // What the call site's forwarder calls: the chain of the manager the site's running slot
  // names, entered in the call's own convention.
  static constexpr routine trampoline = &traits::template entry_for<&state, &shared_manager::run_chain_at>;

 private:
  static INJECTOR_ALWAYS_INLINE constexpr typename shared_manager::site_description description() {
    return {&Hooker::site_address::locate, Hooker::call_site, trampoline, &state.running};
  }
};

}  // namespace injector
