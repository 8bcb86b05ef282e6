// Hook objects: each attaches one hook function to a call site's manager, keyed by its own
// address. Reverting or destroying it detaches the hook; copying it hands the hook over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "injector/attach_result.h"
#include "injector/calling_convention.h"
#include "injector/function_hooker_manager.h"
#include "injector/scoped.h"
#include "injector/scoped_entry.h"
#include "injector/scoped_mid.h"
#include "injector/scoped_slot.h"
#include "injector/site_address.h"

namespace injector {

class hook_batch;

namespace detail {
// How a hooker of a patch kind holds an author's hook: a hooked call's hook as it is.
template <class Patch>
struct hook_form {
  template <class Hook>
  static Hook&& adapt(Hook&& hook) {
    return std::forward<Hook>(hook);
  }
};

// A mid-routine callback as a level of its chain: the callbacks attached before it run first
// (its inner call), each seeing the changes of the one before.
template <class Callback>
struct mid_callback {
  static_assert(std::is_invocable_v<Callback&, mid_context&>,
                "a mid-routine callback takes the mid_context (by reference) and returns nothing");
  Callback callback;
  template <class Inner>
  void operator()(Inner inner, mid_context* context) {
    inner(context);
    callback(*context);
  }
};
template <>
struct hook_form<scoped_mid> {
  template <class Hook>
  static mid_callback<std::decay_t<Hook>> adapt(Hook&& hook) {
    return {std::forward<Hook>(hook)};
  }
};
}  // namespace detail

// What a hooker does, compiled once per patch kind and signature however many sites use it:
// the site is its manager's, which the site's own hooker class hands it.
template <class Patch, convention Convention, class Result, class... Args>
class function_hooker_base : public scoped_base {
 public:
  using shared_manager_type = detail::hook_chain_manager<Patch, Convention, Result, Args...>;
  using hook_function = typename shared_manager_type::hook_function;
  using inner_call = typename shared_manager_type::inner_call;

  function_hooker_base& operator=(const function_hooker_base&) = delete;

  ~function_hooker_base() override { function_hooker_base::revert(); }

  void revert() override {
    attached = false;
    manager->remove_hook(this);
  }

  // Attaches the hook, or replaces this hooker's earlier one: any callable that takes the inner
  // call and the call's arguments and gives the call's result (a lambda, with captures or
  // without, a function, a hook_function). The result says whether the call site now leads to
  // the hook chain with this hook; when it does not, this hook is not attached, and one this
  // hooker attached before stays (is_attached() says whether there is one).
  // What it compiles for each type of hook is the holding alone (not the manager's add_hook
  // of any callable, which would be one more function of each hook's type).
  template <class Hook>
  attach_result attach(Hook&& hook) {
    if (shared_manager_type::is_empty(hook)) return attach_result::empty_hook;
    typename shared_manager_type::held_hook held;
    try {
      held = shared_manager_type::hold(detail::hook_form<Patch>::adapt(std::forward<Hook>(hook)));
    } catch (const std::bad_alloc&) {
      return attach_result::out_of_memory;
    }
    return attach_held(std::move(held));
  }

  bool is_attached() const { return attached; }
  // Whether the call site leads to the hook chain (through this hooker's or another's hook).
  bool is_patched() const { return manager->is_patched(); }
  const std::shared_ptr<shared_manager_type>& shared_manager() const { return manager; }

 private:
  // The work of attach, compiled once per signature.
  attach_result attach_held(typename shared_manager_type::held_hook held) {
    const attach_result result = manager->add_hook(this, std::move(held));
    attached = manager->has_hook_of(this);
    return result;
  }

 protected:
  friend hook_batch;  // sets attached for the changes it makes

  // The copy takes over the source's entry, if it has one. Only a site's hooker copies it: a
  // copy of the base alone would be a hooker of no site's type, which the registry would keep
  // where releasing the site's hookers does not look.
  function_hooker_base(const function_hooker_base& source)
      : scoped_base(source), attached(source.attached), manager(source.manager) {
    manager->hand_over_as_outermost(&source, this);
  }

  explicit function_hooker_base(std::shared_ptr<shared_manager_type> site_manager) : manager(std::move(site_manager)) {}

  bool attached = false;
  std::shared_ptr<shared_manager_type> manager;
};

namespace detail {
template <class Patch, class Signature>
struct hooker_base_of;
template <class Patch, convention Convention, class Result, class... Args>
struct hooker_base_of<Patch, call_signature_of<Convention, Result, Args...>> {
  using type = function_hooker_base<Patch, Convention, Result, Args...>;
  template <class Hooker>
  using manager_for = function_hooker_manager<Patch, Hooker, Convention, Result, Args...>;
};
// The base of a hooker of this signature, as calling_convention.h spells it.
template <class Patch, class Signature>
using hooker_parts = hooker_base_of<Patch, typename call_signature<Signature>::base>;
}  // namespace detail

// A hook on the call instruction at CallSite (as SiteAddress locates it) to a routine of this
// signature: `int(int)` for a C call, `member_call<int(player*, int)>`, `stdcall<...>` or
// `fastcall<...>` for the others (see calling_convention.h). What it has of its own is its
// site; all it does is its base's.
template <class Patch, std::uint32_t CallSite, class Signature, class SiteAddress = absolute_address>
class function_hooker : public detail::hooker_parts<Patch, Signature>::type {
  using base = typename detail::hooker_parts<Patch, Signature>::type;

 public:
  static constexpr std::uint32_t call_site = CallSite;
  using site_address = SiteAddress;
  using manager_type = typename detail::hooker_parts<Patch, Signature>::template manager_for<function_hooker>;
  using typename base::hook_function;
  using typename base::inner_call;

  static std::uint8_t* site() { return SiteAddress::locate(CallSite); }

  function_hooker() : base(manager_type::shared_instance()) {}
  function_hooker(const function_hooker&) = default;
};

// A hook on the entry of the routine at Routine (as SiteAddress locates it), of this signature:
// every caller of the routine runs the chain, and the innermost call runs the routine itself
// (the instructions its entry's jump replaced, from a copy, then the rest). Attaching answers
// entry_not_movable for a routine whose first instructions cannot run elsewhere.
template <std::uint32_t Routine, class Signature, class SiteAddress = absolute_address>
using entry_hooker = function_hooker<scoped_entry, Routine, Signature, SiteAddress>;

// A hook on the instruction at Address inside a routine (as SiteAddress locates it): each
// callback attached takes a mid_context& with the registers and flags as they stand there, in
// attach order, and the routine goes on with what they changed (all but ESP). Attaching answers
// instructions_not_movable where the instructions the jump replaces cannot run elsewhere.
template <std::uint32_t Address, class SiteAddress = absolute_address>
using mid_hooker = function_hooker<scoped_mid, Address, void(mid_context*), SiteAddress>;
// A mid-routine callback as an author may hold one; attaching takes it or any other callable.
using mid_callback_function = std::function<void(mid_context&)>;

// A hook on the slot at Slot (as SiteAddress locates it) of a class's virtual table: every call
// through the slot, of every object of the class, runs the chain, and the innermost call runs
// the routine the slot pointed at. The signature is normally a member_call. Attaching answers
// not_a_code_pointer for a slot that points into no executable memory.
template <std::uint32_t Slot, class Signature, class SiteAddress = absolute_address>
using table_slot_hooker = function_hooker<scoped_slot, Slot, Signature, SiteAddress>;

// The address of slot `index` of the virtual table at `table`: what a table_slot_hooker names.
constexpr std::uint32_t table_slot(std::uint32_t table, std::uint32_t index) {
  return table + 4 * index;
}

}  // namespace injector
