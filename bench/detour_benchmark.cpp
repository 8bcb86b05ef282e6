// Under Wine, in one process: the same game call unhooked, through a hand-written detour of the
// kind general-purpose inline-hooking libraries install (a 5-byte jump at the routine's entry to
// a detour function that calls the original through a small trampoline), and through this
// framework with 1 and 2 hook functions at the call site.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "injector/function_hooker.h"
#include "injector/scoped_call.h"
#include "injector/toolchain.h"
#include "support/game_memory.h"
#include "wine_clock.h"

namespace {

using bench::seconds_now;

// A page of the game's range for the calls and routines measured here.
constexpr std::uint32_t code_page = 0xA60000;
constexpr std::uint32_t hooked_site = code_page + 0x00;        // call original_routine; ret
constexpr std::uint32_t detoured_site = code_page + 0x10;      // call detoured_routine; ret
constexpr std::uint32_t direct_site = code_page + 0x20;        // call original_routine; ret
constexpr std::uint32_t original_routine = code_page + 0x40;   // mov eax, &result; ret
constexpr std::uint32_t detoured_routine = code_page + 0x50;   // the same, its entry detoured
constexpr std::uint32_t detour_trampoline = code_page + 0x60;  // its first 5 bytes, then on

int result_object = 0;

using routine = void*(INJECTOR_CDECL*)();
routine volatile original_through_trampoline = nullptr;

INJECTOR_NOINLINE void* INJECTOR_CDECL detour_function() {
  return original_through_trampoline();
}

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

void put_branch(std::uint8_t opcode, std::uint32_t at, std::uint32_t to) {
  std::uint8_t* const bytes = test_support::game_pointer(at);
  bytes[0] = opcode;
  const std::uint32_t displacement = to - (at + 5);
  std::memcpy(bytes + 1, &displacement, 4);
}

void put_returning_routine(std::uint32_t at) {
  std::uint8_t* const bytes = test_support::game_pointer(at);
  bytes[0] = 0xB8;  // mov eax, imm32
  const std::uint32_t result = word(&result_object);
  std::memcpy(bytes + 1, &result, 4);
  bytes[5] = 0xC3;
}

void lay_out_code() {
  std::uint8_t* const page = test_support::game_pointer(code_page);
  DWORD previous = 0;
  VirtualProtect(page, 0x1000, PAGE_READWRITE, &previous);
  std::memset(page, 0xCC, 0x100);
  for (const auto& [site, to] : {std::pair{hooked_site, original_routine}, std::pair{detoured_site, detoured_routine},
                                 std::pair{direct_site, original_routine}}) {
    put_branch(0xE8, site, to);
    test_support::game_pointer(site)[5] = 0xC3;
  }
  put_returning_routine(original_routine);
  put_returning_routine(detoured_routine);
  // The detour: the routine's first 5 bytes go to the trampoline, then a jump back past them.
  const volatile std::uint8_t* const entry = test_support::game_pointer(detoured_routine);
  for (int index = 0; index < 5; ++index)
    test_support::game_pointer(detour_trampoline)[index] = entry[index];
  put_branch(0xE9, detour_trampoline + 5, detoured_routine + 5);
  put_branch(0xE9, detoured_routine, word(reinterpret_cast<const void*>(&detour_function)));
  original_through_trampoline = reinterpret_cast<routine>(test_support::game_pointer(detour_trampoline));
  VirtualProtect(page, 0x1000, PAGE_EXECUTE_READ, &previous);
  FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
}

// Nanoseconds per call of the code at site, the median of batches.
double nanoseconds_per_call(std::uint32_t site) {
  const routine volatile call = reinterpret_cast<routine>(test_support::game_pointer(site));
  constexpr int batch = 200000;
  std::vector<double> batches;
  for (int round = 0; round < 31; ++round) {
    const double start = seconds_now();
    for (int index = 0; index < batch; ++index) {
      if (call() != &result_object) {
        std::fprintf(stderr, "wrong result from the call at 0x%X\n", site);
        std::exit(1);
      }
    }
    batches.push_back((seconds_now() - start) / batch * 1e9);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

using hooker = injector::function_hooker<injector::scoped_call, hooked_site, void*()>;

void row(const char* what, double ns, double direct_ns, double detour_ns) {
  std::printf("| %-46s | %7.1f ns | %8.2f | %8.2f |\n", what, ns, ns / direct_ns, ns / detour_ns);
}

}  // namespace

int main() {
  test_support::claim_game_range();
  lay_out_code();
  const double direct = nanoseconds_per_call(direct_site);
  const double detour = nanoseconds_per_call(detoured_site);
  hooker first;
  if (first.attach([](hooker::inner_call inner) -> void* { return inner(); }) != injector::attach_result::patched) {
    std::printf("the site could not be hooked\n");
    return 1;
  }
  const double one_hook = nanoseconds_per_call(hooked_site);
  hooker second;
  if (second.attach([](hooker::inner_call inner) -> void* { return inner(); }) != injector::attach_result::patched) {
    std::printf("the site could not be hooked\n");
    return 1;
  }
  const double two_hooks = nanoseconds_per_call(hooked_site);

  std::printf("the same game call under Wine, median of 31 batches of 200,000 calls\n");
  std::printf("| %-46s | %10s | %8s | %8s |\n", "the game's call", "per call", "/ direct", "/ detour");
  row("direct", direct, direct, detour);
  row("hand-written detour (jump, detour, trampoline)", detour, direct, detour);
  row("this framework, 1 hook", one_hook, direct, detour);
  row("this framework, 2 hooks", two_hooks, direct, detour);
  return 0;
}
