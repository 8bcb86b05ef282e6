// Hook objects: each attaches one hook function to a call site's manager, keyed by its own
// address. Reverting or destroying it detaches the hook; copying it hands the hook over.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "injector/attach_result.h"
#include "injector/function_hooker_manager.h"
#include "injector/scoped.h"
#include "injector/site_address.h"

namespace injector {

template <class Patch, std::uint32_t CallSite, class SiteAddress, class Result, class... Args>
class function_hooker_base : public scoped_base {
 public:
  static constexpr std::uint32_t call_site = CallSite;
  static std::uint8_t* site() { return SiteAddress::locate(CallSite); }
  using manager_type = function_hooker_manager<Patch, function_hooker_base, Result, Args...>;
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
  const std::shared_ptr<manager_type>& shared_manager() const { return manager; }

 protected:
  bool attached = false;
  std::shared_ptr<manager_type> manager;
};

// A hook on the call instruction at CallSite (as SiteAddress locates it) to a cdecl routine of
// this signature.
template <class Patch, std::uint32_t CallSite, class Signature, class SiteAddress = absolute_address>
class function_hooker;

template <class Patch, std::uint32_t CallSite, class Result, class... Args, class SiteAddress>
class function_hooker<Patch, CallSite, Result(Args...), SiteAddress>
    : public function_hooker_base<Patch, CallSite, SiteAddress, Result, Args...> {
  using base = function_hooker_base<Patch, CallSite, SiteAddress, Result, Args...>;

 public:
  using typename base::hook_function;
  using typename base::manager_type;

  function_hooker() = default;
  function_hooker(const function_hooker&) = default;

  attach_result attach(hook_function hook) override {
    this->attached = true;
    const attach_result result = this->manager->add_hook(this, std::move(hook), &manager_type::trampoline);
    this->attached = result == attach_result::patched;
    return result;
  }
};

}  // namespace injector
