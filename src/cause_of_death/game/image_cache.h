// The caches behind game_version() and game_module_base(): filled on first use, never cleared
// by the program. Only tests that need a fresh process-like state reset them.
#pragma once

#include <cstdint>

namespace game {

template <typename T>
struct cached_value {
  bool computed = false;
  T value{};
};

extern cached_value<std::int32_t> version_cache;
extern cached_value<std::uint8_t*> module_base_cache;

}  // namespace game
