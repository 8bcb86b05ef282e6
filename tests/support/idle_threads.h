// Threads of the process that wait and do nothing, for as long as the object lives: the idle
// threads a game keeps beside those that call. Windows only; made with small stacks, so that a
// large-address-aware program has room for well over a thousand under Wine. By default the
// constructor returns once every thread has started (the loader's thread notifications done)
// and come to its wait, so that what runs next (a measurement) does not share the processors
// with their start; a test that wants threads met in every state, starting ones included, does
// not wait.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace test_support {

class idle_threads {
 public:
  enum class start { awaited, not_awaited };

  explicit idle_threads(int count, start waiting = start::awaited)
      : release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    for (int at = 0; release_ != nullptr && at < count; ++at) {
      HANDLE thread = CreateThread(nullptr, 0x10000, wait, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (thread == nullptr) break;
      threads_.push_back(thread);
    }
    while (waiting == start::awaited && started_.load() < static_cast<long>(threads_.size()))
      SwitchToThread();
  }
  ~idle_threads() {
    if (release_ != nullptr) SetEvent(release_);
    for (HANDLE thread : threads_) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    if (release_ != nullptr) CloseHandle(release_);
  }
  idle_threads(const idle_threads&) = delete;
  idle_threads& operator=(const idle_threads&) = delete;

  // How many could be made.
  std::size_t count() const { return threads_.size(); }

 private:
  static DWORD WINAPI wait(void* self) {
    auto* const idle = static_cast<idle_threads*>(self);
    const HANDLE release = idle->release_;
    ++idle->started_;
    WaitForSingleObject(release, INFINITE);
    return 0;
  }
  HANDLE release_;
  std::atomic<long> started_{0};
  std::vector<HANDLE> threads_;
};

}  // namespace test_support
