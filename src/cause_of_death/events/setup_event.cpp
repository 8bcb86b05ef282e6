/*
 * Keeps the event in one process-wide slot that both functions share.
 */
#include "events/setup_event.h"

#include "injector/detail/process_wide.h"

namespace events {

namespace {
struct setup_event_tag {};
using setup_event_slot = injector::process_wide<setup_event_type, setup_event_tag>;
}  // namespace

// The event cannot be copied, so the lambda must return a prvalue.
setup_event_type& setup_event() {
  return setup_event_slot::get([] { return setup_event_type{}; });
}

void destroy_setup_event() {
  setup_event_slot::destroy();
}

}  // namespace events
