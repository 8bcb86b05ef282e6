// What the game's call costs once it is hooked: a direct call of the callee against the same
// call through the patched site with 0, 1, 2, 4, 8 and 16 no-op hook functions, and with the
// event in between, in one run. A thread is started before anything is measured, as in the
// game, so that shared ownership takes the same atomic path as in the multi-threaded DLL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "events/setup_event.h"
#include "game/image_cache.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/toolchain.h"
#include "platform/fake_platform.h"
#include "support/counting_allocator.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/process_state.h"

namespace {

using setup_hooker = events::setup_hooker;
using setup_manager = setup_hooker::manager_type;

int callee_object = 0;

INJECTOR_NOINLINE void* INJECTOR_CDECL callee() {
  benchmark::ClobberMemory();
  return &callee_object;
}

double direct_ns_per_call = 0;

// Times the loop itself as well, so that every row can report its ratio to the direct call.
template <typename Call>
void measure(benchmark::State& state, Call call, bool is_direct) {
  const std::size_t allocations_before = test_support::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(call());
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double per_call = elapsed / static_cast<double>(state.iterations());
  if (is_direct) direct_ns_per_call = per_call;
  state.counters["ratio_to_direct"] = direct_ns_per_call > 0 ? per_call / direct_ns_per_call : 0;
  state.counters["allocs_per_call"] =
      static_cast<double>(test_support::allocations() - allocations_before) / static_cast<double>(state.iterations());
}

void direct_call(benchmark::State& state) {
  void* (*volatile target)() = &callee;
  measure(
      state, [&] { return target(); }, true);
}

void through_the_site(benchmark::State& state) {
  const auto hooks = static_cast<int>(state.range(0));
  test_support::reset_process_state();
  const test_support::fake_game_image image;
  const test_support::executable_call_site site(image, reinterpret_cast<const void*>(&callee));
  {
    std::vector<std::unique_ptr<setup_hooker>> hookers;
    for (int i = 0; i < std::max(hooks, 1); ++i) {
      hookers.push_back(std::make_unique<setup_hooker>());
      if (hookers.back()->attach([](setup_hooker::inner_call inner) -> void* { return inner(); }) !=
          injector::attach_result::patched) {
        state.SkipWithError("the site could not be hooked");
        return;
      }
    }
    if (hooks == 0) {
      // A patched site with no hook function left: what a failed hand-over of the only hook leaves.
      test_support::fail_allocation(2);
      try {
        injector::register_hooker(*hookers.front());
      } catch (const std::bad_alloc&) {
      }
    }
    for (auto& hooker : hookers)
      injector::register_hooker(*hooker);
  }
  measure(state, site, false);
  injector::hooker_registry<setup_hooker>::release_all();
  setup_manager::release_shared_instance();
}

// The event's hook function with one after-callback that does nothing.
void through_the_event(benchmark::State& state) {
  test_support::reset_process_state();
  const test_support::fake_game_image image;
  image.play_release(1001);
  const test_support::executable_call_site site(image, reinterpret_cast<const void*>(&callee));
  {
    events::setup_event_type event;
    event.subscribe_after([] {});
    measure(state, site, false);
    injector::hooker_registry<setup_hooker>::release_all();
  }
  setup_manager::release_shared_instance();
}

BENCHMARK(direct_call);
BENCHMARK(through_the_site)->ArgName("hooks")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(through_the_event);

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
