// Many hook changes made as one: attaching and detaching hooks of call sites, routine entries,
// instructions inside routines and table slots are queued, and apply makes them together, with
// one hold of the other threads at most and one barrier, all of them or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "injector/attach_result.h"
#include "injector/detail/forwarded_patch.h"
#include "injector/function_hooker.h"

namespace injector {

class hook_batch {
 public:
  hook_batch() = default;
  hook_batch(const hook_batch&) = delete;
  hook_batch& operator=(const hook_batch&) = delete;
  // What is still queued is dropped: it changes nothing.
  ~hook_batch() = default;

  // Queues attaching hook to hooker (see function_hooker_base::attach), or replacing the hook
  // hooker attached before. The hooker must outlive apply. A hook that cannot be held (empty,
  // or no memory) fails the batch when it is applied.
  template <class Patch, convention Convention, class Result, class... Args, class Hook>
  void attach(function_hooker_base<Patch, Convention, Result, Args...>& hooker, Hook&& hook) {
    using manager = typename function_hooker_base<Patch, Convention, Result, Args...>::shared_manager_type;
    attach_result queued = attach_result::patched;
    typename manager::held_hook held;
    if (manager::is_empty(hook)) {
      queued = attach_result::empty_hook;
    } else {
      try {
        held = manager::hold(detail::hook_form<Patch>::adapt(std::forward<Hook>(hook)));
      } catch (const std::bad_alloc&) {
        queued = attach_result::out_of_memory;
      }
    }
    queue<Patch, Convention, Result, Args...>(hooker, std::move(held), queued);
  }

  // Queues detaching hooker's hook, if it has one when the batch is applied.
  template <class Patch, convention Convention, class Result, class... Args>
  void detach(function_hooker_base<Patch, Convention, Result, Args...>& hooker) {
    queue<Patch, Convention, Result, Args...>(hooker, std::nullopt, attach_result::patched);
  }

  // Makes every queued change, in the order queued, and empties the queue. patched when all are
  // made: each attached hook's site leads to its chain; each detached hook is gone, and a site
  // left without hooks has its bytes back. Otherwise none is made, the game's code and every
  // chain as they were, and the result is that of the first change that failed: what a single
  // attach of it would answer, or overlapping_sites.
  attach_result apply();

  // How many changes are queued.
  std::size_t size() const { return changes_.size(); }

  // A queued change, as apply sees it. Changes of one site share the manager that site() names;
  // the site's steps are the first change's.
  class change {
   public:
    virtual ~change() = default;
    virtual const void* site() const = 0;
    virtual std::uint8_t* site_code() const = 0;
    virtual std::uint32_t site_size() const = 0;  // of what the site's patch writes there
    virtual attach_result queued() const = 0;
    virtual void keep_site() = 0;
    virtual void stage() = 0;
    virtual attach_result prepare_site() = 0;
    virtual forwarded_patch* site_patch() = 0;
    virtual void open_site() = 0;
    virtual void undo_site(bool opened, bool patch_finished) = 0;
    virtual void put_back_site() = 0;
    virtual void commit_site() = 0;
    virtual unsigned site_retired_chains() const = 0;
    virtual void drop_retired(bool threads_may_be_inside) = 0;
    virtual void settle() = 0;
  };

 private:
  template <class Patch, convention Convention, class Result, class... Args>
  class hooker_change;

  template <class Patch, convention Convention, class Result, class... Args>
  void queue(
      function_hooker_base<Patch, Convention, Result, Args...>& hooker,
      std::optional<typename function_hooker_base<Patch, Convention, Result, Args...>::shared_manager_type::held_hook>
          hook,
      attach_result queued) {
    try {
      changes_.push_back(
          std::make_unique<hooker_change<Patch, Convention, Result, Args...>>(hooker, std::move(hook), queued));
    } catch (const std::bad_alloc&) {
      if (unqueued_at_ == none_unqueued) unqueued_at_ = changes_.size();
    }
  }

  static constexpr std::size_t none_unqueued = static_cast<std::size_t>(-1);
  std::vector<std::unique_ptr<change>> changes_;
  // Where the first change that could not be queued (no memory) would stand among them.
  std::size_t unqueued_at_ = none_unqueued;
};

// One hooker's change; compiled once per patch kind and signature.
template <class Patch, convention Convention, class Result, class... Args>
class hook_batch::hooker_change final : public hook_batch::change {
  using hooker_type = function_hooker_base<Patch, Convention, Result, Args...>;
  using manager = typename hooker_type::shared_manager_type;

 public:
  hooker_change(hooker_type& hooker, std::optional<typename manager::held_hook> hook, attach_result queued)
      : hooker_(hooker), hook_(std::move(hook)), queued_(queued) {}

  const void* site() const override { return hooker_.manager.get(); }
  std::uint8_t* site_code() const override { return hooker_.manager->batch_site_code(); }
  std::uint32_t site_size() const override { return hooker_.manager->batch_site_size(); }
  attach_result queued() const override { return queued_; }
  void keep_site() override { hooker_.manager->batch_keep(state_); }
  void stage() override {
    if (hook_) {
      hooker_.manager->batch_stage_hook(&hooker_, *hook_);
    } else {
      hooker_.manager->batch_stage_removal(&hooker_);
    }
  }
  attach_result prepare_site() override { return hooker_.manager->batch_prepare(state_); }
  forwarded_patch* site_patch() override { return hooker_.manager->batch_patch(state_); }
  void open_site() override { hooker_.manager->batch_open(state_); }
  void undo_site(bool opened, bool patch_finished) override {
    hooker_.manager->batch_undo(state_, opened, patch_finished);
  }
  void put_back_site() override { hooker_.manager->batch_put_back(state_); }
  void commit_site() override { hooker_.manager->batch_commit(state_); }
  unsigned site_retired_chains() const override { return hooker_.manager->batch_retired_chains(); }
  void drop_retired(bool threads_may_be_inside) override { hooker_.manager->batch_drop_retired(threads_may_be_inside); }
  void settle() override { hooker_.attached = hooker_.manager->has_hook_of(&hooker_); }

 private:
  hooker_type& hooker_;
  std::optional<typename manager::held_hook> hook_;  // none: a detach
  attach_result queued_;
  typename manager::batch_state state_;
};

}  // namespace injector
