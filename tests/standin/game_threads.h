// Game threads that keep making one game call until they are stopped, and count the calls whose
// result was wrong.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "injector/toolchain.h"

namespace standin {

class game_threads {
 public:
  // call returns whether the game got the right result.
  game_threads(int count, std::function<bool()> call);
  ~game_threads();
  game_threads(const game_threads&) = delete;
  game_threads& operator=(const game_threads&) = delete;

  // Waits until every thread has made at least this many calls.
  void wait_for_calls(long per_thread) const;
  // Waits until every thread has made this many calls more than it had made so far, whatever
  // the others made meanwhile (the scheduler need not be fair).
  void wait_for_more_calls(long per_thread) const;
  void stop();
  long calls() const { return calls_; }
  long wrong() const { return wrong_; }

 private:
  static unsigned long INJECTOR_STDCALL run(void* self);

  std::function<bool()> call_;
  std::vector<void*> threads_;
  std::vector<std::atomic<long>> per_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_index_{0};
  std::atomic<long> calls_{0};
  std::atomic<long> wrong_{0};
};

}  // namespace standin
