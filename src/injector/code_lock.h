// The lock over every change to game code by any copy of the framework in the process: while
// one thread lifts a protection, reads, decides and writes, no other puts a protection back or
// writes the same bytes. A thread may take it again while it holds it. Spins, never sleeps in
// the system: it is held only for a few accesses at a time.
#pragma once

namespace injector {

class code_lock {
 public:
  code_lock();
  ~code_lock();
  code_lock(const code_lock&) = delete;
  code_lock& operator=(const code_lock&) = delete;
};

}  // namespace injector
