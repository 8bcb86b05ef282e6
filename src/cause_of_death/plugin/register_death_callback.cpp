#include "plugin/register_death_callback.h"

#include "events/setup_event.h"
#include "game/game_image.h"
#include "plugin/install_death_handler.h"
#include "plugin/status_report.h"

namespace plugin {

void register_death_callback() {
  death_routine_patch();
  // A closure, not a plain function: it is never taken for a duplicate.
  const injector::callback death_callback = [] { install_death_handler(); };
  events::setup_event_type& event = events::setup_event();
  event.subscribe_after(death_callback);
  report_start_up(game::game_version(), event.hook_result());
}

}  // namespace plugin
