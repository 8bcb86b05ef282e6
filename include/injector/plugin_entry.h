// The entry point of a plugin DLL built on the framework. At unload, before the run-time runs
// the exit handlers that revert the plugin's hooks, it takes every patch of this module back
// from the game and waits until no game thread is inside the module; at process termination it
// touches nothing, and neither do the exit handlers after it. Its library's first static
// initialiser has the run-time's buffers given back after the last exit handler (see
// INJECTOR_RELEASE_RUNTIME_AT_UNLOAD in injector/toolchain.h), unless the module stays pinned.
// Use it once, in one source file of the DLL:
//
//   INJECTOR_PLUGIN_ENTRY_POINT()
#pragma once

#include "injector/detail/module_patches.h"
#include "injector/toolchain.h"

namespace injector::toolchain {

// Links the framework's guards of function-local statics, which make no semaphore, in place of
// the run-time's.
void use_static_guards();

// The library's first static initialiser, so that its exit handler runs after every other.
struct runtime_release_at_unload {
  runtime_release_at_unload() {
    runtime_locks_back_on();
    use_static_guards();
    INJECTOR_RELEASE_RUNTIME_AT_UNLOAD();
  }
};

}  // namespace injector::toolchain

#define INJECTOR_PLUGIN_ENTRY_POINT()                                                                            \
  INJECTOR_RUNTIME_LOCKS_OFF_AT_LOAD()                                                                           \
  INJECTOR_INIT_FIRST const ::injector::toolchain::runtime_release_at_unload injector_runtime_release_at_unload; \
  INJECTOR_LIBRARY_ENTRY_POINT(DllMain, module, reason, reserved) {                                              \
    (void)module;                                                                                                \
    /* The run-time calls this before the exit handlers; reserved is set when the process                        \
       ends. */                                                                                                  \
    if (reason == 0) ::injector::module_patches::unload(reserved != nullptr);                                    \
    return 1;                                                                                                    \
  }
