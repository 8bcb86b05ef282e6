// Forwarders: the small pieces of code, in the shared pool outside every module, that a patch of
// game code leads to. A live forwarder counts the thread in, calls into its module with the
// stack arguments as they came, counts the thread out after the return and returns as the
// patched code would. A retired one no longer enters its module: a call-site forwarder jumps to
// where the call led before, a table slot's to the routine the slot pointed at; a routine-entry
// forwarder runs a copy of the instructions its jump replaced and goes on into the routine after
// them, writing nothing. Whether it is live is data that its code reads, so retiring it writes no
// code. A slot is never given back, and so never rewritten, while a thread may be in it or on
// its way there. Another copy of the framework recognises a forwarder by its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "forwarders/shared_state.h"
#include "injector/detail/forwarding.h"
#include "platform/platform.h"

namespace injector {

enum class forwarder_state : std::uint32_t { free = 0, live = 1, retired = 2 };

// Takes a slot for a patch at site that replaces the bytes `replaced` (patched_bytes(kind) of
// them), and writes its code. bypass is where the call led before (call sites, table slots).
// owner is the module that takes it. The caller holds the code lock. Null, with the slot left
// free, when the slot's code cannot be written or (routine entries) the routine's first
// instructions cannot run elsewhere; throws std::bad_alloc when the pool has no slot and cannot
// grow. entry: where the forwarder enters a hook chain itself, if it does.
forwarder_record* take_forwarder(forwarder_kind kind, std::uint8_t* site, const std::uint8_t* replaced,
                                 const void* target, stack_arguments arguments, std::uint8_t* bypass,
                                 std::uint32_t owner, chain_entry entry = {});

// Where the bytes that a patch of this kind replaced (or would replace) at site led: a table
// slot's pointer as it stands, else the relative branch they begin; 0 where they are no branch.
std::uint32_t replaced_destination(forwarder_kind kind, const std::uint8_t* site, const std::uint8_t* replaced);

// Retires the forwarder in one store, which cannot fail: whatever still leads there from now on
// stays out of the module. reclaimable: the owner put the site's own bytes back, so that only
// threads already on their way can still arrive. The caller holds the code lock.
void retire_forwarder(forwarder_record& forwarder, bool reclaimable);

// Takes over a retired forwarder that nothing leads to any more but threads on their way: owner
// gives its slot back once it is shown empty. The caller holds the code lock.
void adopt_forwarder(forwarder_record& forwarder, std::uint32_t owner);

// After the owner's unload: the slots it could not give back (a thread inside, or others still
// leading there) stay retired, and count for nobody, so that no later module waits on them.
void abandon_forwarders(std::uint32_t owner);

// Gives the slot of a forwarder that nothing ever led to (its patch was never written) back.
void release_forwarder(forwarder_record& forwarder);

// How many words a table copy's slot holds: the word before the table (where a compiler keeps
// the class's type information) and the table's slots after it.
inline constexpr std::uint32_t table_copy_words = forwarder_code_size / 4;

// Takes a slot for a copy of a virtual table and writes count words into it, the word before the
// table first: a live table copy (kind table_copy), nothing of owner's code, kept until it is
// retired and no thread shows it. Null, with the slot left free, when its memory cannot be
// written; throws std::bad_alloc when the pool has no slot and cannot grow. The caller holds the
// code lock.
forwarder_record* take_table_copy(const std::uint32_t* words, std::uint32_t count, std::uint32_t owner);
// Writes count words into the copy from word first on (a table copied further); false where the
// memory could not be written. The caller holds the code lock.
bool write_table_copy(forwarder_record& copy, std::uint32_t first, const std::uint32_t* words, std::uint32_t count);
// The live table copy of owner's whose table (the words after the first) begins at table; null
// where there is none.
forwarder_record* table_copy_at(const std::uint8_t* table, std::uint32_t owner);

// Whether the routine's bytes that a routine-entry forwarder's jump replaces begin more than one
// instruction: then a thread may stand at one of them when the jump is written.
bool has_inner_instructions(const forwarder_record& forwarder);
// Where a thread at instruction_pointer goes on once the jump is written: at the matching
// instruction of the forwarder's copy when it stands at one of the replaced instructions after
// the first; where it is, anywhere else.
std::uint32_t moved_into_copy(const forwarder_record& forwarder, std::uint32_t instruction_pointer);

// Threads counted in the records of owner's forwarders; they count there only where the pool
// has no thread word (see thread_counting_word).
std::int32_t threads_in_forwarders_of(std::uint32_t owner);

// Whether the calling thread is counted inside some forwarder (any module's, where forwarders
// count in a thread word; owner's, where they count in their records).
bool calling_thread_counted_in(std::uint32_t owner);

// Whether another thread is inside one of owner's forwarders. Every other thread's stores are
// made visible by one process-wide barrier; then the counts of the threads that registered (see
// thread_registry) are read, and only a thread counted in is held: it is inside when it shows
// itself in one of owner's slots (see platform::shows_itself_in). A count that shows itself
// nowhere was left up by a thread that will not come back (it left the call by longjmp or an
// unwind, or was ended), and holds up nothing. Where the registry cannot show every count, every
// other thread is held instead. True as well when the threads could not be held. The caller
// holds the code lock.
bool other_threads_inside(std::uint32_t owner);

// The same look, telling a thread inside from threads that could not be held.
enum class threads_seen { none_inside, inside, not_held };
threads_seen look_for_other_threads(std::uint32_t owner);

// Whether the calling thread's own stack shows it inside a forwarder that names context to the
// routine it calls (see forwarder_context): the only way into that routine. True where its stack
// cannot be read.
bool calling_thread_shows_context(const void* context);

// For each of count contexts, whether a thread counted in other than the caller shows, at its
// instruction, in a register or on its stack, a forwarder that names it: those threads are
// held once for all of them. shown[i] is set where one does, and every one of them where the
// threads could not be told apart or held. The caller holds the code lock.
void mark_contexts_other_threads_show(const void* const* contexts, std::size_t count, bool* shown);

// Whether any other thread that is still running is counted in some forwarder, by the barrier
// and the counts alone: no thread is held. True where that cannot be known. The caller holds
// the code lock.
bool other_threads_counted_in();

// With every other thread held, gives back every retired, reclaimable slot of owner, or left
// behind by a module unloaded before, that no thread shows itself in or is on its way to:
// time proves nothing, and a slot that cannot be shown empty stays. Whether one was given back.
// The caller holds the code lock.
bool reclaim_slots(std::uint32_t owner);

// reclaim_slots made inside a hold of every other thread that another change makes: it sees each
// held thread (where it goes on, after any move), then, with them still held, gives back what
// none shows itself in. Made before the hold (it takes memory). The caller holds the code lock.
class held_reclaim {
 public:
  explicit held_reclaim(std::uint32_t owner);
  ~held_reclaim();
  held_reclaim(const held_reclaim&) = delete;
  held_reclaim& operator=(const held_reclaim&) = delete;
  void see(platform::held_thread& thread);
  // How many slots it gave back.
  std::uint32_t give_back();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Registers a thread's block as a thread's first entry into a forwarder does: for a thread that
// stands in for one (tests).
void register_thread_block(std::uintptr_t block);

// Whether the first instructions of the routine at site, as they stand, can run elsewhere: what a
// routine-entry forwarder copies them to. The caller holds the code lock.
bool routine_start_can_move(std::uint8_t* site);

// Where the code of each chunk of the pool lies, and how long it is. The caller holds the code lock.
std::vector<std::pair<std::uint8_t*, std::uint32_t>> pool_code_ranges();

// How many slots the pool has, in all its chunks.
std::uint32_t forwarder_slots();

// The record of the forwarder of any copy of the framework (of this layout, or of any whose
// records begin as this one's) whose entry destination is; null when destination is no such
// forwarder's entry. Only the start of another layout's record may be read.
forwarder_record* find_forwarder(const std::uint8_t* destination, layouts which = layouts::this_one);

}  // namespace injector
