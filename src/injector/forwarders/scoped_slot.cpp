#include "injector/scoped_slot.h"

#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/page_access.h"
#include "platform/platform.h"

namespace injector {

attach_result scoped_slot::redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  return write_if_prepared(prepare_redirect(site, target, arguments));
}

attach_result scoped_slot::prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  if (module_patches::closing()) return attach_result::unloading;
  if (site == nullptr || !game_may_read(site, 4)) return attach_result::site_unreadable;
  std::uint32_t pointer = 0;
  copy_from_code(site, reinterpret_cast<std::uint8_t*>(&pointer), sizeof pointer, false);
  std::uint8_t* const previous = address_from_value(pointer);
  if (!is_code_pointer(previous)) return attach_result::not_a_code_pointer;
  previous_destination_.store(previous, std::memory_order_release);
  if (!prepare(site, 0, target, arguments, previous)) return attach_result::protection_refused;
  return attach_result::patched;
}

}  // namespace injector
