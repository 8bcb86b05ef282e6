// What every copy of the framework in the process shares: the lock over all changes to game
// code, and the pool of forwarders. The first copy creates it and publishes its address through
// the platform; it is never freed, so that a forwarder can outlive the module that made it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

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
  std::atomic<std::int32_t> in_flight;  // threads between count-in and count-out, where there is no thread word
  // What the module's routine called needs to know of the patch that leads there, found through
  // the return address into this slot (a hook on one object's table); null for the others.
  const void* context;
  std::uint32_t reserved;  // unused; it keeps the layout other modules of this version know
  const void* target;      // the module's routine that a live forwarder calls
  std::uint32_t owner;     // the module that holds the slot (its module_key)
  // Whether the owner, once the forwarder is retired, put the site's bytes back itself: then
  // nothing but threads already on their way leads to it, and the slot can be given back once
  // none is inside. Otherwise other code leads there, and the slot stays.
  std::uint32_t reclaimable;
  // Routine entries: how many bytes of the routine the displaced copy holds, and where its
  // instructions after the first begin, there and in the copy.
  std::uint8_t displaced_length;
  std::uint8_t displaced_starts;
  std::uint8_t displaced_original[4];
  std::uint8_t displaced_copy[4];
  std::uint8_t shown;  // while the other threads are held: one of them shows itself in the slot
  std::uint8_t unused;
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

// The threads that have counted themselves in a thread word of this layout: each registers the
// address of its own block on its first entry into a forwarder, so that an unload reads the
// counts of those threads alone, with no walk of every thread of the process. An entry is never
// removed; a block that a later thread takes over is found there already, so the entries are as
// many as the blocks the process ever gave threads that entered.
inline constexpr std::uint32_t registry_size = 0x10000;
inline constexpr std::uint32_t registry_capacity = (registry_size - 0x1000) / 4 - 16;
struct thread_registry {
  // Set when a thread found no room: from then on only holding every thread sees every count.
  std::atomic<std::uint32_t> overflowed;
  std::uint32_t reserved[15];
  std::atomic<std::uintptr_t> blocks[registry_capacity];  // 0: not taken yet; taken in order
  // The page whose protection the barrier before reading the counts changes (under the code
  // lock): one for the process, whichever copy reads.
  std::uint8_t barrier_page[0x1000];
};
static_assert(sizeof(thread_registry) == registry_size);

// The high bit of a thread word: its thread has registered. The rest is its count.
inline constexpr std::uint32_t registered_mark = 0x80000000;
constexpr std::uint32_t count_in_word(std::uint32_t word) {
  return word & ~registered_mark;
}

// The first words of a pool keep their places in every layout version, so that any copy of
// the framework recognises any other's pool, orders its changes through the one lock of the
// pool that was published first, and finds the pool of its own layout through other_layout.
struct chunk_header {
  std::uint32_t magic;                         // +0
  std::uint32_t layout_version;                // +4
  forwarder_chunk* next;                       // +8: this layout's next chunk
  std::atomic<std::uint32_t> lock_owner;       // +12: the code lock's holder (0: free)
  std::uint32_t lock_depth;                    // +16: how often it holds it
  std::uint32_t reserved;                      // +20
  std::atomic<forwarder_chunk*> other_layout;  // +24: a pool of another layout version
  // This layout's forwarders count each thread in and out in a word of the thread's own block,
  // taken once for the process and never given back (see platform::take_thread_word); offset 0:
  // there is none, and they count in their records with a locked instruction instead.
  std::uint32_t thread_word_offset;  // +28
  std::uint8_t thread_word_segment;  // +32
  std::uint8_t unused_byte[3];
  thread_registry* registry;               // +36: where the threads that count in the thread word register
  std::uint32_t thread_block_self_offset;  // +40: where a thread's block keeps its own address
  std::uint8_t unused[20];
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
inline constexpr std::uint32_t shared_state_layout_version = 4;
// Every layout so far begins its records with kind, state, entry, site and replaced, with the
// same states, and keeps a page of records before the slots' code: a retired forwarder of any
// of them can be recognised, and what it replaced read, by any later copy. The first layout's
// slots hold 256 bytes of code, the later ones' 512.
inline constexpr std::uint32_t oldest_layout_with_this_record_start = 1;
constexpr std::uint32_t slot_code_size(std::uint32_t layout_version) {
  return layout_version == 1 ? 256 : forwarder_code_size;
}

// The first chunk of the pool of this layout: found, or created and made known, on the first
// call; null when none can be had (no memory). The published value is trusted only where it
// leads to a pool: the start of a private read-write allocation with the pool's magic.
forwarder_chunk* shared_state();

// The header whose lock orders every change to game code: that of the pool published first,
// whatever its layout; this module's own when no pool can be had.
chunk_header& lock_header();

// The word that this layout's forwarders count threads in; null when they count in their records.
const platform::thread_word* thread_counting_word();
// Where the threads that count in that word register; null when there is no such word.
thread_registry* registered_threads();

// A new chunk for the pool, linked after the last one; null when there is no memory.
forwarder_chunk* add_forwarder_chunk();

// The chunk of this layout (or, where asked, of any layout whose records begin as this one's),
// in any pool of the process (reached through the published address or not), whose memory holds
// address; null where address lies in no such chunk.
enum class layouts { this_one, any_with_this_record_start };
forwarder_chunk* chunk_holding(const void* address, layouts which = layouts::this_one);

// Forgets which state this module uses, as a fresh process would (tests only).
void forget_shared_state();

}  // namespace injector
