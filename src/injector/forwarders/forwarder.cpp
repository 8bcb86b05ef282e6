#include "forwarders/forwarder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "forwarders/x86_code.h"
#include "injector/detail/code_access.h"
#include "injector/mid_context.h"
#include "injector/toolchain.h"
#include "patching/instruction_copy.h"
#include "patching/lifted_protections.h"
#include "patching/protection_guard.h"
#include "patching/relative_branch.h"
#include "platform/platform.h"

namespace injector {

namespace {

// Where in a slot a routine-entry forwarder keeps the routine's first instructions, ready from
// the start for when it is retired, and how much room they have.
constexpr std::uint32_t displaced_code_offset = 192;
constexpr std::uint32_t displaced_code_room = 64;
// Where a slot keeps the code a thread runs on its first entry into any forwarder: it registers.
constexpr std::uint32_t registration_code_offset = 256;
// How much of a routine's start is read to copy its first instructions.
constexpr std::uint32_t routine_start_read = 24;

struct slot {
  forwarder_chunk* chunk;
  std::uint32_t index;
};

template <typename Visit>
void each_slot(Visit visit) {
  for (forwarder_chunk* chunk = shared_state(); chunk != nullptr; chunk = chunk->header.next) {
    for (std::uint32_t index = 0; index < records_per_chunk; ++index) {
      if (!visit(slot{chunk, index})) return;
    }
  }
}

template <typename Visit>
void each_record(Visit visit) {
  each_slot([&](slot s) {
    visit(s.chunk->records[s.index]);
    return true;
  });
}

// A free slot of the pool's chunks as they are; null when there is none.
forwarder_record* free_slot() {
  forwarder_record* chosen = nullptr;
  each_slot([&](slot s) {
    forwarder_record& record = s.chunk->records[s.index];
    if (record.kind != 0) return true;
    record.entry = s.chunk->code(s.index);
    chosen = &record;
    return false;
  });
  return chosen;
}

// A free slot; a slot is free only once no thread can be in it or on its way there. When every
// slot is taken, the ones that retired forwarders hold are given back where that can be shown
// (see reclaim_slots), and only then does the pool grow.

forwarder_record* free_record(std::uint32_t owner) {
  if (forwarder_record* const chosen = free_slot()) return chosen;
  if (reclaim_slots(owner)) {
    if (forwarder_record* const chosen = free_slot()) return chosen;
  }
  forwarder_chunk* const chunk = add_forwarder_chunk();
  if (chunk == nullptr) throw std::bad_alloc();
  chunk->records[0].entry = chunk->code(0);
  return &chunk->records[0];
}

// A free slot's record, taken for owner and cleared of what an earlier holder left, its code
// not yet written: the slot counts as free until its kind is set.
forwarder_record& fresh_record(std::uint32_t owner, std::uint8_t* site, const void* target) {
  forwarder_record& record = *free_record(owner);
  record.site = site;
  std::memset(record.replaced, 0, sizeof record.replaced);
  record.target = target;
  record.bypass = nullptr;
  record.context = nullptr;
  record.in_flight.store(0);
  record.owner = owner;
  record.reclaimable = 0;
  record.displaced_length = 0;
  record.displaced_starts = 0;
  return record;
}

// Registers the thread, on its first entry, with the address of its own block: once it is in the
// registry, or has found it full and said so, its word is marked, and it goes on at back. A
// locked instruction puts it there, and only then does it read whether the forwarder is live:
// an unloader that does not find it yet closed the gate before and is seen. No register changes.
void write_registration(x86_code& code, const platform::thread_word& word, thread_registry& registry,
                        const std::uint8_t* back) {
  code.push_eax_ecx_edx();
  code.move_edx_from_segment(word.segment_prefix, word.self_offset);
  code.move_ecx(address_value(&registry.blocks[0]));
  std::uint8_t* const next_entry = code.here();
  code.move_eax_from_ecx_cell();
  code.compare_eax_with_edx();
  std::uint8_t* const found = code.jump_if_zero_short();
  code.test_eax();
  std::uint8_t* const taken = code.jump_if_not_zero_short();
  code.lock_compare_exchange_edx_at_ecx();
  std::uint8_t* const claimed = code.jump_if_zero_short();
  x86_code::resolve(code.jump_short(), next_entry);  // taken meanwhile: look at it again
  x86_code::resolve(taken, code.here());
  code.add_4_to_ecx();
  code.compare_ecx(address_value(&registry.blocks[registry_capacity]));
  x86_code::resolve(code.jump_if_below_short(), next_entry);
  code.lock_or_cell(&registry.overflowed, 1);
  x86_code::resolve(found, code.here());
  x86_code::resolve(claimed, code.here());
  code.segment_or(word.segment_prefix, word.offset, registered_mark);
  code.pop_edx_ecx_eax();
  code.jump(back);
}

// Counts the thread in: in the word of its own block where the pool has one (a plain
// instruction, since nobody else writes it), else in the record (a locked one). A thread whose
// word is not marked registers first: the mark is the word's sign, which the increment sets the
// flag of (a count never reaches it).
void count_in(x86_code& code, forwarder_record& record) {
  if (const platform::thread_word* word = thread_counting_word()) {
    code.segment_increment(word->segment_prefix, word->offset);
    std::uint8_t* const unregistered = code.jump_if_not_sign_near();
    x86_code registration(record.entry + registration_code_offset);
    x86_code::resolve_near(unregistered, registration.here());
    write_registration(registration, *word, *registered_threads(), code.here());
    return;
  }
  code.lock_increment(&record.in_flight);
}

void count_out(x86_code& code, forwarder_record& record) {
  if (const platform::thread_word* word = thread_counting_word())
    return code.segment_decrement(word->segment_prefix, word->offset);
  code.lock_decrement(&record.in_flight);
}

// The system's exception dispatch calls this for the frame a live forwarder puts on the
// thread's chain around its call into the module: when an exception unwinds past the hooked
// call (raised in the callee, caught above the call), the thread is counted out as it would be
// on the way back. It handles nothing. The frame holds the next frame, this handler and the
// forwarder's record.
int INJECTOR_CDECL count_out_on_unwind(const std::uint32_t* exception_record, const std::uint32_t* frame, void*,
                                       void*) {
  constexpr std::uint32_t unwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING, EXCEPTION_EXIT_UNWIND
  constexpr int continue_search = 1;
  if ((exception_record[1] & unwinding) == 0) return continue_search;
  if (const platform::thread_word* word = thread_counting_word()) {
    const std::uintptr_t block = platform::own_thread_block();
    if (block != 0) {
      volatile std::uint32_t& counted = *reinterpret_cast<volatile std::uint32_t*>(block + word->offset);
      counted = counted - 1;  // only this thread writes its word
    }
  } else {
    reinterpret_cast<forwarder_record*>(static_cast<std::uintptr_t>(frame[2]))->in_flight.fetch_sub(1);
  }
  return continue_search;
}

// The frame around the call into the module, on the thread's chain where the system keeps one:
// the next frame, count_out_on_unwind, the record; 12 bytes of stack.
void push_unwind_frame(x86_code& code, const platform::thread_word& chain, const forwarder_record& record) {
  code.push_immediate(address_value(&record));
  code.push_immediate(address_value(reinterpret_cast<const void*>(&count_out_on_unwind)));
  code.push_segment_word(chain.segment_prefix, chain.offset);
  code.store_esp_in_segment(chain.segment_prefix, chain.offset);
}

void pop_unwind_frame(x86_code& code, const platform::thread_word& chain) {
  code.pop_segment_word(chain.segment_prefix, chain.offset);
  code.add_to_esp(8);
}

// Counts in, and only then asks whether the forwarder is still live: a thread that counted
// itself in before the unloader retired it is seen by the unloader's look, and one that counts
// itself in after sees it retired and goes around the module (the look's barrier makes each
// count visible). Live: calls the target with the arguments as they
// came and with the stack aligned as the patched code's callee would find it, counts out,
// returns as the patched code would. Retired: counts out and jumps to the bypass with the stack
// as it came. No register is touched on the way in or out, so ECX and EDX reach the target as
// the caller set them, and EAX, EDX and ST0 come back as the target left them. Around the call,
// a frame on the thread's exception chain counts the thread out should an exception unwind
// past it (see count_out_on_unwind). Given a chain entry, the call goes straight to the chain's
// outermost level with ECX its link (see chain_entry).
void write_live_code(x86_code& code, forwarder_record& record, stack_arguments arguments, chain_entry entry) {
  // Up to this many words are pushed one by one (4 bytes each); more are copied in a loop, so
  // that the live code keeps clear of the displaced instructions at any count.
  constexpr std::uint32_t words_pushed_one_by_one = 16;
  const std::uint32_t argument_bytes = 4 * arguments.words;
  platform::thread_word chain{};
  const bool framed = platform::exception_chain_word(chain);
  const std::uint32_t frame_bytes = framed ? 12 : 0;
  const std::uint32_t padding = (12 - frame_bytes - argument_bytes) & 15;
  const std::uint32_t above_arguments = frame_bytes + padding + argument_bytes;
  count_in(code, record);
  code.compare_cell(&record.state, static_cast<std::uint8_t>(forwarder_state::live));
  std::uint8_t* const retired = code.jump_if_not_equal_near();
  if (framed) push_unwind_frame(code, chain, record);
  if (arguments.words <= words_pushed_one_by_one) {
    if (padding != 0) code.subtract_from_esp(padding);
    for (std::uint32_t word = 0; word < arguments.words; ++word)
      code.push_stack_word(static_cast<std::uint8_t>(above_arguments));
  } else {
    code.subtract_from_esp(padding + argument_bytes);
    code.copy_stack_words(above_arguments + 4, arguments.words);
  }
  if (entry.cell == nullptr) {
    code.call_through(&record.target);
  } else {
    // The chain's outermost level, entered as the target would enter it: one branch fewer.
    if (entry.object_to_edx) code.move_edx_from_ecx();
    code.move_ecx_from_cell(entry.cell);
    code.call_through_ecx();
  }
  const std::uint32_t removed = padding + (arguments.callee_removes ? 0 : argument_bytes);
  if (removed != 0) code.add_to_esp(removed);
  if (framed) pop_unwind_frame(code, chain);
  count_out(code, record);
  code.ret(static_cast<std::uint16_t>(arguments.callee_removes ? argument_bytes : 0));
  x86_code::resolve_near(retired, code.here());
  count_out(code, record);
  code.jump_through(&record.bypass);
}

// The live code of a mid-routine forwarder, entered by a jump inside a routine: the flags and
// the general registers are saved first (the count changes the flags) as the mid_context, ESP
// there as it stood at the jump. Live: the target is called with the context, on a stack aligned
// to 16, with the x87 and SSE state saved (a callback compiled by any compiler may use the SSE
// registers and the x87 stack) and the FPU empty, as a C routine expects, and the direction flag
// clear. Either way the registers and flags come back from the context, ESP from above it, and
// the thread goes on at the copy of the replaced instructions.
void write_mid_live_code(x86_code& code, forwarder_record& record) {
  constexpr std::uint8_t saved_esp_offset = 12;  // pushad's place for ESP
  constexpr std::uint8_t context_bytes = sizeof(mid_context);
  constexpr std::uint32_t fpu_state_bytes = 512;
  platform::thread_word chain{};
  const bool framed = platform::exception_chain_word(chain);
  // The context goes on a word boundary, whatever ESP was (a C++ reference to it and the frame
  // on the exception chain must be aligned): above it, ESP as it came, which the way out pops.
  code.push_flags();
  code.push_eax();
  code.point_eax_into_stack(8);  // ESP as it came
  code.align_esp_down_to_4();
  code.push_eax();
  code.push_eax_cell(-4);  // the flags
  code.move_eax_from_eax_cell(-8);
  code.push_all();
  code.push_stack_word(context_bytes);
  code.pop_to_stack_word(saved_esp_offset);
  code.clear_direction();
  code.move_ebx_from_esp();  // callee-saved: the context's address throughout
  count_in(code, record);
  code.compare_cell(&record.state, static_cast<std::uint8_t>(forwarder_state::live));
  std::uint8_t* const retired = code.jump_if_not_equal_near();
  if (framed) push_unwind_frame(code, chain, record);
  code.align_esp_down_to_16();
  code.subtract_from_esp(fpu_state_bytes);
  code.save_fpu_state_at_esp();
  // The saved tag byte has a bit for each x87 register in use: with none, the FPU is empty
  // already, and fninit (about a quarter of the whole path) is skipped.
  constexpr std::uint8_t saved_tags_offset = 4;
  code.compare_stack_byte_with_zero(saved_tags_offset);
  std::uint8_t* const empty = code.jump_if_zero_short();
  code.init_fpu();
  x86_code::resolve(empty, code.here());
  code.subtract_from_esp(12);
  code.push_ebx();
  code.call_through(&record.target);
  code.add_to_esp(16);
  code.restore_fpu_state_at_esp();
  if (framed) {
    code.point_esp_below_ebx(12);
    pop_unwind_frame(code, chain);
  } else {
    code.move_esp_from_ebx();
  }
  count_out(code, record);
  code.pop_all();
  code.pop_flags();
  code.pop_esp();
  code.jump_through(&record.bypass);
  x86_code::resolve_near(retired, code.here());
  count_out(code, record);
  code.pop_all();
  code.pop_flags();
  code.pop_esp();
  code.jump_through(&record.bypass);
}

// Whether owner's reclaim may give the record's slot back: owner's own, or one that an unloaded
// module left behind.
bool looked_after_by(const forwarder_record& record, std::uint32_t owner) {
  return record.kind != 0 && (record.owner == owner || record.owner == 0);
}

// The record of the taken slot of this module's pool whose code holds address; null elsewhere.
forwarder_record* slot_at(std::uint32_t address) {
  for (forwarder_chunk* chunk = shared_state(); chunk != nullptr; chunk = chunk->header.next) {
    const std::uint32_t into = address - address_value(chunk->code(0));
    if (into >= records_per_chunk * forwarder_code_size) continue;
    forwarder_record& record = chunk->records[into / forwarder_code_size];
    return record.kind != 0 ? &record : nullptr;
  }
  return nullptr;
}

// Where a thread in the slot goes on once it is retired: where the branch (or a table slot's
// pointer) it replaced led, which may be another slot; 0 when that was no branch.
std::uint32_t leads_on_to(const forwarder_record& record) {
  return replaced_destination(static_cast<forwarder_kind>(record.kind), record.site, record.replaced);
}

void clear_marks(std::uint32_t owner) {
  each_record([&](forwarder_record& record) {
    if (looked_after_by(record, owner)) record.shown = 0;
  });
}

struct module_inspection {
  std::uint32_t owner;
  const platform::thread_word* word;
  bool counted_in_records;  // no thread word: some record of owner's counts a thread
  bool reclaim;
  bool inside;
  std::uint32_t released = 0;
  bool shown_somewhere = false;  // some thread shows itself in one of owner's slots, counted in or not
};

// Whether the held thread counts itself inside some forwarder: unknown counts as yes.
bool counted_in(const platform::held_thread& thread, const module_inspection& inspection) {
  if (inspection.word == nullptr) return inspection.counted_in_records;
  if (!thread.block_known) return true;
  if (thread.block == 0) return false;
  return count_in_word(*reinterpret_cast<const volatile std::uint32_t*>(thread.block + inspection.word->offset)) != 0;
}

// Marks owner's slots that the held thread shows itself in (see platform::shows_itself_in);
// whether there is one.
bool mark_slots_shown(const platform::held_thread& thread, std::uint32_t owner) {
  bool shown = false;
  const std::uint32_t most_steps = forwarder_slots();
  // in_it: the word is where the thread runs or returns to; else a register's, an address it
  // may yet call (read from a table's slot, say), which keeps the slot from going but does not
  // put the thread inside.
  const auto mark_word = [&](std::uint32_t word, bool in_it) {
    forwarder_record* record = slot_at(word);
    if (record == nullptr) return;
    // A slot left behind, or another module's, leads into none of owner's code; a table copy is
    // no code at all (a word of its address on the stack is a thread's object's table).
    const bool code = record->kind != 0 && record->kind != static_cast<std::uint32_t>(forwarder_kind::table_copy);
    shown = shown || (in_it && code && record->owner == owner);
    // The slots it leads on to, which the thread may yet reach, stay too; they hold up nothing.
    for (std::uint32_t step = 0; record != nullptr && step < most_steps; ++step) {
      if (looked_after_by(*record, owner)) {
        if (record->shown != 0) return;  // followed already
        record->shown = 1;
      }
      record = slot_at(leads_on_to(*record));
    }
  };
  if (!thread.stack_known) {
    each_record([&](forwarder_record& record) {
      if (looked_after_by(record, owner)) {
        record.shown = 1;
        shown = shown || record.owner == owner;
      }
    });
    return shown;
  }
  const auto mark = [&](std::uint32_t word) { mark_word(word, true); };
  mark(thread.instruction_pointer);
  platform::each_stack_value(thread, mark);
  for (const std::uint32_t value : thread.registers)
    mark_word(value, false);
  return shown;
}

// A routine's first instructions as they stand, its first 5 bytes as replaced: read beyond them
// where the memory allows, else only those. How many bytes were had.
std::uint32_t read_routine_start(std::uint8_t* site, const std::uint8_t* replaced,
                                 std::uint8_t (&routine_start)[routine_start_read]) {
  std::memcpy(routine_start, replaced, 5);
  if (!lifted_protections::covers(site, routine_start_read) && !platform::is_committed(site, routine_start_read)) {
    return 5;
  }
  copy_from_code(site, routine_start, routine_start_read, true);
  std::memcpy(routine_start, replaced, 5);
  return routine_start_read;
}

// Whether site lies inside the 5 bytes of a branch that some copy of the framework wrote to its
// forwarder: what stood there is gone, and a jump over it would cut that branch in two.
bool under_a_forwarded_branch(std::uint8_t* site) {
  for (std::uint32_t back = 1; back < relative_branch::size; ++back) {
    std::uint8_t* const start = site - back;
    std::uint8_t bytes[relative_branch::size];
    if (!copy_from_code(start, bytes, sizeof bytes, true)) continue;
    const std::optional<relative_branch> branch = relative_branch::decode(bytes, address_value(start));
    if (!branch) continue;
    const forwarder_record* const forwarder =
        find_forwarder(address_from_value(branch->target), layouts::any_with_this_record_start);
    if (forwarder != nullptr && forwarder->site == start) return true;
  }
  return false;
}

}  // namespace

std::uint32_t replaced_destination(forwarder_kind kind, const std::uint8_t* site, const std::uint8_t* replaced) {
  if (kind == forwarder_kind::table_slot) {
    std::uint32_t pointer;
    std::memcpy(&pointer, replaced, sizeof pointer);
    return pointer;
  }
  const std::optional<relative_branch> branch = relative_branch::decode(replaced, address_value(site));
  return branch ? branch->target : 0;
}

bool routine_start_can_move(std::uint8_t* site) {
  std::uint8_t replaced[5];
  if (!copy_from_code(site, replaced, 5, true)) return false;
  if (under_a_forwarded_branch(site)) return false;
  std::uint8_t routine_start[routine_start_read] = {};
  const std::uint32_t size = read_routine_start(site, replaced, routine_start);
  std::uint8_t copy[displaced_code_room];
  return copy_instructions(site, routine_start, size, 5, copy, displaced_code_room) != 0;
}

forwarder_record* take_forwarder(forwarder_kind kind, std::uint8_t* site, const std::uint8_t* replaced,
                                 const void* target, stack_arguments arguments, std::uint8_t* bypass,
                                 std::uint32_t owner, chain_entry entry) {
  std::uint8_t routine_start[routine_start_read] = {};
  const std::uint32_t routine_start_size =
      displaces_instructions(kind) ? read_routine_start(site, replaced, routine_start) : 0;
  forwarder_record& record = fresh_record(owner, site, target);
  std::memcpy(record.replaced, replaced, patched_bytes(kind));
  record.bypass = displaces_instructions(kind) ? record.entry + displaced_code_offset : bypass;
  {
    const protection_guard lifted(record.entry, forwarder_code_size);
    if (!lifted.permits_write()) return nullptr;           // the slot stays free: nothing was written
    std::memset(record.entry, 0xCC, forwarder_code_size);  // int3 wherever nothing is meant to run
    x86_code live(record.entry);
    if (kind == forwarder_kind::mid_routine) {
      write_mid_live_code(live, record);
    } else {
      write_live_code(live, record, arguments, entry);
    }
    if (displaces_instructions(kind)) {
      instruction_starts starts;
      const std::uint32_t copied =
          copy_instructions(site, routine_start, routine_start_size, 5, record.entry + displaced_code_offset,
                            displaced_code_room, &starts);
      if (copied == 0) return nullptr;  // a routine whose start cannot run elsewhere is not patched
      record.displaced_length = static_cast<std::uint8_t>(copied);
      record.displaced_starts = starts.count;
      std::memcpy(record.displaced_original, starts.original, sizeof starts.original);
      std::memcpy(record.displaced_copy, starts.copy, sizeof starts.copy);
    }
  }
  platform::flush_instruction_cache(record.entry, forwarder_code_size);
  record.state.store(static_cast<std::uint32_t>(forwarder_state::live));
  record.kind = static_cast<std::uint32_t>(kind);
  return &record;
}

forwarder_record* take_table_copy(const std::uint32_t* words, std::uint32_t count, std::uint32_t owner) {
  forwarder_record& record = fresh_record(owner, nullptr, nullptr);
  {
    const protection_guard lifted(record.entry, forwarder_code_size);
    if (!lifted.permits_write()) return nullptr;  // the slot stays free: nothing was written
    std::memset(record.entry, 0, forwarder_code_size);
    std::memcpy(record.entry, words, 4 * count);
  }
  record.state.store(static_cast<std::uint32_t>(forwarder_state::live));
  record.kind = static_cast<std::uint32_t>(forwarder_kind::table_copy);
  return &record;
}

bool write_table_copy(forwarder_record& copy, std::uint32_t first, const std::uint32_t* words, std::uint32_t count) {
  const protection_guard lifted(copy.entry + 4 * first, 4 * count);
  if (!lifted.permits_write()) return false;
  std::memcpy(copy.entry + 4 * first, words, 4 * count);
  return true;
}

forwarder_record* table_copy_at(const std::uint8_t* table, std::uint32_t owner) {
  forwarder_record* const record = slot_at(address_value(table));
  const bool ours = record != nullptr && record->kind == static_cast<std::uint32_t>(forwarder_kind::table_copy) &&
                    record->owner == owner && record->entry + 4 == table &&
                    record->state.load() == static_cast<std::uint32_t>(forwarder_state::live);
  return ours ? record : nullptr;
}

const void* forwarder_context(const void* return_address) {
  const forwarder_record* const record = slot_at(address_value(return_address));
  return record != nullptr ? record->context : nullptr;
}

void retire_forwarder(forwarder_record& record, bool reclaimable) {
  record.reclaimable = reclaimable ? 1 : 0;
  // A full barrier (xchg): the unloader's later reads of the counts come after it.
  record.state.exchange(static_cast<std::uint32_t>(forwarder_state::retired));
}

void adopt_forwarder(forwarder_record& record, std::uint32_t owner) {
  record.owner = owner;
  record.reclaimable = 1;
}

void abandon_forwarders(std::uint32_t owner) {
  each_record([&](forwarder_record& record) {
    if (record.kind != 0 && record.owner == owner) record.owner = 0;
  });
}

void release_forwarder(forwarder_record& record) {
  record.state.store(static_cast<std::uint32_t>(forwarder_state::free));
  record.owner = 0;
  record.kind = 0;
}

bool has_inner_instructions(const forwarder_record& record) {
  return record.displaced_starts != 0;
}

std::uint32_t moved_into_copy(const forwarder_record& record, std::uint32_t instruction_pointer) {
  const std::uint32_t into = instruction_pointer - address_value(record.site);
  for (std::uint32_t at = 0; at < record.displaced_starts; ++at) {
    if (into == record.displaced_original[at]) {
      return address_value(record.entry + displaced_code_offset + record.displaced_copy[at]);
    }
  }
  return instruction_pointer;
}

std::int32_t threads_in_forwarders_of(std::uint32_t owner) {
  std::int32_t inside = 0;
  each_record([&](forwarder_record& record) {
    if (record.kind != 0 && record.owner == owner) inside += record.in_flight.load();
  });
  return inside;
}

bool calling_thread_counted_in(std::uint32_t owner) {
  const platform::thread_word* const word = thread_counting_word();
  if (word == nullptr) return threads_in_forwarders_of(owner) != 0;
  const std::uintptr_t block = platform::own_thread_block();
  if (block == 0) return true;  // its own block could not be found: it may be counted in
  return count_in_word(*reinterpret_cast<const volatile std::uint32_t*>(block + word->offset)) != 0;
}

namespace {

// Marks the slots the held thread shows itself in; it is inside when it is counted in as well.
void inspect_held_thread(platform::held_thread& thread, void* context) {
  auto& s = *static_cast<module_inspection*>(context);
  const bool shown = mark_slots_shown(thread, s.owner);
  s.shown_somewhere = s.shown_somewhere || shown;
  if (shown && counted_in(thread, s)) s.inside = true;
}

// A reclaim made on a thread counted in (a hook that ended its own hooker and then took a slot)
// may be made from inside a retired forwarder: the slots the thread itself shows stay too.
void mark_slots_the_caller_shows(module_inspection& s) {
  if (!calling_thread_counted_in(s.owner)) return;
  const platform::held_thread own = platform::own_thread_view();
  s.shown_somewhere = mark_slots_shown(own, s.owner) || s.shown_somewhere;
}

// Whether the slot goes back in this reclaim, as the thread marks stand.
bool given_back_now(const forwarder_record& record, const module_inspection& s) {
  if (!looked_after_by(record, s.owner) || record.reclaimable == 0 || record.shown != 0) return false;
  return record.state.load() == static_cast<std::uint32_t>(forwarder_state::retired) && record.in_flight.load() == 0;
}

// A table copy that stays leads its object's calls wherever its slots point: to the forwarder of
// a class's slot hook, say, copied with the table while it stood. Those slots stay with it.
void mark_slots_copies_lead_to(const module_inspection& s) {
  each_record([&](forwarder_record& record) {
    if (record.kind != static_cast<std::uint32_t>(forwarder_kind::table_copy) || given_back_now(record, s)) return;
    platform::held_thread copy{0, record.entry, forwarder_code_size, true, 0, true};
    mark_slots_shown(copy, s.owner);
  });
}

// With every other thread held and seen: gives back every retired, reclaimable slot that none
// shows itself in, nor a table copy that stays leads to.
void give_back_unshown(module_inspection& s) {
  mark_slots_copies_lead_to(s);
  each_record([&](forwarder_record& record) {
    if (!given_back_now(record, s)) return;
    // A routine entry's copy of its first instructions is an entry hook's inner call: a thread
    // in the module, in a chain of an earlier attach, may call it without ever having come
    // through its slot. The module's own such slots wait until no thread shows itself in any of
    // its slots (a module that went has no chain left to call them).
    const bool inner_call_of_the_module =
        record.owner == s.owner && record.kind == static_cast<std::uint32_t>(forwarder_kind::routine_entry);
    if (inner_call_of_the_module && s.shown_somewhere) return;
    release_forwarder(record);
    ++s.released;
  });
}

// Holds every other thread: whether one, counted in, shows itself in one of owner's slots; with
// reclaim, gives back in the same hold every retired, reclaimable slot that none shows itself in,
// and counts them in released.
threads_seen inspect_every_thread(std::uint32_t owner, bool reclaim, std::uint32_t* released = nullptr) {
  module_inspection inspection{owner, thread_counting_word(), false, reclaim, false};
  if (inspection.word == nullptr) inspection.counted_in_records = threads_in_forwarders_of(owner) != 0;
  clear_marks(owner);
  if (reclaim) mark_slots_the_caller_shows(inspection);
  const bool held = platform::with_other_threads_held(
      [](void* context) {
        auto& s = *static_cast<module_inspection*>(context);
        if (s.reclaim) give_back_unshown(s);
      },
      inspect_held_thread, &inspection);
  clear_marks(owner);
  if (released != nullptr) *released = inspection.released;
  if (!held) {
    // Counts in the records are exact still; a thread word's are not seen.
    if (inspection.word == nullptr && !inspection.counted_in_records) return threads_seen::none_inside;
    return threads_seen::not_held;
  }
  return inspection.inside ? threads_seen::inside : threads_seen::none_inside;
}

// The other threads whose words count them in, as the registry shows them once their stores are
// visible; false where that cannot show every count (no barrier, a registry that overflowed, a
// block that could not be read, no memory for the list).
bool counted_in_threads(thread_registry& registry, const platform::thread_word& word,
                        std::vector<std::uint32_t>& thread_ids) {
  if (!platform::make_other_threads_stores_visible(registry.barrier_page)) return false;
  if (registry.overflowed.load() != 0) return false;
  const std::uintptr_t own_block = platform::own_thread_block();
  try {
    for (const auto& entry : registry.blocks) {
      const std::uintptr_t block = entry.load();
      if (block == 0) break;  // taken in order: none after
      std::uint32_t counted = 0;
      std::uint32_t thread_id = 0;
      if (block == own_block) continue;
      const platform::block_read read = platform::read_thread_block(block, word.offset, counted, thread_id);
      if (read == platform::block_read::unreadable) return false;
      if (read == platform::block_read::read && count_in_word(counted) != 0) thread_ids.push_back(thread_id);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool other_threads_inside(std::uint32_t owner) {
  return look_for_other_threads(owner) != threads_seen::none_inside;
}

threads_seen look_for_other_threads(std::uint32_t owner) {
  const platform::thread_word* const word = thread_counting_word();
  if (word == nullptr) {
    if (threads_in_forwarders_of(owner) == 0) return threads_seen::none_inside;  // the records' counts are exact
    return inspect_every_thread(owner, false);
  }
  std::vector<std::uint32_t> thread_ids;
  if (!counted_in_threads(*registered_threads(), *word, thread_ids)) return inspect_every_thread(owner, false);
  if (thread_ids.empty()) return threads_seen::none_inside;
  // Only a thread counted in may be inside: it is, where it shows itself in one of owner's slots.
  // A count that shows itself nowhere was left up by a thread that will not come back.
  module_inspection inspection{owner, word, false, false, false};
  clear_marks(owner);
  const bool held = platform::with_threads_held(thread_ids.data(), static_cast<std::uint32_t>(thread_ids.size()),
                                                inspect_held_thread, &inspection);
  clear_marks(owner);
  if (!held) return threads_seen::not_held;
  return inspection.inside ? threads_seen::inside : threads_seen::none_inside;
}

bool calling_thread_shows_context(const void* context) {
  const platform::held_thread own = platform::own_thread_view();
  if (!own.stack_known) return true;
  bool shown = false;
  platform::each_stack_value(own, [&](std::uint32_t value) {
    const forwarder_record* const record = slot_at(value);
    shown = shown || (record != nullptr && record->context == context);
  });
  return shown;
}

namespace {

bool names_context(std::uint32_t value, const void* context) {
  const forwarder_record* const record = slot_at(value);
  return record != nullptr && record->context == context;
}

// A thread that shows a forwarder naming a context may be in its call: between the forwarder's
// check that it is live and its call, in the routine it calls, or anywhere below.
bool thread_shows_context(const platform::held_thread& thread, const void* context) {
  if (names_context(thread.instruction_pointer, context)) return true;
  for (const std::uint32_t value : thread.registers) {
    if (names_context(value, context)) return true;
  }
  if (!thread.stack_known) return true;
  bool shown = false;
  platform::each_stack_value(thread, [&](std::uint32_t value) { shown = shown || names_context(value, context); });
  return shown;
}

struct context_look {
  const void* const* contexts;
  std::size_t count;
  bool* shown;
};

void look_for_contexts(platform::held_thread& thread, void* look) {
  const auto& l = *static_cast<const context_look*>(look);
  for (std::size_t at = 0; at < l.count; ++at)
    l.shown[at] = l.shown[at] || thread_shows_context(thread, l.contexts[at]);
}

}  // namespace

void mark_contexts_other_threads_show(const void* const* contexts, std::size_t count, bool* shown) {
  const auto all_shown = [&] { std::fill(shown, shown + count, true); };
  const platform::thread_word* const word = thread_counting_word();
  std::vector<std::uint32_t> thread_ids;
  if (word == nullptr || !counted_in_threads(*registered_threads(), *word, thread_ids)) return all_shown();
  if (thread_ids.empty()) return;
  context_look look{contexts, count, shown};
  if (!platform::with_threads_held(thread_ids.data(), static_cast<std::uint32_t>(thread_ids.size()), look_for_contexts,
                                   &look)) {
    all_shown();
  }
}

bool other_threads_counted_in() {
  const platform::thread_word* const word = thread_counting_word();
  if (word == nullptr) {
    bool counted = false;
    each_record(
        [&](forwarder_record& record) { counted = counted || (record.kind != 0 && record.in_flight.load() != 0); });
    return counted;
  }
  std::vector<std::uint32_t> thread_ids;
  if (!counted_in_threads(*registered_threads(), *word, thread_ids)) return true;
  // A thread that has ended counts for nothing, whatever its block still reads.
  for (const std::uint32_t thread_id : thread_ids) {
    if (platform::thread_is_running(thread_id)) return true;
  }
  return false;
}

bool reclaim_slots(std::uint32_t owner) {
  std::uint32_t released = 0;
  inspect_every_thread(owner, true, &released);
  return released != 0;
}

struct held_reclaim::state {
  module_inspection inspection;
};

held_reclaim::held_reclaim(std::uint32_t owner)
    : state_(std::make_unique<state>(state{module_inspection{owner, thread_counting_word(), false, true, false}})) {
  clear_marks(owner);
  mark_slots_the_caller_shows(state_->inspection);
}

held_reclaim::~held_reclaim() {
  clear_marks(state_->inspection.owner);
}

void held_reclaim::see(platform::held_thread& thread) {
  inspect_held_thread(thread, &state_->inspection);
}

std::uint32_t held_reclaim::give_back() {
  give_back_unshown(state_->inspection);
  return state_->inspection.released;
}

void register_thread_block(std::uintptr_t block) {
  thread_registry* const registry = registered_threads();
  if (registry == nullptr) return;
  for (auto& entry : registry->blocks) {
    std::uintptr_t found = 0;
    if (entry.compare_exchange_strong(found, block) || found == block) return;
  }
  registry->overflowed.store(1);
}

std::vector<std::pair<std::uint8_t*, std::uint32_t>> pool_code_ranges() {
  std::vector<std::pair<std::uint8_t*, std::uint32_t>> ranges;
  for (forwarder_chunk* chunk = shared_state(); chunk != nullptr; chunk = chunk->header.next)
    ranges.emplace_back(chunk->code(0), records_per_chunk * forwarder_code_size);
  return ranges;
}

std::uint32_t forwarder_slots() {
  std::uint32_t slots = 0;
  for (forwarder_chunk* chunk = shared_state(); chunk != nullptr; chunk = chunk->header.next)
    slots += records_per_chunk;
  return slots;
}

forwarder_record* find_forwarder(const std::uint8_t* destination, layouts which) {
  // Most often in this module's own pool; else in a pool that the published address no longer
  // leads to (the value was overwritten between two loads), or one of an older layout, found by
  // where its memory starts and recognised by its header and by the record of the slot.
  forwarder_chunk* const chunk = chunk_holding(destination, which);
  if (chunk == nullptr) return nullptr;
  const std::uint32_t code_size = slot_code_size(chunk->header.layout_version);
  const std::uint32_t into = address_value(destination) - address_value(chunk->code(0));
  if (into >= records_per_chunk * code_size || into % code_size != 0) return nullptr;
  forwarder_record& record = chunk->records[into / code_size];
  return record.kind != 0 && record.entry == destination ? &record : nullptr;
}

}  // namespace injector
