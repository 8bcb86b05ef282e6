// The library's own glue: the start-up as its last static initialiser, and an entry point that
// lets the run-time run initialisers at load and exit handlers at unload. Before those exit
// handlers run, the entry point takes every patch back and lets the game's threads leave.
#include <cstdlib>

#include "injector/module_patches.h"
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

constexpr unsigned long process_detach = 0;

}  // namespace

INJECTOR_LIBRARY_ENTRY_POINT(DllMain, module, reason, reserved) {
  (void)module;
  (void)started;
  // The run-time calls this before the exit handlers; reserved is set when the process ends.
  if (reason == process_detach) injector::module_patches::unload(reserved != nullptr);
  return 1;
}
