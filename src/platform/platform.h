// The one seam to the operating system's kernel services. Production code links the Win32
// implementation; unit tests link a recording test double.
#pragma once

#include <cstdint>

namespace platform {

// Windows page protection values.
inline constexpr std::uint32_t page_noaccess = 0x01;
inline constexpr std::uint32_t page_readonly = 0x02;
inline constexpr std::uint32_t page_readwrite = 0x04;
inline constexpr std::uint32_t page_writecopy = 0x08;
inline constexpr std::uint32_t page_execute = 0x10;
inline constexpr std::uint32_t page_execute_read = 0x20;
inline constexpr std::uint32_t page_execute_readwrite = 0x40;
inline constexpr std::uint32_t page_execute_writecopy = 0x80;
inline constexpr std::uint32_t page_guard = 0x100;

struct protection_change {
  bool succeeded;
  std::uint32_t previous_protection;
};

// Sets the protection of the pages covering [address, address + size).
protection_change change_protection(void* address, std::uint32_t size, std::uint32_t protection);

// Base address of the process's main executable.
std::uint8_t* main_module_base();

// Whether every byte of the range is committed and may be read (or written) right now.
bool is_readable(const void* address, std::uint32_t size);
bool is_writable(const void* address, std::uint32_t size);

// What a protection value permits, independent of how it was obtained.
constexpr bool protection_permits_read(std::uint32_t protection) {
  if ((protection & page_guard) != 0) return false;
  switch (protection & 0xFF) {
    case page_readonly:
    case page_readwrite:
    case page_writecopy:
    case page_execute_read:
    case page_execute_readwrite:
    case page_execute_writecopy:
      return true;
    default:
      return false;
  }
}

constexpr bool protection_permits_write(std::uint32_t protection) {
  if ((protection & page_guard) != 0) return false;
  switch (protection & 0xFF) {
    case page_readwrite:
    case page_writecopy:
    case page_execute_readwrite:
    case page_execute_writecopy:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
