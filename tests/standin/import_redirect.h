// Points one entry of a loaded module's import table somewhere else: how the stand-in sees and
// steers the kernel calls the plugin makes, without touching anyone else's.
#pragma once

namespace standin {

// Replaces module's import of kernel32's function with replacement; original receives what it
// led to. False when the module imports no such function.
bool redirect_kernel32_import(void* module, const char* function, const void* replacement, void** original);

}  // namespace standin
