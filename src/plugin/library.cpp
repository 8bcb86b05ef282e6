// The library's own glue: the start-up as its last static initialiser, and the framework's
// entry point, which lets the run-time run initialisers at load and exit handlers at unload,
// and before those exit handlers takes every patch back and lets the game's threads leave.
#include <cstdlib>

#include "injector/plugin_entry.h"
#include "injector/toolchain.h"
#include "plugin/register_death_callback.h"

namespace {

bool start_up() {
  INJECTOR_RELEASE_RUNTIME_AT_UNLOAD();
  plugin::register_death_callback();
  return true;
}

// Default priority: after the address table, which is initialised early.
[[maybe_unused]] const bool started = start_up();

}  // namespace

INJECTOR_PLAIN_TERMINATE_HANDLER()

INJECTOR_PLUGIN_ENTRY_POINT()
