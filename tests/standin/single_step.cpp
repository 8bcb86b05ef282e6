#include "standin/single_step.h"

#include <windows.h>

#include <algorithm>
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
  // Tracing: the addresses of the instructions stepped, in a buffer made before the run.
  std::vector<std::uint32_t> addresses;
  // Breakpoint mode: the place to stop at, executions seen, and whether the breakpoint is off
  // for one step past the address it just stopped at.
  bool at_breakpoint = false;
  stepped_thread::place breakpoint{0, 0};
  std::uint32_t executions = 0;
  bool stepping_past = false;
  // The thread that made it, and whether the stepped thread stood where it held that one (and
  // every other thread) suspended: then it is not held, as nothing else could run meanwhile.
  HANDLE controller = nullptr;
  bool holding_the_others = false;
  // Set before go_on when the held thread is to end where it stands.
  volatile LONG end_here = 0;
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

void hold_here(stepping* s, CONTEXT& context) {
  s->held_address = static_cast<LONG>(context.Eip);
  const DWORD suspended_before = SuspendThread(s->controller);
  ResumeThread(s->controller);
  if (suspended_before != 0) {
    s->holding_the_others = true;
    SetEvent(s->held);
    context.EFlags &= ~0x100u;
    return;
  }
  SetEvent(s->held);
  WaitForSingleObject(s->go_on, INFINITE);
  // Ended where it stands: none of its frames returns or unwinds, as when it is killed; by the
  // thread itself, so that the system takes its stack back (a killed thread's stays).
  if (s->end_here != 0) ExitThread(0);
  context.EFlags &= ~0x100u;  // and on without stepping
}

constexpr DWORD breakpoint_one_on = 0x4;  // Dr7: Dr1 enabled, on execution

// Breakpoint mode: the first step arms the breakpoint; at each stop on its address that is not
// the chosen execution, one step past it with the breakpoint off, then on again.
LONG on_breakpoint_event(stepping* s, CONTEXT& context) {
  context.Dr1 = s->breakpoint.address;
  if (context.Eip == s->breakpoint.address && !s->stepping_past) {
    if (++s->executions == s->breakpoint.execution) {
      hold_here(s, context);
      context.Dr7 = 0;
      return EXCEPTION_CONTINUE_EXECUTION;
    }
    s->stepping_past = true;
    context.Dr7 = 0;
    context.EFlags |= 0x100u;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  s->stepping_past = false;
  if (context.Eip == s->breakpoint.address) {  // an instruction that runs again at once
    return on_breakpoint_event(s, context);
  }
  context.Dr7 = breakpoint_one_on;
  context.EFlags &= ~0x100u;
  return EXCEPTION_CONTINUE_EXECUTION;
}

LONG CALLBACK on_single_step(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP) return EXCEPTION_CONTINUE_SEARCH;
  stepping* const s = current;
  if (s == nullptr || GetCurrentThreadId() != s->thread_id) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT& context = *exception->ContextRecord;
  if (context.Eip == reinterpret_cast<DWORD>(&standin_stepped_call_returned)) {
    context.EFlags &= ~0x100u;
    context.Dr7 = 0;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (s->at_breakpoint) return on_breakpoint_event(s, context);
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
  if (static_cast<std::uint32_t>(step) <= s->addresses.size()) s->addresses[step - 1] = context.Eip;
  if (static_cast<std::uint32_t>(step) == s->hold_at) {
    hold_here(s, context);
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

namespace {

// Longest path a trace keeps.
constexpr std::size_t traced_instructions = 20000;

}  // namespace

stepped_thread::stepped_thread(const void* target, std::uint32_t ecx, place hold_at)
    : stepped_thread(target, ecx, 0, hold_at, false) {}

stepped_thread::stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, bool skip_host_code)
    : stepped_thread(target, ecx, hold_at, place{0, 0}, skip_host_code) {}

stepped_thread::stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, place breakpoint,
                               bool skip_host_code)
    : state_(std::make_unique<stepping>()) {
  stepping* const s = state_.get();
  s->skip_host_code = skip_host_code;
  s->target = target;
  s->ecx = ecx;
  s->hold_at = hold_at;
  s->at_breakpoint = breakpoint.address != 0;
  s->breakpoint = breakpoint;
  if (hold_at == 0 && !s->at_breakpoint) s->addresses.resize(traced_instructions);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &s->controller, THREAD_SUSPEND_RESUME,
                  FALSE, 0);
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
  CloseHandle(state_->controller);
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
  state_->end_here = 1;
  SetEvent(state_->go_on);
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

std::uint32_t stepped_thread::thread_id() const {
  return state_->thread_id;
}

bool stepped_thread::held_the_others() const {
  return state_->holding_the_others;
}

std::vector<stepped_thread::place> stepped_thread::trace() const {
  std::vector<place> places;
  const std::size_t steps = std::min<std::size_t>(static_cast<std::size_t>(state_->steps), state_->addresses.size());
  for (std::size_t at = 0; at < steps; ++at) {
    const std::uint32_t address = state_->addresses[at];
    std::uint32_t execution = 1;
    for (const place& before : places)
      execution += before.address == address ? 1 : 0;
    places.push_back({address, execution});
  }
  return places;
}

}  // namespace standin
