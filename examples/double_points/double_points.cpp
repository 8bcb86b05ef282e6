// A plugin of another author, built on the injector framework alone: it doubles the points the
// game awards, by hooking the game's call instruction at 0x5F0004 to its points routine (cdecl,
// one int argument, an int result).
// hook-begin
#include <cstdint>
#include <utility>

#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

namespace {

// The call instruction (scoped_call) and the signature of the routine it calls. The game loads
// at its preferred base, so the address is used as it stands.
using award_points_hooker = injector::function_hooker<injector::scoped_call, 0x5F0004, int(int)>;

bool start() {
  award_points_hooker hooker;
  // A hook receives the inner call (the next hook, or the game's routine) and the arguments.
  const injector::attach_result result =
      hooker.attach([](award_points_hooker::inner_call award, int multiplier) { return 2 * award(multiplier); });
  if (result != injector::attach_result::patched) return false;  // to_string(result) says why
  // A kept copy takes the hook over and holds it until the DLL is unloaded.
  injector::register_hooker(std::move(hooker));
  return true;
}

// Static initialisation runs when the game's loader maps the DLL.
[[maybe_unused]] const bool started = start();

}  // namespace
// hook-end
