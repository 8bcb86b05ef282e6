// The library's own glue: the start-up as its last static initialiser, and an entry point that
// lets the run-time run initialisers at load and exit handlers at unload.
#include "plugin/register_death_callback.h"
#include "toolchain.h"

namespace {

// Default priority: after the address table, which is initialised early.
const bool registered = (plugin::register_death_callback(), true);

}  // namespace

INJECTOR_LIBRARY_ENTRY_POINT(DllMain, module, reason, reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  (void)registered;
  return 1;
}
