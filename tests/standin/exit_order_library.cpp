// A module built on the framework that notes, in the process's environment variable
// EXIT_ORDER, the name of each of its process-wide objects as it goes. At load it makes 'F',
// then 'M', whose end makes 'L': a process-wide object made while the exit handlers run.
// make_another makes one more ('A'); EXIT_ORDER_ROUTINES holds its address and where the
// framework hands a registration to the run-time, in hexadecimal, from load on.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "injector/detail/process_wide.h"
#include "platform/platform.h"

namespace {

void note(char name) {
  char order[64] = {};
  const DWORD length = GetEnvironmentVariableA("EXIT_ORDER", order, sizeof order - 1);
  if (length >= sizeof order - 2) return;
  order[length] = name;
  order[length + 1] = '\0';
  SetEnvironmentVariableA("EXIT_ORDER", order);
}

template <char Name>
struct named {
  ~named() { note(Name); }
};

template <char Name>
void make() {
  injector::process_wide<named<Name>>::get([] { return named<Name>{}; });
}

struct maker_at_exit {
  ~maker_at_exit() {
    note('M');
    make<'L'>();
  }
};

void make_another() {
  make<'A'>();
}

bool start_up() {
  make<'F'>();
  injector::process_wide<maker_at_exit>::get([] { return maker_at_exit{}; });
  char routines[32];
  std::snprintf(routines, sizeof routines, "%08x %08x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&make_another)),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&platform::register_exit_handler)));
  SetEnvironmentVariableA("EXIT_ORDER_ROUTINES", routines);
  return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
