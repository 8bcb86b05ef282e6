#include "standin/catching_caller.h"

#include <windows.h>

namespace standin {

namespace {

struct handler_frame {
  handler_frame* next;
  void* handler;
};

void* resume_point[5];  // the caller's registers, as __builtin_setjmp keeps them

handler_frame* chain_head() {
  handler_frame* head = nullptr;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void set_chain_head(handler_frame* head) {
  asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION __cdecl catch_everything(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  // The frames above this one are told they are unwound, as a compiler's own handling does,
  // and the caller goes on where it caught.
  RtlUnwind(frame, nullptr, record, nullptr);
  set_chain_head(static_cast<handler_frame*>(frame)->next);
  __builtin_longjmp(resume_point, 1);
}

}  // namespace

__attribute__((noinline)) bool setup_call_catching(const standin_game& game) {
  handler_frame frame{chain_head(), reinterpret_cast<void*>(&catch_everything)};
  set_chain_head(&frame);
  if (__builtin_setjmp(resume_point) != 0) return true;
  game.run_setup_call();
  set_chain_head(frame.next);
  return false;
}

void raise_an_exception() {
  RaiseException(0xE0000001, 0, 0, nullptr);
}

}  // namespace standin
