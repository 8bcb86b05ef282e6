// Reads, writes and copies of game code, each under its own protection_guard.
#pragma once

#include <cstdint>
#include <optional>

namespace injector {

// Nothing where the bytes could not be read (not readable, and the protection not lifted).
std::optional<std::uint8_t> read_code_u8(std::uint8_t* address);
// Little-endian; the address need not be aligned.
std::optional<std::uint32_t> read_code_u32(std::uint8_t* address);

// Writes up to 8 bytes of code so that a thread executing them sees either all old or all new
// bytes: one atomic exchange of the aligned 8-byte word that holds them. Where they straddle two
// such words, a jump to itself goes into the first two bytes first, then the rest, then the
// first two; with the first byte alone in the first word, the other threads are held while
// both words go in. False, with nothing written, when the protection cannot be lifted or the
// threads cannot be held.
bool write_code_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size);
// The same for data that threads read rather than run (a table's slot): one atomic exchange
// where the bytes lie in one aligned 8-byte word; across two, the other threads are held while
// both go in, since a half-written pointer is no place to wait.
bool write_data_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size);
// Whether that write holds the other threads: the bytes straddle two words.
bool data_write_needs_held_threads(const std::uint8_t* address, std::uint32_t size);
// Puts desired into the aligned pointer at address where it still holds expected, in one locked
// compare-exchange, so that another module's write since it was read is never written over.
// False where it held something else, the address is not aligned or its protection could not
// be lifted; then nothing is written.
bool replace_pointer_if(std::uint8_t* address, std::uint32_t expected, std::uint32_t desired);
// While one stands, the calling thread holds every other thread itself (a batch's writes): a
// write across two words then needs no hold of its own.
class others_held_by_caller {
 public:
  others_held_by_caller();
  ~others_held_by_caller();
  others_held_by_caller(const others_held_by_caller&) = delete;
  others_held_by_caller& operator=(const others_held_by_caller&) = delete;
  static bool now();
};

// Whether that write holds the other threads: the bytes straddle two words with too few in the first.
bool write_needs_held_threads(const std::uint8_t* address, std::uint32_t size);
// The same write where the caller has lifted the protection itself (writes made together under
// one lift); others_held: every other thread is held, and a write across two words needs no wait.
// Without others_held, write_needs_held_threads must be false.
void write_lifted_code_atomically(std::uint8_t* address, const std::uint8_t* bytes, std::uint32_t size,
                                  bool others_held);

// Without lift_protection, or for size 0, the platform is not asked at all. Whether the bytes
// were read (the buffer is left as it was when they could not be).
bool copy_from_code(std::uint8_t* address, std::uint8_t* buffer, std::uint32_t size, bool lift_protection);
void copy_to_code(std::uint8_t* address, const std::uint8_t* buffer, std::uint32_t size, bool lift_protection);

// Address arithmetic of the 32-bit game: wraps modulo 2^32.
inline std::uint8_t* offset_address(const void* address, std::uint32_t distance) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address)) +
                                         distance);
}

inline std::uint32_t address_value(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

inline std::uint8_t* address_from_value(std::uint32_t value) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(value));
}

}  // namespace injector
