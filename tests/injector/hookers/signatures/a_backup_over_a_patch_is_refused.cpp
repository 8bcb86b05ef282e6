// refused: a patch takes its own backup
#include <cstdint>

#include "injector/scoped_jump.h"

void take_a_backup_over(injector::scoped_jump& jump, std::uint8_t* site) {
  jump.backup(site, 5, true);
}
