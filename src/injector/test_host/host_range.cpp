#include "test_host/host_range.h"

#include <windows.h>

#include "injector/toolchain.h"

// Placed first in the image, at 0x401000, by the linker script of link_as_game_image.
INJECTOR_UNINITIALISED_SECTION(".bss.game")
unsigned char host_range[test_host::host_range_end - test_host::host_range_begin];

namespace test_host {

std::uint8_t* claim_bytes(std::uint32_t address, std::uint32_t size) {
  if (reinterpret_cast<std::uintptr_t>(host_range) != host_range_begin) return nullptr;  // linked elsewhere
  if (address < host_range_begin || address > host_range_end || size > host_range_end - address) return nullptr;
  auto* const bytes = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  DWORD previous = 0;
  if (VirtualProtect(bytes, size, PAGE_EXECUTE_READWRITE, &previous) == 0) return nullptr;
  return bytes;
}

}  // namespace test_host
