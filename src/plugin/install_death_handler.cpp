#include "plugin/install_death_handler.h"

#include "game/game_image.h"
#include "game/game_interface.h"
#include "injector/branch.h"
#include "injector/process_wide.h"
#include "plugin/death_message_handler.h"

namespace plugin {

namespace {
struct death_routine_tag {};
using backup_slot = injector::process_wide<injector::scoped_basic<5>, death_routine_tag>;
}  // namespace

injector::scoped_basic<5>& death_routine_backup() {
  return backup_slot::get([] { return injector::scoped_basic<5>{}; });
}

void restore_death_routine() {
  backup_slot::destroy();
}

void install_death_handler() {
  std::uint8_t* const site = game::game_address(game::death_routine);
  injector::scoped_basic<5>& backup = death_routine_backup();
  // Left mapped after unload, the jump would lead into nothing; keep what it replaces once.
  if (!backup.is_saved()) backup.backup(site, 5, true);
  injector::write_relative_jump(site, reinterpret_cast<const void*>(&death_message_handler));
}

}  // namespace plugin
