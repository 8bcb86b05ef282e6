// A careless plugin, for the test host's own tests: it sends the call at 0x5F0004 through code
// that clobbers ESI, and when it puts the call back it leaves the page writable. The host must
// catch both.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "injector/toolchain.h"
#include "redirect_call.h"

extern "C" {
std::uint32_t careless_destination;
void careless_detour();
}

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(careless_detour) R"(
)" INJECTOR_ASM_NAME(careless_detour) R"(:
  xorl %esi, %esi
  jmp *)" INJECTOR_ASM_NAME(careless_destination) R"(
)");

namespace {

auto* const site = reinterpret_cast<std::uint8_t*>(0x5F0004);
std::uint8_t saved[5];

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DWORD previous = 0;
    VirtualProtect(site, 5, PAGE_EXECUTE_READWRITE, &previous);
    careless_destination = redirect_call(site, reinterpret_cast<const void*>(&careless_detour), saved);
  } else if (reason == DLL_PROCESS_DETACH) {
    std::memcpy(site, saved, 5);
  }
  return TRUE;
}
