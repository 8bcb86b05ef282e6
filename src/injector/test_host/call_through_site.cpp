#include "test_host/call_through_site.h"

#include <cstring>

#include "injector/detail/code_access.h"
#include "injector/toolchain.h"
#include "patching/relative_branch.h"

// The game's side of the call and the routine it calls, in assembly so that no compiler stands
// between the call site and the code under test. The host calls from one thread at a time: the
// state is kept in globals.
extern "C" {
// The call.
std::uint32_t test_host_saved_esp;
std::uint32_t test_host_caller_removes;  // bytes of arguments the caller takes off after the call
std::uint32_t test_host_site;
std::uint32_t test_host_ecx;
std::uint32_t test_host_edx;
std::uint32_t test_host_result_on_x87;
std::uint32_t test_host_eax_after;
std::uint32_t test_host_edx_after;
long double test_host_st0_after;
std::uint16_t test_host_fpu_environment[14];  // control word at 0, status at 2, tags at 4
std::uint32_t INJECTOR_CDECL test_host_call(const std::int32_t* stack_words, std::uint32_t count);
void test_host_return_from_site();

// The routine.
std::uint32_t test_host_routine_ecx;
std::uint32_t test_host_routine_edx;
std::uint32_t test_host_routine_eax_result;
std::uint32_t test_host_routine_edx_result;
std::uint32_t test_host_routine_loads;  // 0: nothing on the x87 stack; 1 float, 2 double, 3 long double
float test_host_routine_float;
double test_host_routine_double;
long double test_host_routine_long_double;
std::uint32_t test_host_routine_removes;  // bytes of arguments the routine takes off as it returns
void test_host_routine();
void INJECTOR_CDECL test_host_compute(const std::uint32_t* stack_words);
}

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(test_host_call) R"(
)" INJECTOR_ASM_NAME(test_host_call) R"(:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  fnclex
  movl 20(%esp), %esi           # stack words
  movl 24(%esp), %ecx           # count
  movl %esp, )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl )" INJECTOR_ASM_NAME(test_host_ecx) R"(, %ecx
  movl )" INJECTOR_ASM_NAME(test_host_edx) R"(, %edx
  movl $0xB0B0B0B0, %ebx
  movl $0x51515151, %esi
  movl $0xD1D1D1D1, %edi
  movl $0xEBEBEBEB, %ebp
  cld
  jmp *)" INJECTOR_ASM_NAME(test_host_site) R"(

  .globl )" INJECTOR_ASM_NAME(test_host_return_from_site) R"(
)" INJECTOR_ASM_NAME(test_host_return_from_site) R"(:
  movl %eax, )" INJECTOR_ASM_NAME(test_host_eax_after) R"(
  movl %edx, )" INJECTOR_ASM_NAME(test_host_edx_after) R"(
  cmpl $0, )" INJECTOR_ASM_NAME(test_host_result_on_x87) R"(
  je 1f
  fstpt )" INJECTOR_ASM_NAME(test_host_st0_after) R"(
1:
  fnstenv )" INJECTOR_ASM_NAME(test_host_fpu_environment) R"(
  fldcw )" INJECTOR_ASM_NAME(test_host_fpu_environment) R"(     # fnstenv masked every exception
  fnclex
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
  testw $0x3840, )" INJECTOR_ASM_NAME(test_host_fpu_environment) R"(+4   # the top moved, or the stack over- or underflowed
  jnz 10f
  cmpw $0xFFFF, )" INJECTOR_ASM_NAME(
    test_host_fpu_environment) R"(+8   # every register empty (MMX use without EMMS leaves them taken)
  je 8f
10:
  orl $64, %eax
  fninit
8:
  addl )" INJECTOR_ASM_NAME(test_host_caller_removes) R"(, %esp
  cmpl )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(, %esp
  je 9f
  orl $16, %eax
9:
  movl )" INJECTOR_ASM_NAME(test_host_saved_esp) R"(, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

  .globl )" INJECTOR_ASM_NAME(test_host_routine) R"(
)" INJECTOR_ASM_NAME(test_host_routine) R"(:
  movl %ecx, )" INJECTOR_ASM_NAME(test_host_routine_ecx) R"(
  movl %edx, )" INJECTOR_ASM_NAME(test_host_routine_edx) R"(
  leal 4(%esp), %eax
  pushl %eax
  call )" INJECTOR_ASM_NAME(test_host_compute) R"(
  addl $4, %esp
  movl )" INJECTOR_ASM_NAME(test_host_routine_loads) R"(, %ecx
  cmpl $1, %ecx
  jne 1f
  flds )" INJECTOR_ASM_NAME(test_host_routine_float) R"(
  jmp 3f
1:
  cmpl $2, %ecx
  jne 2f
  fldl )" INJECTOR_ASM_NAME(test_host_routine_double) R"(
  jmp 3f
2:
  cmpl $3, %ecx
  jne 3f
  fldt )" INJECTOR_ASM_NAME(test_host_routine_long_double) R"(
3:
  movl )" INJECTOR_ASM_NAME(test_host_routine_eax_result) R"(, %eax
  movl )" INJECTOR_ASM_NAME(test_host_routine_edx_result) R"(, %edx
  popl %ecx
  addl )" INJECTOR_ASM_NAME(test_host_routine_removes) R"(, %esp
  jmp *%ecx
)");

namespace test_host {

namespace {

// What the routine makes of the call it is given, set before each call.
struct routine_setup {
  call_convention convention = call_convention::cdecl_call;
  result_kind result = result_kind::int32;
  std::uint32_t argument_count = 0;
  std::int32_t scale = 1;
  bool reached = false;
  std::int64_t value = 0;
};
routine_setup routine;

std::uint32_t register_count(call_convention convention, std::uint32_t argument_count) {
  const std::uint32_t in_registers = register_arguments(convention);
  return argument_count < in_registers ? argument_count : in_registers;
}

std::int64_t sum_times_scale(std::int64_t sum, std::int32_t scale) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) * static_cast<std::uint64_t>(scale));
}

void write_branch(std::uint8_t* at, std::uint8_t opcode, const void* target) {
  injector::relative_branch{opcode, injector::address_value(target)}.encode(injector::address_value(at), at);
}

}  // namespace

}  // namespace test_host

// The routine's arguments: the register ones it was entered with, then the stack words.
void INJECTOR_CDECL test_host_compute(const std::uint32_t* stack_words) {
  using namespace test_host;
  const std::uint32_t in_registers = register_count(routine.convention, routine.argument_count);
  const std::uint32_t registers[] = {test_host_routine_ecx, test_host_routine_edx};
  std::int64_t sum = 0;
  for (std::uint32_t at = 0; at < routine.argument_count; ++at) {
    const std::uint32_t word = at < in_registers ? registers[at] : stack_words[at - in_registers];
    sum += static_cast<std::int32_t>(word);
  }
  const std::int64_t value = sum_times_scale(sum, routine.scale);
  routine.reached = true;
  routine.value = value;
  test_host_routine_eax_result = static_cast<std::uint32_t>(value);
  test_host_routine_edx_result = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
  test_host_routine_float = static_cast<float>(value);
  test_host_routine_double = static_cast<double>(value);
  test_host_routine_long_double = static_cast<long double>(value);
  test_host_routine_loads = routine.result == result_kind::float32   ? 1
                            : routine.result == result_kind::float64 ? 2
                            : routine.result == result_kind::float80 ? 3
                                                                     : 0;
  const std::uint32_t stack_count = routine.argument_count - in_registers;
  test_host_routine_removes = callee_removes_arguments(routine.convention) ? 4 * stack_count : 0;
}

namespace test_host {

std::int64_t routine_value(const host_call& call) {
  std::int64_t sum = 0;
  for (const std::int32_t argument : call.arguments)
    sum += argument;
  return sum_times_scale(sum, call.scale);
}

void lay_out_call_site(std::uint8_t* site) {
  write_branch(site, injector::relative_branch::call, reinterpret_cast<const void*>(&test_host_routine));
  write_branch(site + injector::relative_branch::size, injector::relative_branch::jump,
               reinterpret_cast<const void*>(&test_host_return_from_site));
}

std::uint8_t* lay_out_entry(std::uint8_t* entry) {
  // mov edi, edi; push ebp; mov ebp, esp; pop ebp; then on to the routine: several instructions
  // before the first 5 bytes end, as routines begin
  const std::uint8_t prologue[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D};
  std::memcpy(entry, prologue, sizeof prologue);
  write_branch(entry + sizeof prologue, injector::relative_branch::jump,
               reinterpret_cast<const void*>(&test_host_routine));
  std::uint8_t* const caller = entry + entry_caller_offset;
  write_branch(caller, injector::relative_branch::call, entry);
  write_branch(caller + injector::relative_branch::size, injector::relative_branch::jump,
               reinterpret_cast<const void*>(&test_host_return_from_site));
  return caller;
}

std::uint8_t* lay_out_mid(std::uint8_t* code) {
  write_branch(code, injector::relative_branch::call, reinterpret_cast<const void*>(&test_host_routine));
  // mov eax, eax; lea esi, [esi + 0]: two instructions that change nothing, for the hook's jump
  const std::uint8_t unchanging[] = {0x89, 0xC0, 0x8D, 0x76, 0x00};
  std::memcpy(code + mid_call_offset, unchanging, sizeof unchanging);
  write_branch(code + mid_call_offset + sizeof unchanging, injector::relative_branch::jump,
               reinterpret_cast<const void*>(&test_host_return_from_site));
  return code;
}

std::uint8_t* lay_out_slot(std::uint8_t* slot) {
  const std::uint32_t routine_address = injector::address_value(reinterpret_cast<const void*>(&test_host_routine));
  std::memcpy(slot, &routine_address, 4);
  std::uint8_t* const caller = slot + slot_caller_offset;
  const std::uint32_t slot_address = injector::address_value(slot);
  caller[0] = 0xFF;  // call dword [slot]
  caller[1] = 0x15;
  std::memcpy(caller + 2, &slot_address, 4);
  write_branch(caller + 6, injector::relative_branch::jump, reinterpret_cast<const void*>(&test_host_return_from_site));
  return caller;
}

call_outcome call_through_site(const std::uint8_t* site, const host_call& call) {
  const auto count = static_cast<std::uint32_t>(call.arguments.size());
  const std::uint32_t in_registers = register_count(call.convention, count);
  routine = {call.convention, call.result, count, call.scale};
  test_host_site = injector::address_value(site);
  test_host_ecx = in_registers > 0 ? static_cast<std::uint32_t>(call.arguments[0]) : 0xCCCCCCCC;
  test_host_edx = in_registers > 1 ? static_cast<std::uint32_t>(call.arguments[1]) : 0xCCCCCCCC;
  const std::uint32_t stack_count = count - in_registers;
  test_host_caller_removes = callee_removes_arguments(call.convention) ? 0 : 4 * stack_count;
  test_host_result_on_x87 = returned_on_the_x87_stack(call.result) ? 1 : 0;
  const std::uint32_t faults = test_host_call(call.arguments.data() + in_registers, stack_count);
  call_outcome outcome{result_in_registers(call.result, test_host_eax_after, test_host_edx_after, test_host_st0_after),
                       faults};
  if (call.result == result_kind::none) {
    outcome.result.reached = routine.reached;
    outcome.result.integer = routine.value;
  }
  return outcome;
}

}  // namespace test_host
