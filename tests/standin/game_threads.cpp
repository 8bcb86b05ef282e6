/*
 * Runs one call over and over on several threads until a shared flag stops them. Each thread adds
 * to the common totals and to a counter of its own, which the waiting methods poll while yielding
 * the processor.
 */
#include "standin/game_threads.h"

#include <windows.h>

namespace standin {

game_threads::game_threads(int count, std::function<bool()> call)
    : call_(std::move(call)), per_thread_(static_cast<std::size_t>(count)) {
  for (int thread = 0; thread < count; ++thread)
    threads_.push_back(CreateThread(nullptr, 0, &game_threads::run, this, 0, nullptr));
}

game_threads::~game_threads() {
  stop();
}

unsigned long INJECTOR_STDCALL game_threads::run(void* self) {
  auto& threads = *static_cast<game_threads*>(self);
  // The atomic increment gives each thread a different slot, whatever order they start in.
  std::atomic<long>& mine = threads.per_thread_[static_cast<std::size_t>(threads.next_index_++)];
  while (!threads.stopping_) {
    if (!threads.call_()) ++threads.wrong_;
    ++threads.calls_;
    ++mine;
  }
  return 0;
}

void game_threads::wait_for_calls(long per_thread) const {
  for (const std::atomic<long>& made : per_thread_) {
    while (made < per_thread)
      SwitchToThread();
  }
}

void game_threads::wait_for_more_calls(long per_thread) const {
  for (const std::atomic<long>& made : per_thread_) {
    const long wanted = made + per_thread;
    while (made < wanted)
      SwitchToThread();
  }
}

void game_threads::stop() {
  stopping_ = true;
  for (void* thread : threads_) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  // With the handles gone, the destructor's stop after an explicit one has nothing to wait for.
  threads_.clear();
}

}  // namespace standin
