#include "game/game_image.h"

#include "game/image_cache.h"
#include "game/release_probes.h"
#include "injector/detail/code_access.h"
#include "platform/platform.h"

namespace game {

cached_value<std::int32_t> version_cache;
cached_value<std::uint8_t*> module_base_cache;

std::int32_t detect_game_version() {
  for (const release_probe& probe : release_probes) {
    // A host image may stop short of a probe: a word that is not committed is no match, and is
    // not touched. A committed one is read with its protection lifted, whatever it is.
    if (!platform::is_committed(game_address(probe.address), sizeof(std::uint32_t))) continue;
    if (read_game_u32(probe.address) == probe.expected) return probe.version;
  }
  return 0;
}

std::int32_t game_version() {
  if (version_cache.computed) return version_cache.value;
  version_cache.computed = true;
  version_cache.value = detect_game_version();
  return version_cache.value;
}

std::uint32_t address_for_version(std::uint32_t address) {
  const std::int32_t version = game_version();
  return version == release_1001 || version == release_1002 ? address : 0;
}

std::uint8_t* game_module_base() {
  if (module_base_cache.computed) return module_base_cache.value;
  module_base_cache.computed = true;
  module_base_cache.value = platform::main_module_base();
  return module_base_cache.value;
}

std::uint8_t* game_address(std::uint32_t address) {
  return injector::offset_address(game_module_base(), address - preferred_base);
}

std::optional<std::uint32_t> read_game_u32(std::uint32_t address) {
  return injector::read_code_u32(game_address(address));
}

}  // namespace game
