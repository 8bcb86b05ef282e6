// The library's own glue: the start-up as its last static initialiser, and an entry point that
// lets the run-time run initialisers at load and exit handlers at unload.
#include <cstdlib>

#include "plugin/register_death_callback.h"
#include "toolchain.h"

namespace {

bool start_up() {
  INJECTOR_RELEASE_RUNTIME_AT_UNLOAD();
  plugin::register_death_callback();
  return true;
}

// Default priority: after the address table, which is initialised early.
const bool started = start_up();

}  // namespace

INJECTOR_LIBRARY_ENTRY_POINT(DllMain, module, reason, reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  (void)started;
  return 1;
}
