// Hooks on one object's virtual table: a hook on a slot runs for that object alone, through a
// copy of its table that the object is pointed at while hooks on it stand (see
// scoped_object_slot). The object must outlive every hooker on it.
#pragma once

#include <cstdint>
#include <memory>

#include "injector/calling_convention.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/object_sites.h"
#include "injector/function_hooker.h"
#include "injector/scoped_object_slot.h"
#include "injector/site_address.h"

namespace injector {

namespace detail {

// The running slot of a site known at run time, made before the manager that names it.
template <class Manager>
struct running_slot_of {
  typename Manager::running_slot running;
};

// The manager of one slot of one object: a hook chain manager of the slot's signature whose
// forwarder names its running slot to a trampoline shared by every such site of the signature.
template <convention Convention, class Result, class... Args>
class object_slot_manager final
    : private running_slot_of<hook_chain_manager<scoped_object_slot, Convention, Result, Args...>>,
      public hook_chain_manager<scoped_object_slot, Convention, Result, Args...> {
  using chain_manager = hook_chain_manager<scoped_object_slot, Convention, Result, Args...>;
  using traits = convention_traits<Convention, Result, Args...>;

 public:
  static constexpr typename chain_manager::routine trampoline =
      &traits::template entry_named_by_forwarder<&chain_manager::run_chain_named_by>;

  object_slot_manager(void* object, std::uint32_t index, std::uint32_t slots)
      : chain_manager(
            typename chain_manager::site_description{&absolute_address::locate, 0, trampoline, &this->running}) {
    this->patch_of_site().bind(object, index, slots);
  }
  ~object_slot_manager() override { this->revert(); }

  // Which kind of site a manager is, for find_object_site: one per signature.
  static inline char kind = 0;

  // The manager that every hooker of this signature and slot count on the slot shares: found, or
  // made. Hookers that name another count have a manager of their own, each answered for its
  // count; their patches stack on the copy's slot as two signatures' do.
  static std::shared_ptr<chain_manager> shared_site(void* object, std::uint32_t index, std::uint32_t slots) {
    const code_lock lock;
    if (std::shared_ptr<void> found = find_object_site(object, index, slots, &kind))
      return std::static_pointer_cast<chain_manager>(found);
    auto made = std::make_unique<object_slot_manager>(object, index, slots);
    std::shared_ptr<chain_manager> shared(static_cast<chain_manager*>(made.release()), &retire);
    add_object_site(object, index, slots, &kind, shared);
    return shared;
  }

 private:
  static void retire(chain_manager* manager) {
    retire_object_site(manager, &static_cast<object_slot_manager*>(manager)->running);
  }
};

template <class Signature>
struct object_site_of;
template <convention Convention, class Result, class... Args>
struct object_site_of<call_signature_of<Convention, Result, Args...>> {
  using manager = object_slot_manager<Convention, Result, Args...>;
};

}  // namespace detail

// A hook on slot `index` of one object's virtual table, of this signature (normally a
// member_call): only calls of that object through the slot run the chain, and the innermost call
// runs the routine the slot pointed at. `slots` is how many slots the object's table has (at most
// object_table's most_slots, 127): the copy holds that many, and a call through a slot beyond them
// would find none. The object is pointed at the copy from the first attach, and gets its own
// table back when the last hook on it goes (detached, or its hooker gone). Attaching answers
// outside_the_table for an index outside the count, site_unreadable for an object or table that
// cannot be read and not_a_code_pointer for a slot that points into no executable memory. The
// object must outlive the hooker (and the registry's copy of it).
template <class Signature>
class object_slot_hooker : public detail::hooker_parts<scoped_object_slot, Signature>::type {
  using base = typename detail::hooker_parts<scoped_object_slot, Signature>::type;
  using manager_type = typename detail::object_site_of<typename call_signature<Signature>::base>::manager;

 public:
  using typename base::hook_function;
  using typename base::inner_call;

  object_slot_hooker(void* object, std::uint32_t index, std::uint32_t slots)
      : base(manager_type::shared_site(object, index, slots)) {}
  object_slot_hooker(const object_slot_hooker&) = default;
};

}  // namespace injector
