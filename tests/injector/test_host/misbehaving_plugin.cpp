// A plugin that breaks one thing the game relies on, for the test host's own tests: it sends the
// call at 0x5F0004 through a detour that lets the routine run, then does what the environment
// variable MISBEHAVIOUR names before returning to the game.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "injector/toolchain.h"
#include "redirect_call.h"

extern "C" {
std::uint32_t misbehaving_destination;
std::uint32_t misbehaving_return;
std::uint32_t misbehaviour;
void misbehaving_detour();
}

// After the routine: 1 clobbers EBX, 2 EDI, 3 EBP; 4 sets the direction flag; 5 pushes onto the
// x87 stack, 6 pops from it; 7 leaves a word on the stack; 8 adds one to ST0; 9 sets the upper
// half of EAX; 10 adds one to EDX; 11 pushes and pops the x87 stack, leaving it as it was; 12
// uses an MMX register without EMMS, which leaves every x87 register taken.
asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(misbehaving_detour) R"(
)" INJECTOR_ASM_NAME(misbehaving_detour) R"(:
  popl )" INJECTOR_ASM_NAME(misbehaving_return) R"(
  pushl $1f
  jmp *)" INJECTOR_ASM_NAME(misbehaving_destination) R"(
1:
  pushl %ecx
  movl )" INJECTOR_ASM_NAME(misbehaviour) R"(, %ecx
  cmpl $1, %ecx
  jne 2f
  movl $0, %ebx
2:
  cmpl $2, %ecx
  jne 3f
  movl $0, %edi
3:
  cmpl $3, %ecx
  jne 4f
  movl $0, %ebp
4:
  cmpl $4, %ecx
  jne 5f
  std
5:
  cmpl $5, %ecx
  jne 6f
  fld1
6:
  cmpl $6, %ecx
  jne 7f
  fstp %st(0)
7:
  cmpl $8, %ecx
  jne 8f
  fld1
  faddp
8:
  cmpl $9, %ecx
  jne 9f
  orl $0xABCD0000, %eax
9:
  cmpl $10, %ecx
  jne 10f
  incl %edx
10:
  cmpl $11, %ecx
  jne 11f
  fldz
  fstp %st(0)
11:
  cmpl $12, %ecx
  jne 13f
  movd %eax, %mm0
13:
  cmpl $7, %ecx
  popl %ecx
  jne 12f
  pushl $0
12:
  jmp *)" INJECTOR_ASM_NAME(misbehaving_return) R"(
)");

namespace {

auto* const site = reinterpret_cast<std::uint8_t*>(0x5F0004);
std::uint8_t saved[5];
bool detoured = false;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    char text[16] = {};
    GetEnvironmentVariableA("MISBEHAVIOUR", text, sizeof text);
    misbehaviour = static_cast<std::uint32_t>(std::atoi(text));
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(site, &region, sizeof region) != 0 && region.State == MEM_COMMIT && *site == 0xE8) {
      DWORD previous = 0;
      VirtualProtect(site, 5, PAGE_EXECUTE_READWRITE, &previous);
      misbehaving_destination = redirect_call(site, reinterpret_cast<const void*>(&misbehaving_detour), saved);
      VirtualProtect(site, 5, previous, &previous);
      detoured = true;
    }
  } else if (reason == DLL_PROCESS_DETACH && detoured) {
    DWORD previous = 0;
    VirtualProtect(site, 5, PAGE_EXECUTE_READWRITE, &previous);
    std::memcpy(site, saved, 5);
    VirtualProtect(site, 5, previous, &previous);
  }
  return TRUE;
}
