// A plugin of another author, built on the injector framework alone: it doubles the points the
// stand-in game awards, by hooking the game's call instruction at 0x5F0004 to its points
// routine (cdecl, one int argument, an int result).
#include <cstdint>
#include <utility>

#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/plugin_entry.h"
#include "injector/scoped_call.h"

namespace {

constexpr std::uint32_t award_points_call = 0x5F0004;

// Patches that call instruction (scoped_call) with hooks of the routine's signature. The game
// loads at its preferred base, so the address is used as it stands.
using award_points_hooker = injector::function_hooker<injector::scoped_call, award_points_call, int(int)>;

bool start() {
  award_points_hooker hooker;
  // A hook receives the inner call (the next hook, or the game's routine) and the arguments.
  hooker.attach([](award_points_hooker::inner_call award, int multiplier) { return 2 * award(multiplier); });
  // A kept copy takes the hook over and holds it until the DLL is unloaded.
  injector::register_hooker(std::move(hooker));
  return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace

INJECTOR_PLUGIN_ENTRY_POINT()
