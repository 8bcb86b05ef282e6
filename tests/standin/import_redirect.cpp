/*
 * Walks a loaded module's import directory to kernel32's entries, finds the function by name and
 * swaps the address through which that module calls it.
 */
#include "standin/import_redirect.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace standin {

bool redirect_kernel32_import(void* module, const char* function, const void* replacement, void** original) {
  auto* const base = static_cast<std::uint8_t*>(module);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (_stricmp(reinterpret_cast<const char*>(base + library->Name), "kernel32.dll") != 0) continue;
    // Two parallel arrays: the loader overwrites the cells with addresses, so the names have to be
    // read from the other table, entry by entry alongside.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* cells = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++cells) {
      // An import by ordinal carries no name, so its value must not be followed as an offset to
      // one.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(name->Name), function) != 0) continue;
      *original = reinterpret_cast<void*>(cells->u1.Function);
      DWORD previous = 0;
      VirtualProtect(&cells->u1.Function, sizeof cells->u1.Function, PAGE_READWRITE, &previous);
      // The original was handed out before this write, so a replacement entered at once by another
      // thread can already call it.
      cells->u1.Function = reinterpret_cast<DWORD>(replacement);
      VirtualProtect(&cells->u1.Function, sizeof cells->u1.Function, previous, &previous);
      return true;
    }
  }
  return false;
}

}  // namespace standin
