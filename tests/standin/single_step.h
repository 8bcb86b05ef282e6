// A game thread held at one exact instruction, as the scheduler may preempt it anywhere: the
// thread runs a routine with the trap flag set, counts the instructions it executes, and stops
// before the chosen one until it is let go. One such thread at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace standin {

struct stepping;

class stepped_thread {
 public:
  // Runs target (a routine with no stack arguments; ecx as given) on a new thread. hold_at is
  // the number of the instruction to stop before, 1 for the routine's first; 0: never stopped.
  // With skip_host_code, what the stand-in's own code executes (the recording functions behind
  // the game's routines) runs unstepped and uncounted.
  stepped_thread(const void* target, std::uint32_t ecx, std::uint32_t hold_at, bool skip_host_code = false);
  ~stepped_thread();
  stepped_thread(const stepped_thread&) = delete;
  stepped_thread& operator=(const stepped_thread&) = delete;

  // Whether the thread stopped before its instruction hold_at (false: it ended first).
  bool wait_until_held();
  // Lets it go on, without the trap flag, to the end of the routine.
  void release();
  // Ends the held thread where it stands, as a thread killed in the middle of the game's call.
  void end();
  // Waits for the end; what the routine returned in EAX.
  std::uint32_t join();
  // How many instructions the routine executed, when the thread was never held.
  std::uint32_t instructions() const;
  // Where it stopped: the address of instruction hold_at.
  std::uint32_t held_at() const;

 private:
  std::unique_ptr<stepping> state_;
  void* thread_ = nullptr;
};

}  // namespace standin
