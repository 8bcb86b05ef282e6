#include "injector/detail/code_access.h"

#include <atomic>
#include <cstring>

#include "injector/detail/code_lock.h"
#include "patching/lifted_protections.h"
#include "patching/protection_guard.h"
#include "platform/platform.h"

namespace injector {

std::optional<std::uint8_t> read_code_u8(std::uint8_t* address) {
  const protection_guard guard(address, 1);
  if (!guard.permits_read()) return std::nullopt;
  return *address;
}

std::optional<std::uint32_t> read_code_u32(std::uint8_t* address) {
  const protection_guard guard(address, 4);
  if (!guard.permits_read()) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, address, sizeof value);
  return value;
}

namespace {

// Eight bytes of code as one unit, aligned as an 8-byte atomic needs (a 64-bit integer is only
// 4-aligned on this platform, which would make the compiler call out for its atomics).
struct alignas(8) code_word {
  std::uint8_t bytes[8];
};

// Puts the bytes of [address, address + size) that fall into the aligned word at word.
void merge_into_word(std::uint8_t* word, std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size) {
  std::atomic_ref<code_word> target(*reinterpret_cast<code_word*>(word));
  code_word old_value = target.load();
  for (;;) {
    code_word merged = old_value;
    for (std::uint32_t at = 0; at < 8; ++at) {
      const std::uint8_t* const byte = word + at;
      if (byte >= address && byte < address + size) merged.bytes[at] = bytes[byte - address];
    }
    if (target.compare_exchange_weak(old_value, merged)) return;
  }
}

}  // namespace

bool write_needs_held_threads(const std::uint8_t* address, std::uint32_t size) {
  const std::uint32_t offset = address_value(address) & 7;
  return offset + size > 8 && (offset == 7 || size <= 2);
}

void write_lifted_code_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size,
                                  bool others_held) {
  std::uint8_t* const first_word = address_from_value(address_value(address) & ~std::uint32_t{7});
  if (address + size <= first_word + 8) return merge_into_word(first_word, address, bytes, size);
  if (others_held) {
    merge_into_word(first_word, address, bytes, size);
    merge_into_word(first_word + 8, address, bytes, size);
    return;
  }
  // Across two words no single store covers the bytes: a thread that arrives meanwhile waits on
  // a jump to itself in the first two bytes until the rest is in place.
  const std::uint8_t jump_to_itself[2] = {0xEB, 0xFE};
  merge_into_word(first_word, address, jump_to_itself, 2);
  merge_into_word(first_word, address + 2, bytes + 2, size - 2);
  merge_into_word(first_word + 8, address + 2, bytes + 2, size - 2);
  merge_into_word(first_word, address, bytes, 2);
}

namespace {
bool held_by_caller = false;  // only the code lock's holder sets it
}  // namespace

others_held_by_caller::others_held_by_caller() {
  held_by_caller = true;
}

others_held_by_caller::~others_held_by_caller() {
  held_by_caller = false;
}

bool others_held_by_caller::now() {
  return held_by_caller;
}

bool data_write_needs_held_threads(const std::uint8_t* address, std::uint32_t size) {
  return (address_value(address) & 7) + size > 8;
}

namespace {

// A write of code or of data: needs_hold says whether the other threads must be held for it.
bool write_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size, bool needs_hold) {
  std::uint8_t* const first_word = address_from_value(address_value(address) & ~std::uint32_t{7});
  const std::uint32_t span = address + size <= first_word + 8 ? 8 : 16;
  const protection_guard guard(first_word, span);
  if (!guard.permits_write()) return false;
  if (!needs_hold || held_by_caller) {
    write_lifted_code_atomically(address, bytes, size, held_by_caller);
    return true;
  }
  // Code with only its first byte in the first word has no room for the wait, and data none at
  // all: the other threads are held while both words go in, so that none runs or reads half.
  struct split_write {
    std::uint8_t* address;
    const std::uint8_t* bytes;
    std::uint32_t size;
  } write{address, bytes, size};
  return platform::with_other_threads_held(
      [](void* context) {
        const auto& w = *static_cast<split_write*>(context);
        write_lifted_code_atomically(w.address, w.bytes, w.size, true);
      },
      [](platform::held_thread&, void*) {}, &write);
}

}  // namespace

bool write_code_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size) {
  return write_atomically(address, bytes, size, write_needs_held_threads(address, size));
}

bool write_data_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size) {
  return write_atomically(address, bytes, size, data_write_needs_held_threads(address, size));
}

bool replace_pointer_if(std::uint8_t* address, std::uint32_t expected, std::uint32_t desired) {
  if (address_value(address) % alignof(std::uint32_t) != 0) return false;
  const protection_guard guard(address, 4);
  if (!guard.permits_write()) return false;
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(address))
      .compare_exchange_strong(expected, desired);
}

bool copy_from_code(std::uint8_t* address, std::uint8_t* buffer, std::uint32_t size, bool lift_protection) {
  if (size == 0) return true;
  if (!lift_protection) {
    std::memcpy(buffer, address, size);
    return true;
  }
  // Code that can be read is read as it stands: a lift and its restore are two kernel calls,
  // paid at each patch's load and unload. Under the lock, since another thread's lift makes a
  // page look readable until that thread puts its protection back.
  const code_lock lock;
  if (!lifted_protections::covers(address, size) && !platform::is_readable(address, size)) {
    const protection_guard guard(address, size);
    if (!guard.permits_read()) return false;
    std::memcpy(buffer, address, size);
    return true;
  }
  std::memcpy(buffer, address, size);
  return true;
}

void copy_to_code(std::uint8_t* address, const std::uint8_t* buffer, std::uint32_t size, bool lift_protection) {
  const protection_guard guard(address, lift_protection ? size : 0);
  if (size != 0 && guard.permits_write()) std::memcpy(address, buffer, size);
}

}  // namespace injector
