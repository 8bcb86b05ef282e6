// A jump written over the entry of one of the system's own routines (kernel32's VirtualProtect
// or VirtualAlloc), for every caller in the process, until it is destroyed: how the stand-in
// refuses the kernel calls a DLL makes from the moment it loads, before its import table can be
// reached. The replacement must not call the routine; the kernel's own calls beneath it are
// there for that (nt_protect, nt_allocate).
#pragma once

#include <cstdint>

namespace standin {

class kernel_entry_patch {
 public:
  kernel_entry_patch(const char* kernel32_function, const void* replacement);
  ~kernel_entry_patch();
  kernel_entry_patch(const kernel_entry_patch&) = delete;
  kernel_entry_patch& operator=(const kernel_entry_patch&) = delete;

  bool patched() const { return entry_ != nullptr; }

 private:
  std::uint8_t* entry_ = nullptr;
  std::uint8_t kept_[5] = {};
};

// VirtualProtect and VirtualAlloc as the kernel does them, beneath kernel32.
bool nt_protect(void* address, std::uint32_t size, std::uint32_t protection, unsigned long* previous);
void* nt_allocate(void* address, std::uint32_t size, std::uint32_t type, std::uint32_t protection);

// Whether address lies in the code of a module whose file name holds name.
bool in_module_named(const void* address, const char* name);

}  // namespace standin
