// A DLL that does nothing, built like the plugin: what loading and unloading alone cost.
#include "injector/toolchain.h"

INJECTOR_LIBRARY_ENTRY_POINT(DllMain, module, reason, reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}
