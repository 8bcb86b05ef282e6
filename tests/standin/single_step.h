// A game thread held at one exact instruction, as the scheduler may preempt it anywhere: the
// thread runs a routine with the trap flag set, counts the instructions it executes, and stops
// before the chosen one until it is let go. For a long path, a traced run tells where each
// instruction is, and a thread then runs at full speed to a hardware breakpoint on the
// chosen execution of it. One such thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace standin {

struct stepping;

class stepped_thread {
 public:
  // Runs target (a routine with no stack arguments; ecx as given) on a new thread. hold_at is
  // the number of the instruction to stop before, 1 for the routine's first; 0: never stopped.
  // With skip_host_code, what the stand-in's own code executes (the recording functions behind
  // the game's routines) runs unstepped and uncounted.
  stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, bool skip_host_code = false);
  // One place of a traced path: the instruction's address and which execution of it.
  struct place {
    std::uint32_t address;
    std::uint32_t execution;  // 1: the first time the path reaches the address
  };
  // Runs target unstepped and stops at that place.
  stepped_thread(const void* target, std::uint32_t ecx, place hold_at);
  ~stepped_thread();
  stepped_thread(const stepped_thread&) = delete;
  stepped_thread& operator=(const stepped_thread&) = delete;

  // Whether the thread stopped before its instruction hold_at (false: it ended first).
  bool wait_until_held();
  // Lets it go on, without the trap flag, to the end of the routine.
  void release();
  // Ends the held thread where it stands, as a thread killed in the middle of the game's call:
  // none of its frames returns or unwinds.
  void end();
  // Waits for the end; what the routine returned in EAX.
  std::uint32_t join();
  // How many instructions the routine executed, when the thread was never held.
  std::uint32_t instructions() const;
  // Where it stopped: the address of instruction hold_at.
  std::uint32_t held_at() const;
  // Whether it came there with every other thread of the process suspended by it (the test's
  // own included): then it went on at once, as nothing else could have run while it stood there.
  bool held_the_others() const;
  // The stepped thread's identifier.
  std::uint32_t thread_id() const;
  // The places of the instructions it executed, in order, when it stepped and was never held.
  std::vector<place> trace() const;

 private:
  stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, place breakpoint, bool skip_host_code);
  std::unique_ptr<stepping> state_;
  void* thread_ = nullptr;
};

}  // namespace standin
