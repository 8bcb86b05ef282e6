// What identifying the release costs: protection changes, reads and range queries made by the
// first game_version(), on a 1001, a 1002 and a no-match image.
#include <benchmark/benchmark.h>

#include "game/game_image.h"
#include "game/image_cache.h"
#include "injector/platform/fake_platform.h"
#include "support/fake_game_image.h"
#include "support/process_state.h"

namespace {

void identification(benchmark::State& state) {
  const auto release = static_cast<std::int32_t>(state.range(0));
  test_support::reset_process_state();
  const test_support::fake_game_image image;
  image.play_release(release);
  std::size_t changes = 0;
  std::size_t queries = 0;
  for (auto _ : state) {
    game::version_cache = {};
    fake_platform::clear_calls();
    benchmark::DoNotOptimize(game::game_version());
    changes = fake_platform::count(fake_platform::call_kind::change_protection);
    queries = fake_platform::count(fake_platform::call_kind::is_committed) +
              fake_platform::count(fake_platform::call_kind::is_readable) +
              fake_platform::count(fake_platform::call_kind::is_writable);
  }
  state.counters["protection_changes"] = static_cast<double>(changes);
  state.counters["protected_reads"] = static_cast<double>(changes / 2);
  state.counters["range_queries"] = static_cast<double>(queries);
  fake_platform::clear_calls();
  benchmark::DoNotOptimize(game::game_version());  // cached: nothing asked of the platform
  state.counters["cached_calls_to_platform"] = static_cast<double>(fake_platform::calls().size());
}

BENCHMARK(identification)->ArgName("release")->Arg(1001)->Arg(1002)->Arg(0);

}  // namespace
