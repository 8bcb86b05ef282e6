// Real threads for tests, on both toolchains (the Windows one has no std::thread): runs the same
// work on `count` threads at once and waits for all of them.
#pragma once

#include <functional>

namespace test_support {

void run_in_threads(int count, const std::function<void(int thread)>& work);

// Gives the processor to another thread for a moment.
void yield_now();

}  // namespace test_support
