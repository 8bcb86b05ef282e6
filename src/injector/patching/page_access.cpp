#include "patching/page_access.h"

#include "injector/detail/code_access.h"
#include "patching/lifted_protections.h"
#include "platform/platform.h"

namespace injector {

namespace {

// Whether the committed page at address has one of these protections, and no guard.
bool page_allows(const void* address, std::uint32_t allowed) {
  const std::uint32_t protection =
      lifted_protections::protection_beneath_lifts(address, platform::page_protection(address));
  return (protection & allowed) != 0 && (protection & platform::page_guard) == 0;
}

}  // namespace

bool game_may_read(const void* address, std::uint32_t size) {
  constexpr std::uint32_t readable = platform::page_readonly | platform::page_readwrite | platform::page_writecopy |
                                     platform::page_execute_read | platform::page_execute_readwrite |
                                     platform::page_execute_writecopy;
  if (address == nullptr || size == 0) return false;
  const std::uint32_t first = address_value(address);
  const std::uint32_t last = first + size - 1;
  if (last < first) return false;
  for (std::uint32_t page = first & ~std::uint32_t{0xFFF};; page += 0x1000) {
    if (!page_allows(address_from_value(page < first ? first : page), readable)) return false;
    if (last - page < 0x1000) return true;
  }
}

bool is_code_pointer(const void* address) {
  constexpr std::uint32_t executable = platform::page_execute | platform::page_execute_read |
                                       platform::page_execute_readwrite | platform::page_execute_writecopy;
  return page_allows(address, executable);
}

}  // namespace injector
