// The benchmarks' clock under Wine: seconds from the performance counter.
#pragma once

#include <windows.h>

namespace bench {

inline double seconds_now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

}  // namespace bench
