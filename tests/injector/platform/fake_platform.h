// A recording test double of the platform seam. It keeps a protection value per page of test
// memory, records every call in order, can fail a chosen protection change or exit-handler
// registration, has a settable module base, a clock that only moves when told or slept on, and
// keeps exit handlers to run them as the run-time would. The memory itself stays ordinary test
// memory; pages it allocates are really readable, writable and executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_platform {

inline constexpr std::uint32_t page_size = 0x1000;

enum class call_kind {
  change_protection,
  main_module_base,
  is_committed,
  is_readable,
  is_writable,
  allocate_pages,
  flush_instruction_cache,
  hold_threads,         // every other thread
  hold_listed_threads,  // the threads counted in (size: how many were asked for)
  barrier,
};

struct call {
  call_kind kind;
  const void* address;
  std::uint32_t size;
  std::uint32_t protection;  // requested (change_protection, allocate_pages)
  bool succeeded;            // or the answer of a query
  std::uint32_t previous;    // reported previous protection (change_protection)
};

// Forgets every page, call, pending failure, exit handler and the shared state's address, and
// gives back the pages it allocated; the module base goes back to 0x400000.
void reset();

// Makes the pages covering the range known, with this protection.
void map(const void* address, std::uint32_t size, std::uint32_t protection);
// Forgets the pages covering the range, as if they were reserved but not committed.
void unmap(const void* address, std::uint32_t size);
// Protection of the page holding address; 0 for an unknown page.
std::uint32_t protection_at(const void* address);

// The nth protection change from now on (1: the next) fails and changes nothing.
void fail_protection_change(unsigned nth = 1);
// Forgets the protection changes still to fail.
void forget_protection_failures();
// The nth page allocation from now on fails.
void fail_page_allocation(unsigned nth = 1);
// The nth exit-handler registration from now on fails.
void fail_exit_handler_registration(unsigned nth = 1);
// Runs the registered exit handlers, the last registered first, and forgets them.
void run_exit_handlers();
std::size_t exit_handlers();

// The other threads that with_other_threads_held holds, shows and adjusts; none after reset. The nth holding from now
// on fails.
struct other_thread {
  std::uint32_t instruction_pointer;
  std::vector<std::uint32_t> stack;  // from its stack pointer on
  bool stack_known = true;
  std::uintptr_t block = 0;  // its own block (see block_holding): none by default
  bool block_known = true;
  std::uint32_t skipped_stack_bytes = 0;      // its stack pointer lies this far into the first word
  std::uint32_t thread_id = 0;                // 0: the double gives it one
  bool block_gone = false;                    // it has ended, and its block cannot be read any more
  bool block_unreadable = false;              // its block is there, and reading it is refused
  std::vector<std::uint32_t> registers = {};  // EAX, ECX, EDX, EBX, EBP, ESI, EDI; missing ones are 0
};
void set_other_threads(const std::vector<std::uint32_t>& instruction_pointers);  // with empty stacks
void set_other_thread_views(const std::vector<other_thread>& threads);
std::vector<std::uint32_t> other_threads();
void fail_thread_holding(unsigned nth = 1);
// The nth process-wide barrier from now on cannot be had.
void fail_barrier(unsigned nth = 1);
// From now on every holding fails (until reset).
void fail_every_thread_holding();
// The next holding moves this many threads as asked and is then refused a move: that thread
// stays where it stood, the ones after it are still moved, and the holding fails.
void refuse_a_move_after(unsigned moves);
// Holdings succeed again, with no failure pending.
void reset_thread_holding();
// The addresses whose modules were pinned, oldest first.
std::vector<const void*> pinned_modules();

// From now on run is called at each flush of the instruction cache, right after code changed:
// where a game thread could first run it.
void on_instruction_cache_flush(void (*run)(const void* address));
// From now on run is called right after each protection change that was made: where another
// module that takes no lock could write the memory meanwhile.
void on_protection_change(void (*run)(const void* address, std::uint32_t protection));
// From now on run is called right after each protection change that was refused: where the
// code that asked for it stands as it stood before the change.
void on_refused_protection_change(void (*run)(const void* address));
// From now on run is called just before and just after the work done with every other thread
// held (ends: after), the threads held throughout: what the work did between, it did under the
// hold.
void around_held_work(void (*run)(bool ends));

// The thread word is real: a word of each test thread's own block (FS on Windows, GS on Linux),
// the same one every time it is taken. From now on it cannot be had (until reset).
void refuse_thread_word();
// From now on the calling thread's own block cannot be found (until reset).
void lose_own_block();
// A block for an other_thread whose thread word is word.
std::uintptr_t block_holding(std::uint32_t& word);

// From now on the thread with this identifier (an other_thread's too: its thread_id, or
// 0x10000 plus its place among them) counts as ended.
void end_thread(std::uint32_t thread_id);

void set_module_base(std::uint8_t* base);
// Moves the clock on; where it stands.
void advance_clock(std::uint32_t milliseconds);
std::uint32_t clock();

// The debug messages handed out, oldest first.
std::vector<std::string> debug_messages();

std::vector<call> calls();
std::size_t count(call_kind kind);
void clear_calls();

}  // namespace fake_platform
