// The library's own glue: the start-up as its last static initialiser, and the framework's
// entry point, which lets the run-time run initialisers at load and exit handlers at unload,
// and before those exit handlers takes every patch back and lets the game's threads leave.
#include <cstdlib>

#include "injector/detail/module_patches.h"
#include "injector/plugin_entry.h"
#include "injector/toolchain.h"
#include "plugin/register_death_callback.h"
#include "plugin/status_report.h"

namespace {

// A plugin that cannot start (no memory for its event or its hook) changes nothing and stays
// loaded quietly: no exception leaves the library's initialisation, which would end the game.
bool start_up() {
  INJECTOR_RELEASE_RUNTIME_AT_UNLOAD();
  try {
    plugin::register_death_callback();
  } catch (...) {
    injector::module_patches::unload(false);  // whatever it had patched goes back
    plugin::report_start_up_failure();
    return false;
  }
  return true;
}

// Default priority: after the address table, which is initialised early.
[[maybe_unused]] const bool started = start_up();

}  // namespace

INJECTOR_PLAIN_TERMINATE_HANDLER()

INJECTOR_PLUGIN_ENTRY_POINT()
