// The lock over every change to game code by any copy of the framework in the process: while
// one thread lifts a protection, reads, decides and writes, no other puts a protection back or
// writes the same bytes. A thread may take it again while it holds it. It is held only for a few
// accesses at a time: a waiter spins a little, then yields, then sleeps. A holder that has ended
// (killed while it held it) cannot give it back, so a waiter takes it over. Once the process is
// ending, no other thread runs: the lock is taken by nobody and waits for nobody, so that a
// holder suspended at that moment (by a debugger, or a library that freezes threads) cannot
// keep the process from ending.
#pragma once

namespace injector {

class code_lock {
 public:
  code_lock();
  ~code_lock();
  code_lock(const code_lock&) = delete;
  code_lock& operator=(const code_lock&) = delete;

  // From now on the process is ending (the library's unload at process termination).
  static void process_is_ending();
  static bool process_ending();
  // As in a process that is not ending (tests only).
  static void process_goes_on();

 private:
  void* held_ = nullptr;  // the lock's header, while this holds it
};

}  // namespace injector
