/*
 * Prints the failed expression and its place to stderr, flushes it, then aborts without returning.
 */
#include "injector/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace injector {

void report_assertion_failure(const char* expression, const char* source, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, source, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace injector
