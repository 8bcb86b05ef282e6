// The caller's side of the game's member-call convention, in assembly so that nothing of the
// test's own compiler stands between the game and the routine under test. The stack is
// 16-byte aligned at the call, as the Linux ABI (and its sanitizers) expect.
#include "injector/toolchain.h"
#include "support/host_game.h"

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(call_as_game) R"(
)" INJECTOR_ASM_NAME(call_as_game) R"(:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %eax
  movl 24(%esp), %ecx
  movl %esp, %edx
  andl $-16, %esp
  pushl %edx
  pushl %edx
  pushl $0x5AFEC0DE
  pushl $0x0DDBA110
  movl $0xB0B0B0B0, %ebx
  movl $0x51515151, %esi
  movl $0xD1D1D1D1, %edi
  movl $0xEBEBEBEB, %ebp
  call *%eax
  xorl %eax, %eax
  cmpl $0xB0B0B0B0, %ebx
  je 1f
  orl $1, %eax
1:
  cmpl $0x51515151, %esi
  je 2f
  orl $2, %eax
2:
  cmpl $0xD1D1D1D1, %edi
  je 3f
  orl $4, %eax
3:
  cmpl $0xEBEBEBEB, %ebp
  je 4f
  orl $8, %eax
4:
  cmpl $0x0DDBA110, (%esp)
  jne 5f
  cmpl $0x5AFEC0DE, 4(%esp)
  je 6f
5:
  orl $16, %eax
6:
  movl 8(%esp), %esp  # two copies, so that one is still found when the callee popped a word
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

// Callees that break the convention, to show that call_as_game notices.
asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(convention_breaker_pops_a_word) R"(
)" INJECTOR_ASM_NAME(convention_breaker_pops_a_word) R"(:
  ret $4
  .globl )" INJECTOR_ASM_NAME(convention_breaker_clobbers_esi_and_ebp) R"(
)" INJECTOR_ASM_NAME(convention_breaker_clobbers_esi_and_ebp) R"(:
  xorl %esi, %esi
  xorl %ebp, %ebp
  ret
)");
