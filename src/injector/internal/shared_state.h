// What every copy of the framework in the process shares: the lock over all changes to game
// code, and the pool of forwarders. The first copy creates it and publishes its address through
// the platform; it is never freed, so that a forwarder can outlive the module that made it.
#pragma once

#include <atomic>
#include <cstdint>

namespace injector {

// One slot of the forwarder pool: a record in read-write memory. Its layout is shared by every
// copy of the framework that agrees on shared_state_layout_version. The forwarder's code reads
// state, target and bypass as data, so that retiring it is one store that cannot fail.
struct forwarder_record {
  std::uint32_t kind;                   // forwarder_kind; 0 while the slot is free
  std::atomic<std::uint32_t> state;     // forwarder_state; read by the code after it counts itself in
  std::uint8_t* entry;                  // the slot's code
  std::uint8_t* site;                   // the game code whose patch leads to the entry
  std::uint8_t replaced[8];             // the site's bytes before that patch (5 of them used)
  std::uint8_t* bypass;                 // where a thread goes once the forwarder is retired
  std::atomic<std::int32_t> in_flight;  // threads between the forwarder's count-in and count-out
  std::uint32_t saved_protection;       // used by a retired routine-entry forwarder's own code
  std::uint32_t scratch;                // likewise
  const void* target;                   // the module's routine that a live forwarder calls
  std::uint32_t owner;                  // the module that holds the slot (its module_key)
  // Whether the owner, once the forwarder is retired, put the site's bytes back itself: then
  // nothing but threads already on their way leads to it, and the slot can be given back once
  // none is inside. Otherwise other code leads there, and the slot stays.
  std::uint32_t reclaimable;
  std::uint8_t unused[12];
};
static_assert(sizeof(forwarder_record) == 64);

inline constexpr std::uint32_t forwarder_code_size = 512;
inline constexpr std::uint32_t page_size = 0x1000;
// A chunk of the pool: one page of records (the first one is the chunk's header), then the code
// of the slots. Reserved at the allocation granularity.
inline constexpr std::uint32_t records_per_chunk = page_size / sizeof(forwarder_record) - 1;
inline constexpr std::uint32_t chunk_code_offset = page_size;
inline constexpr std::uint32_t chunk_size = page_size + records_per_chunk * forwarder_code_size;

struct forwarder_chunk;

struct chunk_header {
  std::uint32_t magic;
  std::uint32_t layout_version;
  forwarder_chunk* next;
  // The code lock, in the first chunk only: the owning thread (0 when free), and how often it
  // holds it. A retired forwarder's own code takes it as owner retired_code_owner.
  std::atomic<std::uint32_t> lock_owner;
  std::uint32_t lock_depth;
  // The routine a retired forwarder changes protections with (a system library's, never unloaded).
  void* protection_routine;
  std::uint8_t unused[40];
};
static_assert(sizeof(chunk_header) == 64);

struct forwarder_chunk {
  chunk_header header;
  forwarder_record records[records_per_chunk];

  std::uint8_t* code(std::uint32_t slot) {
    return reinterpret_cast<std::uint8_t*>(this) + chunk_code_offset + slot * forwarder_code_size;
  }
};
static_assert(sizeof(forwarder_chunk) == page_size);

inline constexpr std::uint32_t shared_state_magic = 0x534A4E49;  // "INJS"
inline constexpr std::uint32_t shared_state_layout_version = 2;
inline constexpr std::uint32_t retired_code_owner = 0xFFFFFFFF;

// The shared state's first chunk: found, or created and published, on the first call.
forwarder_chunk& shared_state();

// A new chunk for the pool, linked after the last one; null when there is no memory.
forwarder_chunk* add_forwarder_chunk();

// Forgets which state this module uses, as a fresh process would (tests only).
void forget_shared_state();

}  // namespace injector
