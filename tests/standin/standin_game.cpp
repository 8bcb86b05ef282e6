/*
 * Builds a small imitation of a game inside the running executable's own image: machine code and
 * data written at the game's addresses, with calls that lead to C++ routines here. The constructor
 * makes the range writable, writes the release marks, call site, routines and the actor's table,
 * then sets the final page protections. The run_ methods execute that code from the test's side,
 * and state, differences and changes_since compare the range before and after a plugin is at work.
 * plugin_library loads and unloads such a plugin and tells whether a patched site leads into it.
 * The counters, hold flags and actors are process-wide, so one stand_in's threads and the next
 * one's see the same values.
 */
#include "standin/standin_game.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "game/game_interface.h"
#include "game/release_probes.h"
#include "injector/toolchain.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace standin {

namespace {

// Counts up for the life of the process; the constructor does not reset it, so a test has to
// compare a reading before with a reading after.
std::atomic<int> setup_runs{0};
// Only its address matters: it is the recognisable pointer that setup_callee returns and that
// setup_callee_result gives tests to compare with.
int setup_result_object = 0;
// Incremented by the game's own death routine, so the stand-in can tell it ran.
volatile std::uint32_t own_death_runs = 0;
// While callee_held is true, a thread that enters setup_callee loops there, and callee_holds is
// the number of threads now in that loop.
std::atomic<bool> callee_held{false};
std::atomic<int> callee_holds{0};
// Runs inside setup_callee on the calling thread, after any hold has ended; null means nothing to
// run.
std::atomic<void (*)()> callee_action{nullptr};

// cdecl: the caller removes the argument, so the emitted routine around this call ends with add
// esp, 4 before its ret. A multiplier of 3 gives 30.
int INJECTOR_CDECL award_points(int multiplier) {
  return multiplier * 10;
}

// Reached through ecx: the emitted routine loads the address of keeper itself, so keeper has to
// stay at a fixed address for the whole process.
struct score_keeper {
  int factor;
};
score_keeper keeper{10};

// thiscall: self comes in ecx and points on the stack, which this routine removes itself. With the
// factor of 10, 7 points give 70.
int INJECTOR_THISCALL keeper_award(score_keeper* self, int points) {
  return points * self->factor;
}

// stdcall: both arguments are removed here, so the emitted caller has only a ret after its call. 4
// points over 3 rounds give 12.
int INJECTOR_STDCALL award_bonus(int points, int rounds) {
  return points * rounds;
}

// The emitted combo_routine adds 5 to this result after the call: a combo of 3 gives 30 here and
// 35 to the routine's caller.
int INJECTOR_CDECL combo_points(int combo) {
  return combo * 10;
}

// table has to stay the first member, and 32 bits wide: the emitted code loads it with mov eax,
// [ecx], as for an object whose first word points to its virtual table.
struct actor {
  std::uint32_t table;
  int factor;
  int health;
};
// table is 0 until a standin_game is constructed, which points both actors at the table in the
// game's range; a virtual call before that would read through a null table.
actor game_actor{0, 10, 100};
actor second_actor{0, 10, 100};
std::atomic<bool> damage_held{false};
std::atomic<int> damage_holds{0};

// The count goes up before the wait and down after it, so a caller that sees threads_in_damage
// rise knows that a thread is inside this routine and stays there until the hold is lifted.
int INJECTOR_THISCALL actor_damage(actor* self, int points) {
  if (damage_held) {
    ++damage_holds;
    while (damage_held)
      SwitchToThread();
    --damage_holds;
  }
  return points * self->factor;
}

// Reads health without changing it, so repeated calls give the same answer: 5 points give 105 each
// time.
int INJECTOR_THISCALL actor_heal(actor* self, int points) {
  return self->health + points;
}

// The run is counted before the hold, so a held thread already shows in setup_callee_runs. The
// action comes after the hold and before the return, while the call site's return address is still
// on the stack.
void* INJECTOR_CDECL setup_callee() {
  ++setup_runs;
  if (callee_held) {
    ++callee_holds;
    while (callee_held)
      SwitchToThread();
    --callee_holds;
  }
  if (void (*const action)() = callee_action.load()) action();
  return &setup_result_object;
}

// Where the call site's pointer cells are: a readable one inside the game's data.
constexpr std::uint32_t readable_cell = 0xA50000;

// An address that is reserved but never committed.
std::uint32_t uncommitted_address() {
  // Reserved once and kept for the process, so each later call gives the same address. The 0x100
  // puts the cell inside the region rather than at its start.
  static void* const reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(reserved)) + 0x100;
}

// A committed page that nothing may read.
std::uint32_t no_access_address() {
  // Unlike the reserved region above, this page is committed, so a check of the region's state
  // alone does not show that reading it faults; its protection does.
  static void* const page = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page)) + 0x100;
}

// Copies bytes because operands in machine code are often unaligned, such as the displacement that
// starts one byte into a call.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  std::memcpy(at, &value, sizeof value);
}

// Has to be a power of two for the mask in page_of. It is also the step at which state samples
// protections, so differences turns an index back into an address with it.
constexpr std::uint32_t page = 0x1000;

// Clears the low 12 bits: 0x401234 gives 0x401000.
std::uint32_t page_of(std::uint32_t address) {
  return address & ~(page - 1);
}

// The game's code pages; everything else of the range is data.
constexpr std::uint32_t code_addresses[] = {
    0x401000,
    standin_game::award_points_routine,
    game::routine_43dc10,
    game::routine_4464c0,
    game::routine_55c180,
    game::routine_56e210,
    game::death_routine,
    game::show_message,
    game::lookup_text,
    game::setup_call_site,
};

// A relative call at site to callee.
void write_call(std::uint8_t* site, const void* callee) {
  // The displacement counts from the end of the 5-byte call and wraps in 32 bits, so a callee
  // below the site works too: from 0x401000 to 0x400F00 it is 0x400F00 - 0x401005 = 0xFFFFFEFB.
  // branch_destination does the reverse.
  site[0] = 0xE8;
  put_u32(site + 1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(callee)) -
                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(site + 5)));
}

// A failure is printed and the caller goes on, so a later write to the page may be what actually
// stops the run.
void protect(std::uint8_t* address, std::uint32_t size, DWORD protection) {
  DWORD previous = 0;
  if (!VirtualProtect(address, size, protection, &previous)) {
    std::fprintf(stderr, "VirtualProtect(%p) failed: %lu\n", static_cast<void*>(address), GetLastError());
  }
}

}  // namespace

standin_game::standin_game(std::int32_t release, call_site_kind kind)
    : base_(reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr))) {
  // Checked before the first write: if the reserved range were anywhere else in the image, the
  // writes below would land on the test program's own code or data.
  if (test_support::reserved_game_range() != at(test_support::game_range_begin)) {
    std::fprintf(stderr, "the image does not hold the game's range after its headers\n");
    std::abort();
  }
  // Everything writable while the stand-in lays it out.
  protect(at(test_support::game_range_begin), test_support::game_range_end - test_support::game_range_begin,
          PAGE_READWRITE);
  for (const auto& probe : game::release_probes)
    std::memset(at(probe.address), 0, 4);
  // Only the first probe for the release is written. A release that no probe names leaves every
  // mark at zero, which gives a game of an unknown release.
  for (const auto& probe : game::release_probes) {
    if (probe.version == release) {
      std::memcpy(at(probe.address), &probe.expected, 4);
      break;
    }
  }

  // Starts from the plain relative call for every kind; the switch below then rewrites as much of
  // it as the kind needs.
  std::uint8_t* const site = at(game::setup_call_site);
  const auto call = original_call();
  std::memcpy(site, call.data(), call.size());
  site[5] = 0xC3;  // ret, so that the stand-in can execute the call
  const auto callee = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&setup_callee));
  // Written whatever the kind, though only the two kinds that go through the readable cell use it.
  put_u32(at(readable_cell), callee);
  // Writes FF, the modrm byte and an absolute cell address: 6 bytes, one more than a relative
  // call, so the ret moves from site[5] to site[6].
  const auto cell_site = [&](std::uint8_t modrm, std::uint32_t cell) {
    site[0] = 0xFF;
    site[1] = modrm;
    put_u32(site + 2, cell);
    site[6] = 0xC3;
  };
  switch (kind) {
    case call_site_kind::relative_call:
      break;
    case call_site_kind::tail_jump:
      // A jump has the same length and displacement as the call, so only the opcode changes. The
      // callee then returns straight to whoever entered the site, and the ret after it is not
      // reached.
      site[0] = 0xE9;
      break;
    case call_site_kind::call_through_cell:
      // 0x15 makes the FF instruction a call through the cell; 0x25, in the next case, makes it a
      // jump.
      cell_site(0x15, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at(readable_cell))));
      break;
    case call_site_kind::jump_through_cell:
      cell_site(0x25, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at(readable_cell))));
      break;
    case call_site_kind::call_through_uncommitted_cell:
      cell_site(0x15, uncommitted_address());
      break;
    case call_site_kind::call_through_no_access_cell:
      cell_site(0x15, no_access_address());
      break;
    // The only kind without a branch: running the site returns null and leaves setup_callee_runs
    // as it was.
    case call_site_kind::no_branch: {
      const std::uint8_t other_code[] = {0x31, 0xC0, 0x90, 0x90, 0x90, 0xC3};  // xor eax, eax; nops; ret
      std::memcpy(site, other_code, sizeof other_code);
      break;
    }
  }

  const auto death = original_death_routine();
  std::memcpy(at(game::death_routine), death.data(), death.size());
  // original_death_routine leaves the ret out, so it is added here, right after its 9 bytes.
  at(game::death_routine)[death.size()] = 0xC3;

  // A game routine around a call with one stack argument, for plugins of other authors:
  // push dword [esp+4]; call award_points; add esp, 4; ret
  std::uint8_t* const points_routine = at(award_points_routine);
  const std::uint8_t push_argument[] = {0xFF, 0x74, 0x24, 0x04};
  std::memcpy(points_routine, push_argument, sizeof push_argument);
  std::uint8_t* const points_call = at(award_points_call);
  // The pieces form one routine only because award_points_call lies directly after the 4-byte
  // push, and the clean-up directly after the 5-byte call. Moving either address means moving the
  // other.
  write_call(points_call, reinterpret_cast<const void*>(&award_points));
  const std::uint8_t drop_argument_and_return[] = {0x83, 0xC4, 0x04, 0xC3};
  std::memcpy(points_call + 5, drop_argument_and_return, sizeof drop_argument_and_return);

  // mov ecx, keeper; push dword [esp+4]; call keeper_award; ret (the callee removed the argument)
  std::uint8_t* const keeper_routine = at(keeper_award_routine);
  keeper_routine[0] = 0xB9;
  put_u32(keeper_routine + 1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&keeper)));
  std::memcpy(keeper_routine + 5, push_argument, sizeof push_argument);
  // keeper_award_call has to be 9 bytes into the routine: 5 for the mov and 4 for the push.
  write_call(at(keeper_award_call), reinterpret_cast<const void*>(&keeper_award));
  at(keeper_award_call)[5] = 0xC3;

  // push dword [esp+8], twice (rounds, then points); call award_bonus; ret
  std::uint8_t* const bonus = at(bonus_routine);
  const std::uint8_t push_second_argument[] = {0xFF, 0x74, 0x24, 0x08};
  // The same instruction pushes both arguments. At first [esp+8] is rounds; that push lowers esp
  // by 4, so the second [esp+8] reads points.
  std::memcpy(bonus, push_second_argument, sizeof push_second_argument);
  std::memcpy(bonus + 4, push_second_argument, sizeof push_second_argument);
  write_call(at(bonus_call), reinterpret_cast<const void*>(&award_bonus));
  at(bonus_call)[5] = 0xC3;

  // mov eax, [esp+4]; lea eax, [eax+eax*4]; add eax, eax; ret: several instructions before the
  // first 5 bytes end, as routines begin
  const std::uint8_t deduct[] = {0x8B, 0x44, 0x24, 0x04, 0x8D, 0x04, 0x80, 0x01, 0xC0, 0xC3};
  // Multiplies by 10: 7 becomes 35 in the lea and 70 in the add. The first two instructions take 4
  // and 3 bytes, so a 5-byte patch ends inside the second, and whoever moves them has to take 7.
  std::memcpy(at(deduct_points_routine), deduct, sizeof deduct);
  // push dword [esp+4]; call deduct_points; add esp, 4; ret
  for (const std::uint32_t caller : {first_deducting_routine, second_deducting_routine}) {
    // Two callers of one routine, so a change to a single call can be told from a change to the
    // routine, which both would show.
    std::memcpy(at(caller), push_argument, sizeof push_argument);
    write_call(at(caller + 4), at(deduct_points_routine));
    std::memcpy(at(caller + 9), drop_argument_and_return, sizeof drop_argument_and_return);
  }

  // push 8; call deduct_points; add esp, 4; ret
  const std::uint8_t push_eight[] = {0x6A, 0x08};
  // The push is 2 bytes, which puts the call at +2 and the clean-up at +7. The result is 80.
  std::memcpy(at(deduct_eight_routine), push_eight, sizeof push_eight);
  write_call(at(deduct_eight_routine + 2), at(deduct_points_routine));
  std::memcpy(at(deduct_eight_routine + 7), drop_argument_and_return, sizeof drop_argument_and_return);

  // push dword [esp+4]; call combo_points; add esp, 4; add eax, 5; ret
  std::memcpy(at(combo_routine), push_argument, sizeof push_argument);
  write_call(at(combo_routine + 4), reinterpret_cast<const void*>(&combo_points));
  const std::uint8_t drop_argument_add_five_and_return[] = {0x83, 0xC4, 0x04, 0x83, 0xC0, 0x05, 0xC3};
  // combo_points_in_eax names the instruction right after the call, where eax holds combo * 10 and
  // the 5 is not yet added. The build stops if the two addresses drift apart.
  static_assert(combo_routine + 9 == combo_points_in_eax);
  std::memcpy(at(combo_points_in_eax), drop_argument_add_five_and_return, sizeof drop_argument_add_five_and_return);
  // push 3; call combo_routine; add esp, 4; ret
  const std::uint8_t push_three[] = {0x6A, 0x03};
  // Goes through combo_routine rather than combo_points, so it yields 3 * 10 + 5 = 35 and shows
  // whatever is changed inside that routine.
  std::memcpy(at(combo_of_three_routine), push_three, sizeof push_three);
  write_call(at(combo_of_three_routine + 2), at(combo_routine));
  std::memcpy(at(combo_of_three_routine + 7), drop_argument_and_return, sizeof drop_argument_and_return);

  // The actor's table, and the routines that call through its slots:
  // mov ecx, actor; mov eax, [ecx]; push dword [esp+4]; call [eax+slot]; ret
  game_actor.table = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at(actor_table)));
  // Both actors share one table, so a changed slot shows in both, while a changed table pointer
  // shows only in the actor that holds it.
  second_actor.table = game_actor.table;
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    // Slot 1 is the damage routine; slots 0, 2 and 3 all hold the heal routine.
    const void* const routine = slot == 1 ? actor_damage_routine() : actor_heal_routine();
    put_u32(at(actor_table + 4 * slot), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(routine)));
  }
  // The second number is a byte offset into the table, not an index: 4 is slot 1 (damage) and 8 is
  // slot 2 (heal).
  for (const auto& [routine, slot] : {std::pair{damage_call_routine, 4u}, std::pair{heal_call_routine, 8u}}) {
    std::uint8_t* const code = at(routine);
    code[0] = 0xB9;
    put_u32(code + 1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&game_actor)));
    const std::uint8_t load_table[] = {0x8B, 0x01};
    std::memcpy(code + 5, load_table, sizeof load_table);
    std::memcpy(code + 7, push_argument, sizeof push_argument);
    // The offset is a signed byte in this form of call, so it has to stay below 128. The ret
    // follows at once because the thiscall routine has removed the pushed argument.
    const std::uint8_t call_slot[] = {0xFF, 0x50, static_cast<std::uint8_t>(slot), 0xC3};
    std::memcpy(code + 11, call_slot, sizeof call_slot);
  }
  std::memcpy(at(damage_of_three_routine), push_three, sizeof push_three);
  write_call(at(damage_of_three_routine + 2), at(damage_call_routine));
  std::memcpy(at(damage_of_three_routine + 7), drop_argument_and_return, sizeof drop_argument_and_return);

  // Has to come after all the writes above, which would fault on these pages from here on.
  // Addresses that share a page just set the same protection again.
  for (std::uint32_t address : code_addresses)
    protect(at(page_of(address)), page, PAGE_EXECUTE_READ);
  // The table's page is read-only, so whoever changes a slot has to lift the protection first;
  // state records whether it was put back.
  protect(at(actor_table), page, PAGE_READONLY);
}

// Enters by the emitted routine and not by actor_damage, so the result reflects any change to the
// call, the table or the actor's table pointer. Unchanged, 7 points give 70.
int standin_game::run_damage_call(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(damage_call_routine))(points);
}

int standin_game::run_heal_call(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(heal_call_routine))(points);
}

int standin_game::run_second_actor_damage(int points) const {
  // The virtual call as compiled code makes it: the object's table, then the slot, at each call.
  using damage_routine = int(INJECTOR_THISCALL*)(actor*, int);
  // The volatile read keeps the compiler from reusing an earlier table pointer or calling
  // actor_damage directly, either of which would miss a change made at run time.
  const auto* const table = reinterpret_cast<const volatile std::uint32_t*>(
      static_cast<std::uintptr_t>(reinterpret_cast<volatile actor&>(second_actor).table));
  return reinterpret_cast<damage_routine>(static_cast<std::uintptr_t>(table[1]))(&second_actor, points);
}

std::uint32_t standin_game::actor_table_pointer() {
  return reinterpret_cast<volatile actor&>(game_actor).table;
}

// Changes the first actor only. The next construction of a standin_game sets the pointer back.
void standin_game::set_actor_table_pointer(std::uint32_t table) {
  reinterpret_cast<volatile actor&>(game_actor).table = table;
}

std::uint32_t standin_game::second_actor_table_pointer() {
  return reinterpret_cast<volatile actor&>(second_actor).table;
}

const void* standin_game::actor_damage_routine() {
  return reinterpret_cast<const void*>(&actor_damage);
}

const void* standin_game::actor_heal_routine() {
  return reinterpret_cast<const void*>(&actor_heal);
}

// Lifting the hold does not wait for the threads: they have left the loop once threads_in_damage
// is back to 0.
void standin_game::hold_damage(bool hold) {
  damage_held = hold;
}

int standin_game::threads_in_damage() {
  return damage_holds;
}

int standin_game::run_award_points_call(int multiplier) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(award_points_routine))(multiplier);
}

int standin_game::run_keeper_award_call(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(keeper_award_routine))(points);
}

int standin_game::run_bonus_call(int points, int rounds) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int, int)>(at(bonus_routine))(points, rounds);
}

int standin_game::run_combo(int combo) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(combo_routine))(combo);
}

int standin_game::run_deduct_points(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(deduct_points_routine))(points);
}

int standin_game::run_first_deducting_routine(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(first_deducting_routine))(points);
}

int standin_game::run_second_deducting_routine(int points) const {
  return reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(second_deducting_routine))(points);
}

// True for the kinds whose site reaches setup_callee. The two with an unreadable cell would fault
// when run, and the one without a branch never gets there.
bool standin_game::callable(call_site_kind kind) {
  return kind == call_site_kind::relative_call || kind == call_site_kind::tail_jump ||
         kind == call_site_kind::call_through_cell || kind == call_site_kind::jump_through_cell;
}

void standin_game::hold_callee(bool hold) {
  callee_held = hold;
}

void standin_game::set_callee_action(void (*action)()) {
  callee_action = action;
}

int standin_game::threads_in_callee() {
  return callee_holds;
}

bool standin_game::at_preferred_base() const {
  return base_ == reinterpret_cast<std::uint8_t*>(0x400000);
}

// The relative form whatever kind the site was built with, lowest displacement byte first. It
// depends on where the image is loaded, so the bytes cannot be written down as constants.
std::vector<std::uint8_t> standin_game::original_call() const {
  const std::uint32_t displacement =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&setup_callee)) -
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at(game::setup_call_site)) + 5);
  return {0xE8, static_cast<std::uint8_t>(displacement), static_cast<std::uint8_t>(displacement >> 8),
          static_cast<std::uint8_t>(displacement >> 16), static_cast<std::uint8_t>(displacement >> 24)};
}

std::vector<std::uint8_t> standin_game::original_death_routine() {
  // mov edi, edi; nop; inc dword [own_death_runs]: the game's own body, whose first 5 bytes the
  // plugin replaces, and which begins with several instructions, as routines often do.
  const auto counter = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&own_death_runs));
  return {0x8B,
          0xFF,
          0x90,
          0xFF,
          0x05,
          static_cast<std::uint8_t>(counter),
          static_cast<std::uint8_t>(counter >> 8),
          static_cast<std::uint8_t>(counter >> 16),
          static_cast<std::uint8_t>(counter >> 24)};
}

std::vector<std::uint8_t> standin_game::bytes(std::uint32_t game_address, std::uint32_t count) const {
  return {at(game_address), at(game_address) + count};
}

std::uint32_t standin_game::protection(std::uint32_t game_address) const {
  // Zeroed first, so a failed query gives 0, which is no valid page protection.
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(at(game_address), &region, sizeof region);
  return region.Protect;
}

standin_game::image_state standin_game::state() const {
  image_state state;
  // Reads every byte of the range, so each page of it has to be readable at this moment.
  state.bytes.assign(at(test_support::game_range_begin), at(test_support::game_range_end));
  for (std::uint32_t address = test_support::game_range_begin; address < test_support::game_range_end;
       address += page) {
    state.page_protections.push_back(protection(address));
  }
  return state;
}

// Both snapshots have to be of equal size, since the older one is indexed by the newer one's
// length. An empty result means that no byte and no page protection differs.
std::string standin_game::differences(const image_state& now, const image_state& before) {
  std::string found;
  int runs = 0;
  // Listing stops after 4 runs of at most 16 bytes each, to keep a failure message readable. Two
  // changed neighbours, for example, make one line.
  for (std::size_t at = 0; at < now.bytes.size() && runs < 4; ++at) {
    if (now.bytes[at] == before.bytes[at]) continue;
    std::size_t end = at;
    while (end < now.bytes.size() && end < at + 16 && now.bytes[end] != before.bytes[end])
      ++end;
    const std::vector<std::uint8_t> was(before.bytes.begin() + at, before.bytes.begin() + end);
    const std::vector<std::uint8_t> is(now.bytes.begin() + at, now.bytes.begin() + end);
    found += "bytes at " + hex(test_support::game_range_begin + at) + ": " + hex_bytes(is) + " instead of " +
             hex_bytes(was) + "\n";
    at = end;
    ++runs;
  }
  // Not limited like the byte runs: each page whose protection differs gets its line.
  for (std::size_t index = 0; index < now.page_protections.size(); ++index) {
    if (now.page_protections[index] != before.page_protections[index])
      found += "page " + hex(test_support::game_range_begin + static_cast<std::uint32_t>(index) * page) + ": " +
               hex(now.page_protections[index]) + " instead of " + hex(before.page_protections[index]) + "\n";
  }
  return found;
}

std::string standin_game::changes_since(const image_state& before) const {
  // Zeroes these two values in the live game before comparing, so what a death left in them does
  // not count as a change; the earlier snapshot should have them at zero as well.
  test_support::host_game::cause_code() = 0;
  test_support::host_game::handled_flag(0) = 0;
  return differences(state(), before);
}

// Enters the site as if it were a function, which works because the constructor put a ret after
// the call.
void* standin_game::run_setup_call() const {
  return reinterpret_cast<void*(INJECTOR_CDECL*)()>(at(game::setup_call_site))();
}

// Says how call_as_game ended, not whether the game's own body ran; own_death_routine_runs tells
// that.
bool standin_game::die() const {
  return test_support::call_as_game(
             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at(game::death_routine))), game_object) == 0;
}

int standin_game::setup_callee_runs() {
  return setup_runs;
}
int standin_game::own_death_routine_runs() {
  return static_cast<int>(own_death_runs);
}
void* standin_game::setup_callee_result() {
  return &setup_result_object;
}

// After a failed load module_ stays null, which unload and contains check, so the object can still
// be used and destroyed.
plugin_library::plugin_library(const char* file) : module_(LoadLibraryA(file)) {
  if (module_ == nullptr) {
    std::fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", file, GetLastError());
    return;
  }
  // A loaded module's handle is the address of its headers, and SizeOfImage is the length of its
  // whole mapping, which contains uses as its upper bound.
  const auto* dos = static_cast<const IMAGE_DOS_HEADER*>(module_);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(static_cast<const std::uint8_t*>(module_) + dos->e_lfanew);
  size_ = nt->OptionalHeader.SizeOfImage;
}

plugin_library::~plugin_library() {
  unload();
}

// Clearing module_ makes a second call, or the destructor after an explicit unload, do nothing.
// FreeLibrary gives up one reference, so the library stays mapped while others are held.
void plugin_library::unload() {
  if (module_ == nullptr) return;
  FreeLibrary(static_cast<HMODULE>(module_));
  module_ = nullptr;
}

bool plugin_library::contains(const void* address) const {
  const auto* at = static_cast<const std::uint8_t*>(address);
  return module_ != nullptr && at >= base() && at < base() + size_;
}

// Follows the site's branch to code outside every module, then looks there for a call whose
// destination lies in the library. After unload the answer is false, since contains then refuses
// every address.
bool plugin_library::reached_from(const std::uint8_t* site) const {
  if (site[0] != 0xE8 && site[0] != 0xE9) return false;
  const std::uint8_t* const forwarder = branch_destination(site);
  if (!outside_every_module(forwarder)) return false;
  // The forwarder's code is a few instructions; one of them calls into the library, through a
  // cell that holds its destination (call [cell]), or through a cell that holds a link of a
  // hook chain whose first word is the destination (mov ecx, [cell]; call [ecx]).
  const auto word_at = [](std::uint32_t address) {
    std::uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), sizeof value);
    return value;
  };
  // Tries every byte offset instead of decoding instructions. The last step looks at bytes up to
  // 166 past the start, so that much has to be readable.
  for (int at = 0; at < 160; ++at) {
    std::uint32_t cell = 0;
    std::memcpy(&cell, forwarder + at + 2, sizeof cell);
    std::uint32_t destination = 0;
    if (forwarder[at] == 0xFF && forwarder[at + 1] == 0x15) {
      destination = word_at(cell);
    } else if (forwarder[at] == 0x8B && forwarder[at + 1] == 0x0D && forwarder[at + 6] == 0xFF &&
               forwarder[at + 7] == 0x11) {
      // Two reads: the cell gives the link and the link's first word gives the destination. If the
      // cell holds 0x600000, the word at 0x600000 is what gets tested.
      destination = word_at(word_at(cell));
    } else {
      continue;
    }
    if (contains(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(destination)))) return true;
  }
  return false;
}

bool outside_every_module(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  // An address that cannot be queried counts as not outside, so reached_from turns it down.
  if (VirtualQuery(address, &region, sizeof region) == 0) return false;
  return region.Type != MEM_IMAGE;
}

// Walks the address space region by region from null, adding up private committed memory; mapped
// files and module images are left out.
std::uint64_t committed_private_bytes() {
  std::uint64_t total = 0;
  const std::uint8_t* at = nullptr;
  MEMORY_BASIC_INFORMATION region{};
  while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const std::uint8_t* next = static_cast<const std::uint8_t*>(region.BaseAddress) + region.RegionSize;
    // Ends the walk if adding the region's size wraps past the top of the address space, which
    // would otherwise start it over.
    if (next <= at) break;
    at = next;
  }
  return total;
}

std::uint32_t open_handles() {
  // GetProcessHandleCount says 0 under Wine: each value a handle can take is asked instead. Wine
  // gives out the lowest free one, so the table has no gaps to speak of below its highest.
  constexpr std::uintptr_t highest_handle = 0x10000;
  std::uint32_t handles = 0;
  // Handle values are multiples of 4, so this asks about 16384 of them; a handle above 0x10000 is
  // not counted.
  for (std::uintptr_t value = 4; value <= highest_handle; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++handles;
  }
  return handles;
}

// Does not look at the opcode: the caller has to know that site holds a 5-byte relative call or
// jump. The sum is taken in 32 bits, so a displacement of 0xFFFFFEFB at 0x401000 leads back to
// 0x400F00.
const std::uint8_t* branch_destination(const std::uint8_t* site) {
  std::uint32_t displacement;
  std::memcpy(&displacement, site + 1, 4);
  return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(site)) + 5 + displacement));
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Two digits a byte with single spaces between: E8 and 5 give "E8 05", and no bytes give an empty
// string.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X", b);
    if (!text.empty()) text += ' ';
    text += two;
  }
  return text;
}

}  // namespace standin
