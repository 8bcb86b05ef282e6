#include "standin/single_step.h"

#include <windows.h>

#include <cstring>

#include "injector/toolchain.h"

extern "C" {
// The stepped call: the trap flag from the call instruction on, off again once it has returned.
std::uint32_t INJECTOR_CDECL standin_stepped_call(const void* target, std::uint32_t ecx);
void standin_stepped_call_returned();
}

asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(standin_stepped_call) R"(
)" INJECTOR_ASM_NAME(standin_stepped_call) R"(:
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl %ebp
  movl 20(%esp), %eax
  movl 24(%esp), %ecx
  pushfl
  orl $0x100, (%esp)
  popfl
  call *%eax
  .globl )" INJECTOR_ASM_NAME(standin_stepped_call_returned) R"(
)" INJECTOR_ASM_NAME(standin_stepped_call_returned) R"(:
  pushfl
  andl $0xFFFFFEFF, (%esp)
  popfl
  popl %ebp
  popl %edi
  popl %esi
  popl %ebx
  ret
)");

namespace standin {

struct stepping {
  const void* target = nullptr;
  std::uint32_t ecx = 0;
  std::uint32_t hold_at = 0;
  bool skip_host_code = false;
  DWORD thread_id = 0;
  volatile LONG steps = 0;
  volatile LONG held_address = 0;
  volatile LONG result = 0;
  HANDLE held = nullptr;
  HANDLE go_on = nullptr;
  void* handler = nullptr;
};
namespace {

stepping* current = nullptr;

// Code that is neither the game's, nor a plugin's, nor a forwarder's: the stand-in program's own
// (its image less its first section, the game's range), and the system's libraries.
bool in_host_code(DWORD address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) == 0) return false;
  if (region.Type != MEM_IMAGE) return false;  // a forwarder
  const auto base = reinterpret_cast<DWORD>(region.AllocationBase);
  if (base == reinterpret_cast<DWORD>(GetModuleHandleA(nullptr))) {
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* const first = IMAGE_FIRST_SECTION(nt);
    return address >= base + first->VirtualAddress + first->Misc.VirtualSize;
  }
  char name[MAX_PATH] = {};
  GetModuleFileNameA(reinterpret_cast<HMODULE>(region.AllocationBase), name, sizeof name);
  return std::strstr(name, "cause_of_death") == nullptr;  // a plugin's code is stepped through
}

LONG CALLBACK on_single_step(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP) return EXCEPTION_CONTINUE_SEARCH;
  stepping* const s = current;
  if (s == nullptr || GetCurrentThreadId() != s->thread_id) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT& context = *exception->ContextRecord;
  if (context.Eip == reinterpret_cast<DWORD>(&standin_stepped_call_returned)) {
    context.EFlags &= ~0x100u;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (s->skip_host_code && context.Dr7 == 0 && in_host_code(context.Eip)) {
    // The stand-in's own recording code, entered from the game's routine: run it unstepped, and
    // step again from where it returns (a breakpoint on the return address on top of the stack).
    context.Dr0 = *reinterpret_cast<const DWORD*>(context.Esp);
    context.Dr7 = 1;
    context.EFlags &= ~0x100u;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (context.Dr7 != 0) {
    context.Dr7 = 0;
    context.Dr0 = 0;
  }
  const LONG step = InterlockedIncrement(&s->steps);
  if (static_cast<std::uint32_t>(step) == s->hold_at) {
    s->held_address = static_cast<LONG>(context.Eip);
    SetEvent(s->held);
    WaitForSingleObject(s->go_on, INFINITE);
    context.EFlags &= ~0x100u;  // and on without stepping
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  context.EFlags |= 0x100u;
  return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI run(void* parameter) {
  auto* const s = static_cast<stepping*>(parameter);
  s->result = static_cast<LONG>(standin_stepped_call(s->target, s->ecx));
  SetEvent(s->held);  // also when it was never held
  return 0;
}

}  // namespace

stepped_thread::stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, bool skip_host_code)
    : state_(std::make_unique<stepping>()) {
  stepping* const s = state_.get();
  s->skip_host_code = skip_host_code;
  s->target = target;
  s->ecx = ecx;
  s->hold_at = hold_at;
  s->held = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s->go_on = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s->handler = AddVectoredExceptionHandler(1, on_single_step);
  current = s;
  thread_ = CreateThread(nullptr, 0, run, s, CREATE_SUSPENDED, &s->thread_id);
  ResumeThread(thread_);
}

stepped_thread::~stepped_thread() {
  release();
  join();
  current = nullptr;
  RemoveVectoredExceptionHandler(state_->handler);
  CloseHandle(state_->held);
  CloseHandle(state_->go_on);
  CloseHandle(thread_);
}

bool stepped_thread::wait_until_held() {
  WaitForSingleObject(state_->held, INFINITE);
  return state_->held_address != 0;
}

void stepped_thread::release() {
  SetEvent(state_->go_on);
}

void stepped_thread::end() {
  TerminateThread(thread_, 0);
  WaitForSingleObject(thread_, INFINITE);
}

std::uint32_t stepped_thread::join() {
  WaitForSingleObject(thread_, INFINITE);
  return static_cast<std::uint32_t>(state_->result);
}

std::uint32_t stepped_thread::instructions() const {
  return static_cast<std::uint32_t>(state_->steps);
}

std::uint32_t stepped_thread::held_at() const {
  return static_cast<std::uint32_t>(state_->held_address);
}

}  // namespace standin
