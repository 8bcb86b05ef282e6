// Every way the game's call can go, side by side in one process, each armed on a call site of
// its own for the whole run: a direct call, the unpatched E8 call, a minimal hand-written
// call-site detour and one that calls and returns, this framework's forwarder alone and with 1
// to 64 hooks, an event with one callback, a routine-entry hook against a hand-written entry
// detour, a mid-routine hook with an empty callback against a hand-written one (and one that keeps the
// x87 and SSE state as the framework does), a virtual-table
// slot hook against a hand-written replacement in the slot; under Wine also the real DLL's armed
// game call against the same callee through the unpatched call, and load and unload against an
// empty DLL of the same compiler. Prints the figures' table (see scripts/bench).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "events/call_site_event.h"
#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/scoped_call.h"
#include "injector/toolchain.h"
#include "side_by_side_rounds.h"
#include "support/game_memory.h"

#if defined(_WIN32)
#include <windows.h>

#include "game/game_interface.h"
#include "standin/import_redirect.h"
#include "standin/standin_game.h"
#include "support/host_game.h"
#include "support/idle_threads.h"
#else
#include "injector/platform/fake_platform.h"
#endif

namespace {

using routine = void*(INJECTOR_CDECL*)();

// A page of the game's range for the call sites and the callee measured here.
constexpr std::uint32_t code_page = 0xA60000;
constexpr std::uint32_t callee_address = code_page + 0x800;  // mov eax, &result_object; ret
constexpr std::uint32_t site(int index) {
  return code_page + 16 * static_cast<std::uint32_t>(index);  // call <destination>; ret
}

// Two routines called directly, for entry hooks: mov eax, &result_object; ret. The framework's
// entry hook on the first; on the second a hand-written entry detour, whose copy of the
// replaced instruction stands at the third address.
constexpr std::uint32_t hooked_routine = code_page + 0x900;
constexpr std::uint32_t detoured_routine = code_page + 0x940;
constexpr std::uint32_t detoured_routine_copy = code_page + 0x980;

// Two more routines, for mid-routine hooks (mov eax, &result_object; ret): the framework's hook
// on the first instruction of the first, with an empty callback; the second jumps to a
// hand-written one, which saves the registers and flags, calls the same empty callback,
// restores them, runs the replaced instruction and jumps back.
constexpr std::uint32_t mid_hooked_routine = code_page + 0x9A0;
constexpr std::uint32_t mid_detoured_routine = code_page + 0x9B0;
constexpr std::uint32_t mid_detour_stub = code_page + 0x9C0;
// A third, whose hand-written stub keeps the x87 and SSE state around the call too, as the
// framework's does (fxsave, fxrstor), on a stack aligned to 16.
constexpr std::uint32_t mid_fpu_detoured_routine = code_page + 0x820;
constexpr std::uint32_t mid_fpu_detour_stub = code_page + 0x840;
static_assert(mid_fpu_detour_stub + 0x40 <= hooked_routine);

// A plugin's many hooks, one a call site: sites 16 to 115, below the callee.
constexpr int first_of_many = 16;
constexpr int many_hooks = 100;
static_assert(site(first_of_many + many_hooks) <= callee_address);

// Routines whose first 5 bytes hold three instructions, as compiled code opens (push ebp;
// mov ebp, esp; mov eax, &result_object; pop ebp; ret): writing an entry hook's jump on one holds
// the other threads. Attached one by one, or as one batch.
constexpr int batched_hooks = 40;
constexpr std::uint32_t batched_routine(int index) {
  return code_page + 0xA00 + 16 * static_cast<std::uint32_t>(index);
}
static_assert(batched_routine(batched_hooks) <= code_page + 0x1000);

// A class's virtual table of two slots, both to the callee (as a member call without stack
// arguments): the framework's hook on the first, a hand-written replacement in the second.
constexpr std::uint32_t slot_table = code_page + 0xF00;
constexpr std::uint32_t hooked_slot = slot_table;
constexpr std::uint32_t replaced_slot = slot_table + 4;
static_assert(batched_routine(batched_hooks) <= slot_table);

int result_object = 0;
routine volatile original = nullptr;

// The hand-written detour: the call site's E8 leads here, and it calls the original (both
// compilers make it one jump to the original: the limit).
INJECTOR_NOINLINE void* INJECTOR_CDECL detour_function() {
  return original();
}

// A detour as a peer library's user writes one: it calls the original, counts the call and
// returns (the count, after the call, keeps it from being a tail jump).
long detour_calls = 0;
INJECTOR_NOINLINE void* INJECTOR_CDECL call_and_return_detour() {
  void* const result = original();
  ++detour_calls;
  return result;
}

// The hand-written entry detour: the routine's entry jumps here, and it calls the copy of the
// instruction the jump replaced, which goes on to the rest of the routine; counts after, as
// the call-and-return detour does.
routine volatile detoured_original = nullptr;
long entry_detour_calls = 0;
INJECTOR_NOINLINE void* INJECTOR_CDECL entry_detour() {
  void* const result = detoured_original();
  ++entry_detour_calls;
  return result;
}

// The class's object, and the hand-written replacement: it calls what the slot held, then
// counts, as the entry detour does.
struct table_object {
  std::uint32_t table;
};
table_object slot_object{0};
using slot_routine = void*(INJECTOR_THISCALL*)(table_object*);
slot_routine volatile slot_original = nullptr;
long slot_replacement_calls = 0;
INJECTOR_NOINLINE void* INJECTOR_THISCALL slot_replacement(table_object* self) {
  void* const result = slot_original(self);
  ++slot_replacement_calls;
  return result;
}

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// The mid-routine callback both mid-routine paths call: it only counts.
volatile long mid_callbacks = 0;
INJECTOR_NOINLINE void INJECTOR_CDECL empty_mid_callback(injector::mid_context*) {
  mid_callbacks = mid_callbacks + 1;
}

void put_jump(std::uint32_t at, std::uint32_t to) {
  std::uint8_t* const bytes = test_support::game_pointer(at);
  bytes[0] = 0xE9;
  const std::uint32_t displacement = to - (at + 5);
  std::memcpy(bytes + 1, &displacement, 4);
}

void put_call(std::uint32_t at, std::uint32_t to) {
  std::uint8_t* const bytes = test_support::game_pointer(at);
  bytes[0] = 0xE8;
  const std::uint32_t displacement = to - (at + 5);
  std::memcpy(bytes + 1, &displacement, 4);
  bytes[5] = 0xC3;
}

void lay_out_code() {
  test_support::claim_game_range();
  std::uint8_t* const page = test_support::game_pointer(code_page);
#if defined(_WIN32)
  DWORD previous = 0;
  VirtualProtect(page, 0x1000, PAGE_EXECUTE_READWRITE, &previous);
#else
  fake_platform::map(page, 0x1000, 0x40);  // PAGE_EXECUTE_READWRITE, as the range is mapped
#endif
  std::memset(page, 0xCC, 0x1000);
  std::uint8_t* const callee = test_support::game_pointer(callee_address);
  callee[0] = 0xB8;  // mov eax, imm32
  const std::uint32_t result = word(&result_object);
  std::memcpy(callee + 1, &result, 4);
  callee[5] = 0xC3;
  original = reinterpret_cast<routine>(callee);
  for (int index = 0; index < first_of_many + many_hooks; ++index)
    put_call(site(index), callee_address);
  put_call(site(1), word(reinterpret_cast<const void*>(&detour_function)));
  put_call(site(10), word(reinterpret_cast<const void*>(&call_and_return_detour)));
  for (const std::uint32_t at : {hooked_routine, detoured_routine, detoured_routine_copy}) {
    std::memcpy(test_support::game_pointer(at), callee, 5);  // mov eax, &result_object
    test_support::game_pointer(at)[5] = 0xC3;
  }
  for (int index = 0; index < batched_hooks; ++index) {
    std::uint8_t* const opening = test_support::game_pointer(batched_routine(index));
    const std::uint8_t frame[] = {0x55, 0x8B, 0xEC, 0xB8};
    std::memcpy(opening, frame, sizeof frame);
    std::memcpy(opening + 4, &result, 4);
    opening[8] = 0x5D;
    opening[9] = 0xC3;
  }
  slot_original = reinterpret_cast<slot_routine>(callee);
  const std::uint32_t callee_word = word(callee);
  std::memcpy(test_support::game_pointer(hooked_slot), &callee_word, 4);
  const std::uint32_t replacement = word(reinterpret_cast<const void*>(&slot_replacement));
  std::memcpy(test_support::game_pointer(replaced_slot), &replacement, 4);
  slot_object.table = word(test_support::game_pointer(slot_table));
  put_jump(detoured_routine_copy + 5, detoured_routine + 5);
  put_jump(detoured_routine, word(reinterpret_cast<const void*>(&entry_detour)));
  detoured_original = reinterpret_cast<routine>(test_support::game_pointer(detoured_routine_copy));

  for (const std::uint32_t at : {mid_hooked_routine, mid_detoured_routine, mid_fpu_detoured_routine}) {
    std::memcpy(test_support::game_pointer(at), callee, 5);  // mov eax, &result_object
    test_support::game_pointer(at)[5] = 0xC3;
  }
  // pushfd; pushad; push esp; call empty_mid_callback; add esp, 4; popad; popfd;
  // mov eax, &result_object; jmp back
  std::uint8_t* const stub = test_support::game_pointer(mid_detour_stub);
  const std::uint8_t save[] = {0x9C, 0x60, 0x54};
  std::memcpy(stub, save, sizeof save);
  put_call(mid_detour_stub + 3, word(reinterpret_cast<const void*>(&empty_mid_callback)));
  const std::uint8_t restore[] = {0x83, 0xC4, 0x04, 0x61, 0x9D};
  std::memcpy(stub + 8, restore, sizeof restore);
  std::memcpy(stub + 13, callee, 5);
  put_jump(mid_detour_stub + 18, mid_detoured_routine + 5);
  put_jump(mid_detoured_routine, mid_detour_stub);
  // pushfd; pushad; mov ebx, esp; and esp, -16; sub esp, 512; fxsave [esp]; sub esp, 12;
  // push ebx; call empty_mid_callback; add esp, 16; fxrstor [esp]; mov esp, ebx; popad; popfd;
  // mov eax, &result_object; jmp back
  std::uint8_t* const fpu_stub = test_support::game_pointer(mid_fpu_detour_stub);
  const std::uint8_t fpu_save[] = {0x9C, 0x60, 0x89, 0xE3, 0x83, 0xE4, 0xF0, 0x81, 0xEC, 0x00, 0x02,
                                   0x00, 0x00, 0x0F, 0xAE, 0x04, 0x24, 0x83, 0xEC, 0x0C, 0x53};
  std::memcpy(fpu_stub, fpu_save, sizeof fpu_save);
  put_call(mid_fpu_detour_stub + sizeof fpu_save, word(reinterpret_cast<const void*>(&empty_mid_callback)));
  const std::uint8_t fpu_restore[] = {0x83, 0xC4, 0x10, 0x0F, 0xAE, 0x0C, 0x24, 0x89, 0xDC, 0x61, 0x9D};
  std::memcpy(fpu_stub + sizeof fpu_save + 5, fpu_restore, sizeof fpu_restore);
  std::memcpy(fpu_stub + sizeof fpu_save + 5 + sizeof fpu_restore, callee, 5);
  put_jump(mid_fpu_detour_stub + sizeof fpu_save + 5 + sizeof fpu_restore + 5, mid_fpu_detoured_routine + 5);
  put_jump(mid_fpu_detoured_routine, mid_fpu_detour_stub);
}

// The page as game code stands: executable, not writable.
void seal_code() {
#if defined(_WIN32)
  DWORD previous = 0;
  std::uint8_t* const page = test_support::game_pointer(code_page);
  VirtualProtect(page, 0x1000, PAGE_EXECUTE_READ, &previous);
  FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
#endif
}

constexpr long calls_per_round = 200000;

// Nanoseconds per call of call, checking each result.
double time_calls(routine call, void* expected) {
  const routine volatile through = call;
  const double start = bench::seconds_now();
  for (long index = 0; index < calls_per_round; ++index) {
    if (through() != expected) {
      std::fprintf(stderr, "a call returned the wrong result\n");
      std::exit(1);
    }
  }
  return (bench::seconds_now() - start) * 1e9 / calls_per_round;
}

// The same for the game's virtual call through the slot at index of the object's table, read
// at each call as compiled code reads it.
double time_virtual_calls(std::uint32_t index, void* expected) {
  table_object* volatile object = &slot_object;
  const double start = bench::seconds_now();
  for (long call = 0; call < calls_per_round; ++call) {
    table_object* const self = object;
    const std::uint32_t pointer =
        reinterpret_cast<const volatile std::uint32_t*>(static_cast<std::uintptr_t>(self->table))[index];
    if (reinterpret_cast<slot_routine>(static_cast<std::uintptr_t>(pointer))(self) != expected) {
      std::fprintf(stderr, "a virtual call returned the wrong result\n");
      std::exit(1);
    }
  }
  return (bench::seconds_now() - start) * 1e9 / calls_per_round;
}

routine site_routine(std::uint32_t address) {
  return reinterpret_cast<routine>(test_support::game_pointer(address));
}

template <std::uint32_t Site>
using hooker_at = injector::function_hooker<injector::scoped_call, Site, void*()>;

// Count hook functions that each call their inner call, on the site.
template <std::uint32_t Site>
std::vector<std::unique_ptr<hooker_at<Site>>> hooks_on(int count) {
  std::vector<std::unique_ptr<hooker_at<Site>>> hookers;
  for (int index = 0; index < count; ++index) {
    hookers.push_back(std::make_unique<hooker_at<Site>>());
    if (hookers.back()->attach([](typename hooker_at<Site>::inner_call inner) { return inner(); }) !=
        injector::attach_result::patched) {
      std::fprintf(stderr, "the site could not be hooked\n");
      std::exit(1);
    }
  }
  return hookers;
}

using event_type = injector::call_site_event<void*()>;
volatile long callbacks_run = 0;

enum column : std::size_t {
  direct,
  unpatched,
  detour,
  forwarder_alone,
  hooks_1,
  hooks_2,
  hooks_4,
  hooks_8,
  hooks_16,
  hooks_32,
  hooks_64,
  call_and_return,
  event_1,
  entry_hook,
  entry_detour_column,
  mid_hook,
  mid_detour_column,
  mid_fpu_detour_column,
  slot_hook,
  slot_replacement_column,
  armed,
  armed_unpatched,
  columns
};

enum load_column : std::size_t { plugin_load, empty_load, plugin_free, empty_free };

bench::spread ratio(const bench::timings& rounds, std::size_t of, std::size_t to) {
  return bench::over_rounds(rounds, [&](const std::vector<double>& round) { return round[of] / round[to]; });
}

#if defined(_WIN32)
// Counts the protection changes the DLL asks for, through its import table.
volatile long protection_changes = 0;
using protect_routine = BOOL(WINAPI*)(void*, SIZE_T, DWORD, DWORD*);
protect_routine real_protect = nullptr;

BOOL WINAPI counting_protect(void* address, SIZE_T size, DWORD protection, DWORD* previous) {
  InterlockedIncrement(&protection_changes);
  return real_protect(address, size, protection, previous);
}

HMODULE load(const char* file) {
  HMODULE module = LoadLibraryA(file);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", file, GetLastError());
    std::exit(1);
  }
  return module;
}

constexpr int cycles_per_round = 20;

double time_load_and_unload(const char* file) {
  const double start = bench::seconds_now();
  for (int cycle = 0; cycle < cycles_per_round; ++cycle)
    FreeLibrary(load(file));
  return (bench::seconds_now() - start) * 1e9 / cycles_per_round;
}

double time_unload(const char* file) {
  double spent = 0;
  for (int cycle = 0; cycle < cycles_per_round; ++cycle) {
    HMODULE module = load(file);
    const double start = bench::seconds_now();
    FreeLibrary(module);
    spent += bench::seconds_now() - start;
  }
  return spent * 1e9 / cycles_per_round;
}

// The same work with that many idle threads beside it (made before the clock starts).
template <typename Work>
double with_idle(int count, Work work) {
  const test_support::idle_threads idle(count);
  return work();
}

// The plugin's first game call after a load, which arms the death routine.
double time_arming(const standin::standin_game& game) {
  double spent = 0;
  for (int cycle = 0; cycle < cycles_per_round; ++cycle) {
    HMODULE module = load("cause_of_death.dll");
    const double start = bench::seconds_now();
    game.run_setup_call();
    spent += bench::seconds_now() - start;
    FreeLibrary(module);
  }
  return spent * 1e9 / cycles_per_round;
}
#endif

// A second hook attached to a call site that has one, and detached again: a chain change each.
template <std::uint32_t Site>
double time_second_hook(hooker_at<Site>& second) {
  constexpr int changes = 20;
  const double start = bench::seconds_now();
  for (int change = 0; change < changes; ++change) {
    if (second.attach([](typename hooker_at<Site>::inner_call inner) { return inner(); }) !=
        injector::attach_result::patched) {
      std::fprintf(stderr, "the second hook could not be attached\n");
      std::exit(1);
    }
    second.revert();
  }
  return (bench::seconds_now() - start) * 1e9 / changes;
}

// What a plugin with many hooks does at its load and unload: one hook attached at each of its
// call sites, then all detached.
template <std::size_t... Index>
double time_many_hooks(std::index_sequence<Index...>) {
  const double start = bench::seconds_now();
  {
    std::tuple<hooker_at<site(first_of_many + static_cast<int>(Index))>...> hookers;
    bool attached = true;
    std::apply(
        [&](auto&... hooker) {
          ((attached =
                attached && hooker.attach([](auto inner) { return inner(); }) == injector::attach_result::patched),
           ...);
        },
        hookers);
    if (!attached) {
      std::fprintf(stderr, "a site could not be hooked\n");
      std::exit(1);
    }
  }
  return (bench::seconds_now() - start) * 1e9;
}

#if defined(_WIN32)
template <std::uint32_t Routine>
using entry_at = injector::entry_hooker<Routine, void*()>;

void expect_patched(injector::attach_result result) {
  if (result == injector::attach_result::patched) return;
  std::fprintf(stderr, "a routine's entry could not be hooked: %s\n", injector::to_string(result));
  std::exit(1);
}

// One entry hook attached alone (then detached, untimed), on average.
double time_one_entry_attach() {
  constexpr int attaches = 10;
  double spent = 0;
  for (int attach = 0; attach < attaches; ++attach) {
    entry_at<batched_routine(0)> hooker;
    const double start = bench::seconds_now();
    expect_patched(hooker.attach([](entry_at<batched_routine(0)>::inner_call inner) { return inner(); }));
    spent += bench::seconds_now() - start;
  }
  return spent * 1e9 / attaches;
}

// The entries of all the routines hooked, one by one or as one batch; the detaches, untimed,
// as one batch.
template <std::size_t... Index>
double time_entry_attaches(std::index_sequence<Index...>, bool batched) {
  std::tuple<entry_at<batched_routine(static_cast<int>(Index))>...> hookers;
  const auto pass = [](auto inner) { return inner(); };
  const double start = bench::seconds_now();
  if (batched) {
    injector::hook_batch batch;
    std::apply([&](auto&... hooker) { (batch.attach(hooker, pass), ...); }, hookers);
    expect_patched(batch.apply());
  } else {
    std::apply([&](auto&... hooker) { (expect_patched(hooker.attach(pass)), ...); }, hookers);
  }
  const double spent = bench::seconds_now() - start;
  injector::hook_batch detaches;
  std::apply([&](auto&... hooker) { (detaches.detach(hooker), ...); }, hookers);
  expect_patched(detaches.apply());
  return spent * 1e9;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  lay_out_code();
#if defined(_WIN32)
  test_support::host_game host;
  const standin::standin_game game(1001);
  // The same callee as the game's call, reached through an unpatched call: read before the DLL
  // loads, while the game's call still leads to it.
  put_call(site(15), word(standin::branch_destination(game.at(game::setup_call_site))));
  HMODULE plugin = load("cause_of_death.dll");
  void* original_import = nullptr;
  if (!standin::redirect_kernel32_import(plugin, "VirtualProtect", reinterpret_cast<const void*>(&counting_protect),
                                         &original_import)) {
    std::fprintf(stderr, "the DLL imports no VirtualProtect\n");
    return 1;
  }
  real_protect = reinterpret_cast<protect_routine>(original_import);
  seal_code();
  game.run_setup_call();  // arms the death routine
  protection_changes = 0;
  for (long call = 0; call < calls_per_round; ++call)
    game.run_setup_call();
  const double changes_per_call = static_cast<double>(protection_changes) / calls_per_round;
  const auto armed_call = reinterpret_cast<routine>(game.at(game::setup_call_site));
#endif

#if !defined(_WIN32)
  seal_code();
#endif
  injector::scoped_call forwarder_only;
  if (forwarder_only.redirect(test_support::game_pointer(site(2)), reinterpret_cast<const void*>(&detour_function),
                              {0, false}) != injector::attach_result::patched) {
    std::fprintf(stderr, "the site could not be redirected\n");
    return 1;
  }
  const auto one = hooks_on<site(3)>(1);
  const auto two = hooks_on<site(4)>(2);
  const auto four = hooks_on<site(5)>(4);
  const auto eight = hooks_on<site(6)>(8);
  const auto sixteen = hooks_on<site(7)>(16);
  const auto thirty_two = hooks_on<site(11)>(32);
  const auto sixty_four = hooks_on<site(12)>(64);
  event_type event;
  event.subscribe_after([] { callbacks_run = callbacks_run + 1; });
  hooker_at<site(8)> event_hooker;
  if (event_hooker.attach(event_type::hook{&event}) != injector::attach_result::patched) return 1;
  injector::entry_hooker<hooked_routine, void*()> entry_hooker;
  if (entry_hooker.attach([](decltype(entry_hooker)::inner_call inner) { return inner(); }) !=
      injector::attach_result::patched) {
    std::fprintf(stderr, "the routine's entry could not be hooked\n");
    return 1;
  }
  injector::table_slot_hooker<hooked_slot, injector::member_call<void*(table_object*)>> slot_hooker;
  if (slot_hooker.attach([](decltype(slot_hooker)::inner_call inner, table_object* self) { return inner(self); }) !=
      injector::attach_result::patched) {
    std::fprintf(stderr, "the table's slot could not be hooked\n");
    return 1;
  }

  injector::mid_hooker<mid_hooked_routine> mid_hooker;
  if (mid_hooker.attach([](injector::mid_context& context) { empty_mid_callback(&context); }) !=
      injector::attach_result::patched) {
    std::fprintf(stderr, "the routine's instruction could not be hooked\n");
    return 1;
  }

  void* const result = &result_object;
  std::vector<bench::variant> variants(columns);
  variants[direct] = {"direct", [&] { return time_calls(original, result); }};
  variants[unpatched] = {"E8", [&] { return time_calls(site_routine(site(0)), result); }};
  variants[detour] = {"detour", [&] { return time_calls(site_routine(site(1)), result); }};
  variants[forwarder_alone] = {"forwarder", [&] { return time_calls(site_routine(site(2)), result); }};
  variants[hooks_1] = {"1 hook", [&] { return time_calls(site_routine(site(3)), result); }};
  variants[hooks_2] = {"2 hooks", [&] { return time_calls(site_routine(site(4)), result); }};
  variants[hooks_4] = {"4 hooks", [&] { return time_calls(site_routine(site(5)), result); }};
  variants[hooks_8] = {"8 hooks", [&] { return time_calls(site_routine(site(6)), result); }};
  variants[hooks_16] = {"16 hooks", [&] { return time_calls(site_routine(site(7)), result); }};
  variants[hooks_32] = {"32 hooks", [&] { return time_calls(site_routine(site(11)), result); }};
  variants[hooks_64] = {"64 hooks", [&] { return time_calls(site_routine(site(12)), result); }};
  variants[call_and_return] = {"call-and-return detour", [&] { return time_calls(site_routine(site(10)), result); }};
  variants[event_1] = {"event", [&] { return time_calls(site_routine(site(8)), result); }};
  variants[entry_hook] = {"entry hook", [&] { return time_calls(site_routine(hooked_routine), result); }};
  variants[entry_detour_column] = {"entry detour", [&] { return time_calls(site_routine(detoured_routine), result); }};
  variants[mid_hook] = {"mid hook", [&] { return time_calls(site_routine(mid_hooked_routine), result); }};
  variants[mid_detour_column] = {"mid detour", [&] { return time_calls(site_routine(mid_detoured_routine), result); }};
  variants[mid_fpu_detour_column] = {"mid detour keeping the FPU",
                                     [&] { return time_calls(site_routine(mid_fpu_detoured_routine), result); }};
  variants[slot_hook] = {"slot hook", [&] { return time_virtual_calls(0, result); }};
  variants[slot_replacement_column] = {"slot replacement", [&] { return time_virtual_calls(1, result); }};
#if defined(_WIN32)
  void* const setup_result = standin::standin_game::setup_callee_result();
  variants[armed] = {"armed", [&] { return time_calls(armed_call, setup_result); }};
  variants[armed_unpatched] = {"armed unpatched", [&] { return time_calls(site_routine(site(15)), setup_result); }};
#else
  variants.resize(armed);
#endif

  const bench::timings calls = bench::run_rounds(variants, rounds);
  hooker_at<site(9)> first_of_two;
  hooker_at<site(9)> second_of_two;
  if (first_of_two.attach([](hooker_at<site(9)>::inner_call inner) { return inner(); }) !=
      injector::attach_result::patched) {
    return 1;
  }
  std::vector<bench::variant> attaches = {{"second hook, 0", [&] { return time_second_hook(second_of_two); }}};
#if defined(_WIN32)
  attaches.push_back(
      {"second hook, 64", [&] { return with_idle(64, [&] { return time_second_hook(second_of_two); }); }});
  attaches.push_back({"many hooks, 0", [] { return time_many_hooks(std::make_index_sequence<many_hooks>{}); }});
  attaches.push_back({"many hooks, 8", [] {
                        return with_idle(8, [] { return time_many_hooks(std::make_index_sequence<many_hooks>{}); });
                      }});
#endif
  const bench::timings attach_rounds = bench::run_rounds(attaches, rounds < 7 ? rounds : 7);
#if defined(_WIN32)
  const auto all_batched = std::make_index_sequence<batched_hooks>{};
  const std::vector<bench::variant> batches = {
      {"one entry, 0", [] { return time_one_entry_attach(); }},
      {"batch of 40, 0", [&] { return time_entry_attaches(all_batched, true); }},
      {"40 singles, 0", [&] { return time_entry_attaches(all_batched, false); }},
      {"one entry, 64", [] { return with_idle(64, [] { return time_one_entry_attach(); }); }},
      {"batch of 40, 64", [&] { return with_idle(64, [&] { return time_entry_attaches(all_batched, true); }); }},
      {"40 singles, 64", [&] { return with_idle(64, [&] { return time_entry_attaches(all_batched, false); }); }},
  };
  const bench::timings batch_rounds = bench::run_rounds(batches, rounds < 7 ? rounds : 7);
#endif
#if defined(_WIN32)
  FreeLibrary(plugin);
  const std::vector<bench::variant> loads = {
      {"plugin load", [] { return time_load_and_unload("cause_of_death.dll"); }},
      {"empty load", [] { return time_load_and_unload("empty_library.dll"); }},
      {"plugin free", [] { return time_unload("cause_of_death.dll"); }},
      {"empty free", [] { return time_unload("empty_library.dll"); }},
  };
  const bench::timings load_rounds = bench::run_rounds(loads, rounds);
  // Fewer rounds with many threads: each makes and ends its threads.
  const int thread_rounds = rounds < 7 ? rounds : 7;
  const std::vector<bench::variant> with_threads = {
      {"plugin load, 64", [] { return with_idle(64, [] { return time_load_and_unload("cause_of_death.dll"); }); }},
      {"empty load, 64", [] { return with_idle(64, [] { return time_load_and_unload("empty_library.dll"); }); }},
      {"plugin free, 64", [] { return with_idle(64, [] { return time_unload("cause_of_death.dll"); }); }},
      {"empty free, 64", [] { return with_idle(64, [] { return time_unload("empty_library.dll"); }); }},
      {"plugin free, 256", [] { return with_idle(256, [] { return time_unload("cause_of_death.dll"); }); }},
      {"empty free, 256", [] { return with_idle(256, [] { return time_unload("empty_library.dll"); }); }},
      {"arming, 0", [&] { return time_arming(game); }},
      {"arming, 64", [&] { return with_idle(64, [&] { return time_arming(game); }); }},
  };
  const bench::timings thread_load_rounds = bench::run_rounds(with_threads, thread_rounds);
  bench::print_header("Under Wine, in the stand-in game", rounds);
#else
  bench::print_header("Natively (32-bit Linux, the platform's test double)", rounds);
#endif
  bench::print_row("hand-written call-site detour ÷ the unpatched E8 call", ratio(calls, detour, unpatched), "×", "–");
  bench::print_row("the framework's forwarder alone (to the same detour function) ÷ the hand-written detour",
                   ratio(calls, forwarder_alone, detour), "×", "–");
  bench::print_row("the call-and-return detour ÷ the hand-written detour", ratio(calls, call_and_return, detour), "×",
                   "–");
  bench::print_row("1 hook ÷ the call-and-return detour", ratio(calls, hooks_1, call_and_return), "×", "≤ 1.15×");
  bench::print_row("1 hook ÷ the hand-written detour", ratio(calls, hooks_1, detour), "×", "– (the limit)");
  bench::print_row("2 hooks ÷ the hand-written detour", ratio(calls, hooks_2, detour), "×", "–");
  bench::print_row("4 hooks ÷ the hand-written detour", ratio(calls, hooks_4, detour), "×", "–");
  bench::print_row("8 hooks ÷ the hand-written detour", ratio(calls, hooks_8, detour), "×", "–");
  bench::print_row("16 hooks ÷ the hand-written detour", ratio(calls, hooks_16, detour), "×", "–");
  bench::print_row("32 hooks ÷ the hand-written detour", ratio(calls, hooks_32, detour), "×", "–");
  bench::print_row("64 hooks ÷ the hand-written detour", ratio(calls, hooks_64, detour), "×", "–");
  bench::print_row(
      "each extra hook, (16 hooks − 1 hook) ÷ 15",
      bench::over_rounds(calls, [](const std::vector<double>& r) { return (r[hooks_16] - r[hooks_1]) / 15; }), " ns",
      "≤ 1.5 ns");
  bench::print_row(
      "each extra hook, (64 hooks − 16 hooks) ÷ 48",
      bench::over_rounds(calls, [](const std::vector<double>& r) { return (r[hooks_64] - r[hooks_16]) / 48; }), " ns",
      "≤ 1.5 ns");
  bench::print_row("1 hook ÷ the unpatched E8 call", ratio(calls, hooks_1, unpatched), "×", "–");
  bench::print_row("1 hook ÷ a direct call", ratio(calls, hooks_1, direct), "×", "–");
  bench::print_row("the event with one callback ÷ 1 hook", ratio(calls, event_1, hooks_1), "×", "≤ 1.2×");
  bench::print_row("an entry hook ÷ the hand-written entry detour", ratio(calls, entry_hook, entry_detour_column), "×",
                   "≤ 1.15×");
  bench::print_row("a mid-routine hook with an empty callback ÷ the hand-written one",
                   ratio(calls, mid_hook, mid_detour_column), "×", "≤ 1.15×");
  bench::print_row(
      "a mid-routine hook with an empty callback ÷ a hand-written one that keeps the x87 and SSE state too",
      ratio(calls, mid_hook, mid_fpu_detour_column), "×", "–");
  bench::print_row("a table slot hook ÷ a hand-written replacement in the slot that calls the original",
                   ratio(calls, slot_hook, slot_replacement_column), "×", "≤ 1.1×");
#if defined(_WIN32)
  bench::print_row("the armed game call ÷ the same callee through the unpatched call",
                   ratio(calls, armed, armed_unpatched), "×", "≤ 1.5×");
  std::printf("| protection changes per armed game call | %.3f | %.3f | %.3f | 0 |\n", changes_per_call,
              changes_per_call, changes_per_call);
  bench::print_row("load + unload ÷ an empty DLL's", ratio(load_rounds, plugin_load, empty_load), "×", "≤ 1.05×");
  bench::print_row("`FreeLibrary` alone ÷ an empty DLL's, no thread inside",
                   ratio(load_rounds, plugin_free, empty_free), "×", "≤ 1.2×");
  bench::print_row("load + unload ÷ an empty DLL's, 64 idle threads", ratio(thread_load_rounds, 0, 1), "×", "≤ 1.05×");
  bench::print_row("`FreeLibrary` alone ÷ an empty DLL's, 64 idle threads", ratio(thread_load_rounds, 2, 3), "×",
                   "≤ 1.5×");
  bench::print_row("`FreeLibrary` alone ÷ an empty DLL's, 256 idle threads", ratio(thread_load_rounds, 4, 5), "×",
                   "≤ 1.5×");
  bench::print_row("arming (the first game call), 0 idle threads",
                   bench::over_rounds(thread_load_rounds, [](const std::vector<double>& r) { return r[6] / 1e3; }),
                   " µs", "–");
  bench::print_row("arming (the first game call), 64 idle threads",
                   bench::over_rounds(thread_load_rounds, [](const std::vector<double>& r) { return r[7] / 1e3; }),
                   " µs", "–");
  bench::print_row("attaching a second hook, 64 idle threads ÷ none", ratio(attach_rounds, 1, 0), "×", "≤ 1.1×");
  bench::print_row("100 hooks at 100 sites attached and detached (a plugin's load and unload), 8 idle threads ÷ none",
                   ratio(attach_rounds, 3, 2), "×", "≤ 1.1×");
  bench::print_row("100 hooks at 100 sites attached and detached, no other thread",
                   bench::over_rounds(attach_rounds, [](const std::vector<double>& r) { return r[2] / 1e6; }), " ms",
                   "–");
  bench::print_row("a batch of 40 entry hooks ÷ one entry hook attached alone, 0 idle threads",
                   ratio(batch_rounds, 1, 0), "×", "≤ 2×");
  bench::print_row("a batch of 40 entry hooks ÷ one entry hook attached alone, 64 idle threads",
                   ratio(batch_rounds, 4, 3), "×", "≤ 2×");
  bench::print_row("40 entry hooks attached one by one ÷ a batch of them, 0 idle threads", ratio(batch_rounds, 2, 1),
                   "×", "–");
  bench::print_row("40 entry hooks attached one by one ÷ a batch of them, 64 idle threads", ratio(batch_rounds, 5, 4),
                   "×", "–");
  bench::print_row("one entry hook attached alone, 0 idle threads",
                   bench::over_rounds(batch_rounds, [](const std::vector<double>& r) { return r[0] / 1e3; }), " µs",
                   "–");
  bench::print_row("a batch of 40 entry hooks, 0 idle threads",
                   bench::over_rounds(batch_rounds, [](const std::vector<double>& r) { return r[1] / 1e3; }), " µs",
                   "–");
  bench::print_row("one entry hook attached alone, 64 idle threads",
                   bench::over_rounds(batch_rounds, [](const std::vector<double>& r) { return r[3] / 1e6; }), " ms",
                   "–");
#endif
  bench::print_row("attaching (and detaching) a second hook, no other thread",
                   bench::over_rounds(attach_rounds, [](const std::vector<double>& r) { return r[0] / 1e3; }), " µs",
                   "–");
  return 0;
}
