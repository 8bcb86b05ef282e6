#include "test_host/call_through_site.h"

#include <cstring>

#include "injector/toolchain.h"

// The game's side of the call, in assembly so that no compiler stands between the call site and
// the code under test. The host calls it from one thread at a time: it keeps its state in
// globals. The site's call returns to the jump after it, which comes back here.
extern "C" {
std::uint32_t test_host_saved_esp;
std::uint32_t test_host_argument_bytes;
std::uint32_t test_host_site;
std::int32_t test_host_result;
std::uint32_t INJECTOR_CDECL test_host_call(const std::int32_t* arguments, std::uint32_t count);
void test_host_return_from_site();
}

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(test_host_call) R"(
)" INJECTOR_ASM_NAME(test_host_call) R"(:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %esi           # arguments
  movl 24(%esp), %ecx           # count
  movl %esp, )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(
  leal (,%ecx,4), %eax
  movl %eax, )" INJECTOR_ASM_NAME(test_host_argument_bytes) R"(
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl $0xB0B0B0B0, %ebx
  movl $0x51515151, %esi
  movl $0xD1D1D1D1, %edi
  movl $0xEBEBEBEB, %ebp
  cld
  jmp *)" INJECTOR_ASM_NAME(test_host_site) R"(

  .globl )" INJECTOR_ASM_NAME(test_host_return_from_site) R"(
)" INJECTOR_ASM_NAME(test_host_return_from_site) R"(:
  movl %eax, )" INJECTOR_ASM_NAME(test_host_result) R"(
  xorl %eax, %eax
  cmpl $0xB0B0B0B0, %ebx
  je 3f
  orl $1, %eax
3:
  cmpl $0x51515151, %esi
  je 4f
  orl $2, %eax
4:
  cmpl $0xD1D1D1D1, %edi
  je 5f
  orl $4, %eax
5:
  cmpl $0xEBEBEBEB, %ebp
  je 6f
  orl $8, %eax
6:
  pushfl
  testl $0x400, (%esp)
  popl %ecx
  jz 7f
  orl $32, %eax
  cld
7:
  addl )" INJECTOR_ASM_NAME(test_host_argument_bytes) R"(, %esp
  cmpl )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(, %esp
  je 8f
  orl $16, %eax
8:
  movl )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

namespace test_host {

namespace {

void write_branch(std::uint8_t* at, std::uint8_t opcode, const void* target) {
  const auto from = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at) + 5);
  const std::uint32_t displacement = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target)) - from;
  at[0] = opcode;
  std::memcpy(at + 1, &displacement, sizeof displacement);
}

}  // namespace

void lay_out_call_site(std::uint8_t* site, const void* routine) {
  write_branch(site, 0xE8, routine);
  write_branch(site + 5, 0xE9, reinterpret_cast<const void*>(&test_host_return_from_site));
}

call_outcome call_through_site(const std::uint8_t* site, const std::int32_t* arguments, std::uint32_t count) {
  test_host_site = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(site));
  const std::uint32_t faults = test_host_call(arguments, count);
  return {test_host_result, faults};
}

}  // namespace test_host
