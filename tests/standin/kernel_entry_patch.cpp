/*
 * Replaces the first five bytes of a kernel32 routine with a relative jump and puts them back on
 * destruction. Page protection is changed through ntdll directly, so the bytes can still be
 * written and restored while VirtualProtect itself is the patched routine.
 */
#include "standin/kernel_entry_patch.h"

#include <windows.h>

#include <cstring>

namespace standin {

namespace {

using nt_protect_routine = LONG(NTAPI*)(HANDLE, void**, SIZE_T*, ULONG, ULONG*);
using nt_allocate_routine = LONG(NTAPI*)(HANDLE, void**, ULONG_PTR, SIZE_T*, ULONG, ULONG);

template <typename Routine>
Routine from_ntdll(const char* name) {
  return reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

void write_entry(std::uint8_t* entry, const std::uint8_t* bytes) {
  unsigned long previous = 0;
  nt_protect(entry, 5, PAGE_EXECUTE_READWRITE, &previous);
  std::memcpy(entry, bytes, 5);
  nt_protect(entry, 5, previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), entry, 5);
}

}  // namespace

bool nt_protect(void* address, std::uint32_t size, std::uint32_t protection, unsigned long* previous) {
  static const auto routine = from_ntdll<nt_protect_routine>("NtProtectVirtualMemory");
  // The kernel rounds the base and length to whole pages and writes them back, so it gets local
  // copies.
  void* base = address;
  SIZE_T length = size;
  ULONG old = 0;
  const LONG status = routine(GetCurrentProcess(), &base, &length, protection, &old);
  if (previous != nullptr) *previous = old;
  // A negative status is a failure: 0xC0000005 is below zero as a LONG, while 0 is success.
  return status >= 0;
}

void* nt_allocate(void* address, std::uint32_t size, std::uint32_t type, std::uint32_t protection) {
  static const auto routine = from_ntdll<nt_allocate_routine>("NtAllocateVirtualMemory");
  void* base = address;
  SIZE_T length = size;
  return routine(GetCurrentProcess(), &base, 0, &length, type, protection) >= 0 ? base : nullptr;
}

bool in_module_named(const void* address, const char* name) {
  HMODULE module = nullptr;
  // The reference count stays unchanged, so asking about an address does not keep its module
  // loaded.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(address), &module)) {
    return false;
  }
  char file[MAX_PATH] = {};
  GetModuleFileNameA(module, file, sizeof file);
  // The comparison is case-sensitive and covers the full path.
  return std::strstr(file, name) != nullptr;
}

kernel_entry_patch::kernel_entry_patch(const char* kernel32_function, const void* replacement) {
  auto* const entry = reinterpret_cast<std::uint8_t*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), kernel32_function)));
  if (entry == nullptr) return;
  std::memcpy(kept_, entry, 5);
  std::uint8_t jump[5] = {0xE9};
  // Counted from the end of the jump: an entry at 0x1000 and a replacement at 0x3000 give 0x1FFB.
  const auto displacement = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(replacement) -
                                                       (reinterpret_cast<std::uintptr_t>(entry) + 5));
  std::memcpy(jump + 1, &displacement, 4);
  write_entry(entry, jump);
  // Set only once the jump is written; while it is null, patched() is false and the destructor
  // restores nothing.
  entry_ = entry;
}

kernel_entry_patch::~kernel_entry_patch() {
  if (entry_ != nullptr) write_entry(entry_, kept_);
}

}  // namespace standin
