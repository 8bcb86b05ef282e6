/*
 * Reads and writes code bytes, each access under a protection_guard that lives until the access is
 * done. Where the guard refuses, nothing is touched: the single-value reads return 0, and the
 * writes and copies return without telling the caller. Writes that may meet running code go
 * through write_code_atomically, which swaps whole aligned words.
 */
#include "injector/code_access.h"

#include <atomic>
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
  // memcpy, since a 32-bit operand inside an instruction may lie at any alignment.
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

namespace {

// Puts the bytes of [address, address + size) that fall into the aligned word at word.
void merge_into_word(std::uint8_t* word, std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size) {
  std::atomic_ref<std::uint64_t> target(*reinterpret_cast<std::uint64_t*>(word));
  std::uint64_t old_value = target.load();
  for (;;) {
    std::uint8_t merged[8];
    std::memcpy(merged, &old_value, sizeof merged);
    for (std::uint32_t at = 0; at < 8; ++at) {
      const std::uint8_t* const byte = word + at;
      if (byte >= address && byte < address + size) merged[at] = bytes[byte - address];
    }
    std::uint64_t new_value;
    std::memcpy(&new_value, merged, sizeof new_value);
    // A failed exchange reloads old_value, so the next round merges into the current word and
    // keeps neighbouring bytes that another writer changed.
    if (target.compare_exchange_weak(old_value, new_value)) return;
  }
}

}  // namespace

// Works on one or two aligned 8-byte words. Five bytes at offset 3 end at 8 and go in with one
// exchange; at offset 6 they end at 11, so span is 16 and each word is exchanged separately.
// Offset plus size must not exceed 16.
void write_code_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size) {
  std::uint8_t* const first_word = reinterpret_cast<std::uint8_t*>(address_value(address) & ~std::uint32_t{7});
  const std::uint32_t span = (address - first_word) + size <= 8 ? 8 : 16;
  const protection_guard guard(first_word, span);
  if (!guard.permits_write()) return;
  for (std::uint32_t word = 0; word < span; word += 8)
    merge_into_word(first_word + word, address, bytes, size);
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
