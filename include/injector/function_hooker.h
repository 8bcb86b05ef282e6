// Hook objects: each attaches one hook function to a call site's manager, keyed by its own
// address. Reverting or destroying it detaches the hook; copying it hands the hook over.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "injector/attach_result.h"
#include "injector/calling_convention.h"
#include "injector/function_hooker_manager.h"
#include "injector/scoped.h"
#include "injector/site_address.h"

namespace injector {

template <class Patch, std::uint32_t CallSite, class SiteAddress, convention Convention, class Result, class... Args>
class function_hooker_base : public scoped_base {
 public:
  static constexpr std::uint32_t call_site = CallSite;
  static std::uint8_t* site() { return SiteAddress::locate(CallSite); }
  using manager_type = function_hooker_manager<Patch, function_hooker_base, Convention, Result, Args...>;
  using hook_function = typename manager_type::hook_function;
  using inner_call = typename manager_type::inner_call;

  function_hooker_base() : manager(manager_type::shared_instance()) {}

  // The copy takes over the source's entry, if it has one.
  function_hooker_base(const function_hooker_base& source)
      : scoped_base(source), attached(source.attached), manager(source.manager) {
    manager->hand_over_as_outermost(&source, this);
  }
  function_hooker_base& operator=(const function_hooker_base&) = delete;

  ~function_hooker_base() override { function_hooker_base::revert(); }

  void revert() override {
    attached = false;
    manager->remove_hook(this);
  }

  // Attaches the hook, or replaces this hooker's earlier one. The result says whether the call
  // site now leads to the hook chain; when it does not, nothing is attached.
  virtual attach_result attach(hook_function hook) = 0;

  bool is_attached() const { return attached; }
  // Whether the call site leads to the hook chain (through this hooker's or another's hook).
  bool is_patched() const { return manager->is_patched(); }
  const std::shared_ptr<typename manager_type::shared_manager>& shared_manager() const { return manager; }

 protected:
  bool attached = false;
  std::shared_ptr<typename manager_type::shared_manager> manager;
};

namespace detail {
template <class Patch, std::uint32_t CallSite, class SiteAddress, class Signature>
struct hooker_base_of;
template <class Patch, std::uint32_t CallSite, class SiteAddress, convention Convention, class Result, class... Args>
struct hooker_base_of<Patch, CallSite, SiteAddress, call_signature_of<Convention, Result, Args...>> {
  using type = function_hooker_base<Patch, CallSite, SiteAddress, Convention, Result, Args...>;
};
// The base of a hooker of this signature, as calling_convention.h spells it.
template <class Patch, std::uint32_t CallSite, class SiteAddress, class Signature>
using hooker_base_for =
    typename hooker_base_of<Patch, CallSite, SiteAddress, typename call_signature<Signature>::base>::type;
}  // namespace detail

// A hook on the call instruction at CallSite (as SiteAddress locates it) to a routine of this
// signature: `int(int)` for a C call, `member_call<int(player*, int)>`, `stdcall<...>` or
// `fastcall<...>` for the others (see calling_convention.h).
template <class Patch, std::uint32_t CallSite, class Signature, class SiteAddress = absolute_address>
class function_hooker : public detail::hooker_base_for<Patch, CallSite, SiteAddress, Signature> {
  using base = detail::hooker_base_for<Patch, CallSite, SiteAddress, Signature>;

 public:
  using typename base::hook_function;
  using typename base::manager_type;

  function_hooker() = default;
  function_hooker(const function_hooker&) = default;

  attach_result attach(hook_function hook) override {
    this->attached = true;
    const attach_result result = this->manager->add_hook(this, std::move(hook));
    this->attached = result == attach_result::patched;
    return result;
  }
};

}  // namespace injector
