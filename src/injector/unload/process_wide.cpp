#include "injector/detail/process_wide.h"

#include "platform/platform.h"

namespace injector::detail {

void yield_to_other_threads() {
  platform::yield_thread();
}

bool register_exit_handler(void (*handler)()) {
  return platform::register_exit_handler(handler);
}

}  // namespace injector::detail
