// Under Wine, in the stand-in game, in one process: what the game pays for its call once the
// plugin is armed (protection changes per call, counted at the DLL's own import of
// VirtualProtect, and time against a direct call of the same callee), and what load and unload
// cycles leave behind in committed memory.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/game_interface.h"
#include "injector/toolchain.h"
#include "standin/import_redirect.h"
#include "standin/standin_game.h"
#include "support/host_game.h"
#include "wine_clock.h"

namespace {

using bench::seconds_now;

using standin::standin_game;

// Counts the protection changes the DLL asks for, through its import table.
volatile long protection_changes = 0;
using protect_routine = BOOL(WINAPI*)(void*, SIZE_T, DWORD, DWORD*);
protect_routine real_protect = nullptr;

BOOL WINAPI counting_protect(void* address, SIZE_T size, DWORD protection, DWORD* previous) {
  InterlockedIncrement(&protection_changes);
  return real_protect(address, size, protection, previous);
}

bool count_protection_changes_of(HMODULE module) {
  void* original = nullptr;
  if (!standin::redirect_kernel32_import(module, "VirtualProtect", reinterpret_cast<const void*>(&counting_protect),
                                         &original)) {
    return false;
  }
  real_protect = reinterpret_cast<protect_routine>(original);
  return true;
}

// Nanoseconds per call, the median of batches.
template <typename Call>
double nanoseconds_per_call(Call call) {
  constexpr int batch = 20000;
  std::vector<double> batches;
  for (int round = 0; round < 25; ++round) {
    const double start = seconds_now();
    for (int index = 0; index < batch; ++index)
      call();
    batches.push_back((seconds_now() - start) / batch * 1e9);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

HMODULE load(const char* file) {
  HMODULE module = LoadLibraryA(file);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", file, GetLastError());
    std::exit(1);
  }
  return module;
}

void armed_call(const standin_game& game) {
  HMODULE plugin = load("cause_of_death.dll");
  if (!count_protection_changes_of(plugin)) {
    std::fprintf(stderr, "the DLL imports no VirtualProtect\n");
    std::exit(1);
  }
  game.run_setup_call();  // arms the death routine
  constexpr long calls = 100000;
  protection_changes = 0;
  for (long call = 0; call < calls; ++call)
    game.run_setup_call();
  const double changes = static_cast<double>(protection_changes) / calls;

  // The same callee, called directly through a pointer the compiler cannot see through.
  using callee_type = void*(INJECTOR_CDECL*)();
  const callee_type volatile direct = reinterpret_cast<callee_type>(
      const_cast<std::uint8_t*>(standin::branch_destination(game.at(game::setup_call_site))));
  const double direct_ns = nanoseconds_per_call([&] { direct(); });
  const double armed_ns = nanoseconds_per_call([&] { game.run_setup_call(); });
  FreeLibrary(plugin);

  std::printf("the game's call once the plugin is armed\n");
  std::printf("  protection changes per call  %8.3f\n", changes);
  std::printf("  direct call                  %8.1f ns\n", direct_ns);
  std::printf("  armed call                   %8.1f ns\n", armed_ns);
  std::printf("  ratio                        %8.1f\n", armed_ns / direct_ns);
}

// One cycle: both copies load, the game calls (which arms them), and they unload.
void two_copies_cycle(const standin_game& game, bool first_loaded_goes_first) {
  HMODULE first = load("cause_of_death.dll");
  HMODULE second = load("cause_of_death_copy.dll");
  game.run_setup_call();
  if (first_loaded_goes_first) {
    FreeLibrary(first);
    FreeLibrary(second);
  } else {
    FreeLibrary(second);
    FreeLibrary(first);
  }
}

double growth_per_cycle(const standin_game& game, bool first_loaded_goes_first, int cycles) {
  const std::uint64_t before = standin::committed_private_bytes();
  for (int cycle = 0; cycle < cycles; ++cycle)
    two_copies_cycle(game, first_loaded_goes_first);
  const std::uint64_t after = standin::committed_private_bytes();
  return (static_cast<double>(after) - static_cast<double>(before)) / cycles;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  test_support::host_game host;
  const standin_game game(1001);
  armed_call(game);

  // Warm-up: the heap, the loader's own bookkeeping and the forwarder pool reach their size.
  for (int cycle = 0; cycle < 500; ++cycle)
    two_copies_cycle(game, false);
  Sleep(200);
  const double reverse = growth_per_cycle(game, false, cycles);
  const double in_order = growth_per_cycle(game, true, cycles / 2);
  std::printf("committed memory after load/unload cycles of two copies\n");
  std::printf("  %d cycles in reverse order       %8.1f bytes per cycle\n", cycles, reverse);
  std::printf("  %d cycles, first loaded first     %8.1f bytes per cycle\n", cycles / 2, in_order);
  return 0;
}
