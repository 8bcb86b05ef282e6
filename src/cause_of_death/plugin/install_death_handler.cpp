#include "plugin/install_death_handler.h"

#include "game/game_image.h"
#include "game/game_interface.h"
#include "injector/detail/process_wide.h"
#include "plugin/death_message_handler.h"
#include "plugin/status_report.h"

namespace plugin {

namespace {
struct death_routine_tag {};
using patch_slot = injector::process_wide<injector::scoped_jump, death_routine_tag>;

// Entered as the death routine: a member routine with no stack arguments.
constexpr injector::stack_arguments death_routine_arguments{0, true};
}  // namespace

injector::scoped_jump& death_routine_patch() {
  return patch_slot::get([] { return injector::scoped_jump{}; });
}

void restore_death_routine() {
  patch_slot::destroy();
}

void install_death_handler() {
  injector::scoped_jump& patch = death_routine_patch();
  // Every game call comes here: while the jump stands, one compare and nothing more.
  if (patch.stands_in_one_word()) return;
  const bool armed_now = patch.place(game::game_address(game::death_routine),
                                     reinterpret_cast<const void*>(&death_message_handler), death_routine_arguments);
  if (armed_now) report_armed();
}

}  // namespace plugin
