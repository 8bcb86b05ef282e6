#include "injector/scoped_slot.h"

#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/lifted_protections.h"
#include "platform/platform.h"

namespace injector {

namespace {

// Whether the committed page at address has one of these protections, and no guard. A page this
// module has lifted (a batch's, the table's own among them) counts with the protection it goes
// back to.
bool page_allows(const void* address, std::uint32_t allowed) {
  const std::uint32_t protection =
      lifted_protections::protection_beneath_lifts(address, platform::page_protection(address));
  return (protection & allowed) != 0 && (protection & platform::page_guard) == 0;
}

// A slot the game could not read is no live table's: it is not lifted to be read.
bool slot_is_readable(std::uint8_t* site) {
  constexpr std::uint32_t readable = platform::page_readonly | platform::page_readwrite | platform::page_writecopy |
                                     platform::page_execute_read | platform::page_execute_readwrite |
                                     platform::page_execute_writecopy;
  return page_allows(site, readable) && page_allows(site + 3, readable);
}

// A slot that points anywhere but committed code holds no routine a call may be forwarded to.
bool is_code_pointer(const void* address) {
  constexpr std::uint32_t executable = platform::page_execute | platform::page_execute_read |
                                       platform::page_execute_readwrite | platform::page_execute_writecopy;
  return page_allows(address, executable);
}

}  // namespace

attach_result scoped_slot::redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  return write_if_prepared(prepare_redirect(site, target, arguments));
}

attach_result scoped_slot::prepare_redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  if (module_patches::closing()) return attach_result::unloading;
  if (site == nullptr || !slot_is_readable(site)) return attach_result::site_unreadable;
  std::uint32_t pointer = 0;
  copy_from_code(site, reinterpret_cast<std::uint8_t*>(&pointer), sizeof pointer, false);
  std::uint8_t* const previous = address_from_value(pointer);
  if (!is_code_pointer(previous)) return attach_result::not_a_code_pointer;
  previous_destination_.store(previous, std::memory_order_release);
  if (!prepare(site, 0, target, arguments, previous)) return attach_result::protection_refused;
  return attach_result::patched;
}

}  // namespace injector
