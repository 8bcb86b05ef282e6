#include "injector/detail/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace injector {

namespace {

// Without printf: formatted output would link the whole of it into the library.
void put_decimal(int value, std::FILE* stream) {
  char digits[12];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) std::fputc('-', stream);
  while (count > 0)
    std::fputc(digits[--count], stream);
}

}  // namespace

void report_assertion_failure(const char* expression, const char* source, int line) {
  std::fputs("Assertion failed: ", stderr);
  std::fputs(expression, stderr);
  std::fputs(", file ", stderr);
  std::fputs(source, stderr);
  std::fputs(", line ", stderr);
  put_decimal(line, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace injector
