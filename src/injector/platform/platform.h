// The one seam to the operating system's kernel services. Production code links the Win32
// implementation; unit tests link a recording test double.
#pragma once

#include <cstdint>
#include <cstring>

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

// The protection of the page that holds address; 0 where nothing is committed.
std::uint32_t page_protection(const void* address);

// Base address of the process's main executable.
std::uint8_t* main_module_base();

// Whether address is the start of a private allocation (not a module's image, not a view)
// whose first size bytes are committed read-write, with no guard: memory that can hold the
// state copies of the framework share.
bool is_private_read_write_allocation(const void* address, std::uint32_t size);

// Whether every byte of the range is committed (whatever its protection), and whether it may
// be read (or written) right now.
bool is_committed(const void* address, std::uint32_t size);
bool is_readable(const void* address, std::uint32_t size);
bool is_writable(const void* address, std::uint32_t size);

// The start of the allocation (a VirtualAlloc's, a module's image) that holds address; null
// where nothing is reserved.
const void* allocation_base(const void* address);

// Reserves and commits fresh pages with this protection; null when there is no room.
void* allocate_pages(std::uint32_t size, std::uint32_t protection);

// Tells the processor that code at the range has changed.
void flush_instruction_cache(const void* address, std::uint32_t size);

// Hands a line of text to whoever listens for the process's debug output (a debugger, a
// debug-output viewer); nobody needs to.
void debug_message(const char* text);

// Keeps the module that holds address mapped until the process ends, whatever unloads it;
// false where that cannot be had.
bool pin_module(const void* address);

// Registers a handler that the run-time calls when the library is unloaded (or the process ends),
// after every handler registered later; false when it cannot be registered.
bool register_exit_handler(void (*handler)());

// A word that every module of the process can find: the address of the state that copies of the
// framework share. 0 until one of them publishes it.
std::uintptr_t shared_state_address();
void publish_shared_state_address(std::uintptr_t address);

// The calling thread's identifier; never 0.
std::uint32_t current_thread_id();

// A word of every thread's own block, reached through a segment register (0x64: FS, 0x65: GS)
// at offset: a thread can count in it with one plain instruction, and nobody else writes it.
struct thread_word {
  std::uint8_t segment_prefix;
  std::uint32_t offset;
  // Where, in the same block, the block keeps its own address: a thread learns it in one load.
  std::uint32_t self_offset;
};
// Takes such a word for the rest of the process, zero in every thread, present and future; it
// is never given back. False when none can be had within the block itself.
bool take_thread_word(thread_word& word);
// The calling thread's own block: where its words are at their offsets; 0 when it cannot be found.
std::uintptr_t own_thread_block();

// Where each thread's chain of exception-handler frames begins, as a word of its block: a frame
// put there is called when an exception unwinds past it. False where the system keeps none.
bool exception_chain_word(thread_word& word);

// Another thread, held, as an inspection sees it: where it will go on, the live part of its
// stack (from its stack pointer to the stack's end), which holds the return address of every
// call it is inside and, while it handles an exception, the interrupted context, and its
// general registers, which may hold an address it read and has yet to call (a table's slot).
struct held_thread {
  std::uint32_t instruction_pointer;
  const std::uint8_t* stack;  // at its stack pointer, which may be even and not a multiple of 4
  std::uint32_t stack_bytes;
  bool stack_known;  // false: its stack could not be read, and it may be anywhere
  // Its own block (see thread_word): 0 for a thread that has none yet, having run nothing.
  // Once the thread is held, whatever it stored there is visible.
  std::uintptr_t block;
  bool block_known;  // false: its block could not be found, and its words may hold anything
  // EAX, ECX, EDX, EBX, EBP, ESI and EDI as it was held; zero where they could not be read.
  std::uint32_t registers[7] = {};
};

// The calling thread as a held one would show itself: its stack from the caller's frame to the
// stack's end (no instruction pointer, no registers); stack_known false where it cannot be read.
held_thread own_thread_view();

// Hands visit every 4-byte value of the thread's stack that starts at an even offset: a
// return address lies at one of them, whether code before it pushed 16-bit values or not.
template <typename Visit>
void each_stack_value(const held_thread& thread, Visit visit) {
  for (std::uint32_t at = 0; at + 4 <= thread.stack_bytes; at += 2) {
    std::uint32_t value;
    std::memcpy(&value, thread.stack + at, sizeof value);
    visit(value);
  }
}

// Whether the held thread is in the code at [address, address + size), will return into it,
// or was interrupted in it: its instruction pointer or a value of its stack lies there. (An
// address of it in a register is one the thread may yet call, not one it is in.)
inline bool shows_itself_in(const held_thread& thread, const void* address, std::uint32_t size) {
  const auto begin = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
  if (thread.instruction_pointer - begin < size || !thread.stack_known) return true;
  bool shown = false;
  each_stack_value(thread, [&](std::uint32_t value) { shown = shown || value - begin < size; });
  return shown;
}

// Holds every other thread of the process, lets inspect see each (and change its instruction
// pointer), runs work, and lets them all go on; the threads are held only that long. A thread
// that cannot be held (most often one starting or ending) makes it try again a few times.
// False, with work not run, when a thread that has not ended could not be held or seen (inspect
// then has seen none), or when a changed instruction pointer could not be set. Neither may
// allocate: a held thread may hold the heap's lock.
using held_thread_inspector = void (*)(held_thread& thread, void* context);
bool with_other_threads_held(void (*work)(void* context), held_thread_inspector inspect, void* context);

// Holds the threads with these identifiers (not the calling thread), lets inspect see each, and
// lets them go on; a thread that has ended is passed by. False, with inspect then having seen
// none, when one that has not ended could not be held or seen. inspect may not allocate.
bool with_threads_held(const std::uint32_t* thread_ids, std::uint32_t count, held_thread_inspector inspect,
                       void* context);

// Makes every store that another thread of the process made before this call visible to the
// calling thread, and orders whatever it loads after: a barrier on every processor that runs a
// thread of the process, whose cost does not grow with the number of threads. spare_page is a
// committed read-write page of the caller's that nothing else touches meanwhile. False where the
// barrier could not be had.
bool make_other_threads_stores_visible(void* spare_page);

// Reads the word at offset of a thread's own block, and the identifier of the thread that owns
// the block now, where the thread may have ended and its block gone meanwhile (then gone, or
// what the released memory reads as); it never faults. unreadable: the block is there, and
// could not be read.
enum class block_read { read, gone, unreadable };
block_read read_thread_block(std::uintptr_t block, std::uint32_t offset, std::uint32_t& word, std::uint32_t& thread_id);

// Whether the thread with this identifier exists and has not ended.
bool thread_is_running(std::uint32_t thread_id);
// Gives the processor to another thread for a moment, or sleeps a millisecond.
void yield_thread();
void sleep_one_millisecond();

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
