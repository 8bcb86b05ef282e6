#include "injector/scoped_call.h"

#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/branch.h"
#include "patching/protection_guard.h"
#include "patching/relative_branch.h"

namespace injector {

attach_result scoped_call::redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  return write_if_prepared(prepare_redirect(site, target, arguments));
}

attach_result scoped_call::prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  if (module_patches::closing()) return attach_result::unloading;
  if (site == nullptr) return attach_result::site_unreadable;
  std::uint8_t opcode = 0;
  {
    const protection_guard guard(site, 1);
    if (!guard.permits_read()) return attach_result::site_unreadable;
    opcode = *site;
  }
  if (opcode != relative_branch::call) return attach_result::not_a_relative_call;
  std::uint8_t* const previous = read_branch_target(site);
  previous_destination_.store(previous, std::memory_order_release);
  if (!prepare(site, relative_branch::call, target, arguments, previous)) return attach_result::protection_refused;
  return attach_result::patched;
}

}  // namespace injector
