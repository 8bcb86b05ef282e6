#include "injector/code_access.h"

#include <cstring>

#include "injector/protection_guard.h"

namespace injector {

std::uint8_t read_code_u8(std::uint8_t* address) {
  const protection_guard guard(address, 1);
  return guard.permits_read() ? *address : 0;
}

std::uint32_t read_code_u32(std::uint8_t* address) {
  const protection_guard guard(address, 4);
  std::uint32_t value = 0;
  if (guard.permits_read()) std::memcpy(&value, address, sizeof value);
  return value;
}

void write_code_u8(std::uint8_t* address, std::uint8_t value) {
  const protection_guard guard(address, 1);
  if (guard.permits_write()) *address = value;
}

void write_code_u32(std::uint8_t* address, std::uint32_t value) {
  const protection_guard guard(address, 4);
  if (guard.permits_write()) std::memcpy(address, &value, sizeof value);
}

void copy_from_code(std::uint8_t* address, std::uint8_t* buffer, std::uint32_t size, bool lift_protection) {
  const protection_guard guard(address, lift_protection ? size : 0);
  if (size != 0 && guard.permits_read()) std::memcpy(buffer, address, size);
}

void copy_to_code(std::uint8_t* address, const std::uint8_t* buffer, std::uint32_t size, bool lift_protection) {
  const protection_guard guard(address, lift_protection ? size : 0);
  if (size != 0 && guard.permits_write()) std::memcpy(address, buffer, size);
}

}  // namespace injector
