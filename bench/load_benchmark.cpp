// Under Wine, in the stand-in game: load plus unload of the plugin against load plus unload of
// an empty DLL built by the same toolchain, interleaved so that both see the same machine.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "standin/standin_game.h"
#include "wine_clock.h"

namespace {

using bench::seconds_now;

double load_and_unload(const char* file) {
  const double start = seconds_now();
  HMODULE module = LoadLibraryA(file);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", file);
    std::exit(1);
  }
  FreeLibrary(module);
  return seconds_now() - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const standin::standin_game game(1001);  // a served release: loading hooks the call
  std::vector<double> plugin_times;
  std::vector<double> empty_times;
  for (int round = 0; round < 20; ++round) {  // warm-up
    load_and_unload("cause_of_death.dll");
    load_and_unload("empty_library.dll");
  }
  for (int round = 0; round < rounds; ++round) {
    plugin_times.push_back(load_and_unload("cause_of_death.dll"));
    empty_times.push_back(load_and_unload("empty_library.dll"));
  }
  const double plugin = median(plugin_times);
  const double empty = median(empty_times);
  std::printf("load + unload, median of %d rounds under Wine\n", rounds);
  std::printf("  cause_of_death.dll  %8.1f us\n", plugin * 1e6);
  std::printf("  empty_library.dll   %8.1f us\n", empty * 1e6);
  std::printf("  ratio               %8.2f\n", plugin / empty);
  return 0;
}
