#include "support/convention_call.h"

#include <cstddef>
#include <cstring>

#include "injector/toolchain.h"

namespace {

// What the assembly reads and writes, at the offsets it uses.
struct call_record {
  std::uint32_t routine;            // 0
  const std::uint32_t* words;       // 4
  std::uint32_t word_count;         // 8
  std::uint32_t ecx_in;             // 12
  std::uint32_t edx_in;             // 16
  std::uint32_t eax_out;            // 20
  std::uint32_t edx_out;            // 24
  std::uint32_t ebx_out;            // 28
  std::uint32_t esi_out;            // 32
  std::uint32_t edi_out;            // 36
  std::uint32_t ebp_out;            // 40
  std::uint32_t esp_at_call;        // 44
  std::uint32_t esp_after;          // 48
  std::uint32_t flags_after;        // 52
  std::uint32_t fpu_before;         // 56 (status word)
  std::uint32_t fpu_after;          // 60
  std::uint32_t fpu_pushed;         // 64 values the call left on the FPU stack
  std::uint32_t st0_bits[2];        // 68 the topmost of them
  std::uint32_t saved_esp;          // 76
  std::uint32_t caller_words_kept;  // 80: the two words above the arguments as the caller left them
};
static_assert(offsetof(call_record, caller_words_kept) == 80);

}  // namespace

// The record of the call under way: after the call every register may be the callee's, so the
// assembly finds it through this variable.
extern "C" void* convention_call_record;
void* convention_call_record = nullptr;

// On Linux the tests are position-independent: the variable is reached through the GOT's base.
#if defined(_WIN32)
#define RECORD_BASE_INTO_ECX ""
#define RECORD_CELL INJECTOR_ASM_NAME(convention_call_record)
#else
#define RECORD_BASE_INTO_ECX \
  "  call 9f\n"              \
  "9:\n"                     \
  "  popl %ecx\n"            \
  "  addl $_GLOBAL_OFFSET_TABLE_+(.-9b), %ecx\n"
#define RECORD_CELL "convention_call_record@GOTOFF(%ecx)"
#endif

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(make_convention_call) R"(
)" INJECTOR_ASM_NAME(make_convention_call) R"(:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %eax
  movl %esp, 76(%eax)
  # Aligned to 16 once two words of the caller's own and the arguments are pushed.
  movl 8(%eax), %ecx
  leal 8(,%ecx,4), %edx
  movl %esp, %ebx
  subl %edx, %ebx
  andl $-16, %ebx
  addl %edx, %ebx
  movl %ebx, %esp
  pushl $0x5AFEC0DE
  pushl $0x0DDBA110
  movl 4(%eax), %esi
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  fnstsw 56(%eax)
  movl %esp, 44(%eax)
  movl 12(%eax), %ecx
  movl 16(%eax), %edx
  movl (%eax), %eax
  movl $0xB0B0B0B0, %ebx
  movl $0x51515151, %esi
  movl $0xD1D1D1D1, %edi
  movl $0xEBEBEBEB, %ebp
  call *%eax
  # Results first, on whatever stack the callee left; then the record.
  pushl %edx
  pushl %eax
  pushl %ecx
)" RECORD_BASE_INTO_ECX R"(
  movl )" RECORD_CELL R"(, %eax
  popl %ecx
  popl 20(%eax)
  popl 24(%eax)
  movl %ebx, 28(%eax)
  movl %esi, 32(%eax)
  movl %edi, 36(%eax)
  movl %ebp, 40(%eax)
  movl %esp, 48(%eax)
  movl 44(%eax), %edx
  movl 8(%eax), %ecx
  leal (%edx,%ecx,4), %edx
  movl $0, 80(%eax)
  cmpl $0x0DDBA110, (%edx)
  jne 5f
  cmpl $0x5AFEC0DE, 4(%edx)
  jne 5f
  movl $1, 80(%eax)
5:
  pushfl
  popl 52(%eax)
  cld
  fnstsw 60(%eax)
  movzwl 56(%eax), %ecx
  shrl $11, %ecx
  movzwl 60(%eax), %edx
  shrl $11, %edx
  subl %edx, %ecx
  andl $7, %ecx
  movl %ecx, 64(%eax)
  jecxz 4f
  fstpl 68(%eax)
  decl %ecx
3:
  jecxz 4f
  fstp %st(0)
  decl %ecx
  jmp 3b
4:
  movl 76(%eax), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

  .globl )" INJECTOR_ASM_NAME(convention_breaker_removes_a_word) R"(
)" INJECTOR_ASM_NAME(convention_breaker_removes_a_word) R"(:
  ret $4
  .globl )" INJECTOR_ASM_NAME(convention_breaker_changes_esi_and_ebp) R"(
)" INJECTOR_ASM_NAME(convention_breaker_changes_esi_and_ebp) R"(:
  xorl %esi, %esi
  xorl %ebp, %ebp
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_overwrites_its_caller_s_words) R"(
)" INJECTOR_ASM_NAME(convention_breaker_overwrites_its_caller_s_words) R"(:
  movl $0, 4(%esp)
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_clobbers_ebx) R"(
)" INJECTOR_ASM_NAME(convention_breaker_clobbers_ebx) R"(:
  xorl %ebx, %ebx
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_clobbers_edi) R"(
)" INJECTOR_ASM_NAME(convention_breaker_clobbers_edi) R"(:
  xorl %edi, %edi
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_leaves_direction_set) R"(
)" INJECTOR_ASM_NAME(convention_breaker_leaves_direction_set) R"(:
  std
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_pushes_two_on_the_fpu_stack) R"(
)" INJECTOR_ASM_NAME(convention_breaker_pushes_two_on_the_fpu_stack) R"(:
  fld1
  fld1
  ret
  .globl )" INJECTOR_ASM_NAME(convention_breaker_returns_nothing_on_the_fpu_stack) R"(
)" INJECTOR_ASM_NAME(convention_breaker_returns_nothing_on_the_fpu_stack) R"(:
  ret
)");

extern "C" void make_convention_call(call_record* record);

namespace test_support {

namespace {

void note(convention_outcome& outcome, std::uint32_t fault, const char* what) {
  outcome.faults |= fault;
  if (!outcome.broken.empty()) outcome.broken += ", ";
  outcome.broken += what;
}

bool callee_removes(injector::convention convention) {
  return convention != injector::convention::c;
}

}  // namespace

convention_outcome call_by_convention(const convention_call& call) {
  call_record record{};
  record.routine = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(call.routine));
  record.words = call.stack_words.data();
  record.word_count = static_cast<std::uint32_t>(call.stack_words.size());
  record.ecx_in = call.ecx;
  record.edx_in = call.edx;
  // A call made inside the call (a callee that makes one of its own) has its own record.
  void* const outer = convention_call_record;
  convention_call_record = &record;
  make_convention_call(&record);
  convention_call_record = outer;

  convention_outcome outcome;
  outcome.eax = record.eax_out;
  outcome.edx = record.edx_out;
  std::memcpy(&outcome.st0, record.st0_bits, sizeof outcome.st0);
  if (record.ebx_out != 0xB0B0B0B0) note(outcome, fault_ebx, "EBX changed");
  if (record.esi_out != 0x51515151) note(outcome, fault_esi, "ESI changed");
  if (record.edi_out != 0xD1D1D1D1) note(outcome, fault_edi, "EDI changed");
  if (record.ebp_out != 0xEBEBEBEB) note(outcome, fault_ebp, "EBP changed");
  const std::uint32_t removed = callee_removes(call.convention) ? 4 * record.word_count : 0;
  if (record.esp_after != record.esp_at_call + removed) note(outcome, fault_stack, "the stack pointer moved");
  if (record.caller_words_kept == 0) note(outcome, fault_stack, "the caller's stack words changed");
  if ((record.flags_after & 0x400) != 0) note(outcome, fault_direction, "the direction flag is set");
  const std::uint32_t expected_pushed = call.result == result_register::st0 ? 1 : 0;
  if (record.fpu_pushed != expected_pushed) note(outcome, fault_fpu, "the FPU stack depth changed");
  return outcome;
}

}  // namespace test_support
