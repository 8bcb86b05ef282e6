#include "injector/scoped_entry.h"

#include "forwarders/forwarder.h"
#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/relative_branch.h"

namespace injector {

attach_result scoped_entry::redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  return write_if_prepared(prepare_redirect(site, target, arguments));
}

attach_result scoped_entry::prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  if (module_patches::closing()) return attach_result::unloading;
  std::uint8_t entry[5];
  if (site == nullptr || !copy_from_code(site, entry, sizeof entry, true)) return attach_result::site_unreadable;
  if (!routine_start_can_move(site)) return attach_result::entry_not_movable;
  if (!prepare(site, relative_branch::jump, target, arguments, nullptr)) return attach_result::protection_refused;
  return attach_result::patched;
}

}  // namespace injector
