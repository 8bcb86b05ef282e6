/*
 * Starts one thread per index, hands each the shared work function and its index, and returns
 * after all have ended. The caller's function is used by pointer, which is sound because of that
 * wait.
 */
#include "support/test_threads.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#else
#include <thread>
#include <vector>
#endif

namespace test_support {

namespace {
struct job {
  const std::function<void(int)>* work;
  int thread;
};

#if defined(_WIN32)
DWORD WINAPI run_job(void* argument) {
  const job& j = *static_cast<const job*>(argument);
  (*j.work)(j.thread);
  return 0;
}
#endif
}  // namespace

void run_in_threads(int count, const std::function<void(int thread)>& work) {
  std::vector<job> jobs;
  // The list is complete before any thread starts: threads keep pointers into it, and further
  // growth could move its elements.
  for (int thread = 0; thread < count; ++thread)
    jobs.push_back({&work, thread});
#if defined(_WIN32)
  std::vector<HANDLE> threads;
  for (job& each : jobs) {
    threads.push_back(CreateThread(nullptr, 0, &run_job, &each, 0, nullptr));
  }
  // Waiting on each in turn lasts as long as the slowest thread.
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
#else
  std::vector<std::thread> threads;
  for (const job& each : jobs)
    threads.emplace_back([&each] { (*each.work)(each.thread); });
  for (std::thread& thread : threads)
    thread.join();
#endif
}

void yield_now() {
#if defined(_WIN32)
  SwitchToThread();
#else
  std::this_thread::yield();
#endif
}

}  // namespace test_support
