// The Win32 implementation of the platform seam: the only file that includes windows.h.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

protection_change change_protection(void* address, std::uint32_t size, std::uint32_t protection) {
  DWORD previous = 0;
  const BOOL ok = VirtualProtect(address, size, protection, &previous);
  return {ok != FALSE, static_cast<std::uint32_t>(previous)};
}

std::uint8_t* main_module_base() {
  return reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr));
}

namespace {

template <typename Permits>
bool every_region_permits(const void* address, std::uint32_t size, Permits permits) {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = at + size;
  if (end < at) return false;  // the range wraps around the address space
  if (size == 0) return true;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT || !permits(region.Protect)) return false;
    const auto region_end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (region_end <= at) return false;
    at = region_end;
  }
  return true;
}

}  // namespace

bool is_readable(const void* address, std::uint32_t size) {
  return every_region_permits(address, size, [](DWORD p) { return protection_permits_read(p); });
}

bool is_writable(const void* address, std::uint32_t size) {
  return every_region_permits(address, size, [](DWORD p) { return protection_permits_write(p); });
}

}  // namespace platform
