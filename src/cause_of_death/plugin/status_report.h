// What the plugin tells a debugger (or a debug-output viewer) about itself: the release it found,
// whether it hooked the game, when it armed. A player who wonders whether it did anything looks
// there; nothing is written anywhere else.
#pragma once

#include <cstdint>
#include <optional>

#include "injector/attach_result.h"

namespace plugin {

// After start-up: the release identified and what hooking the game's call came to (empty on a
// release the plugin does not serve).
void report_start_up(std::int32_t release, std::optional<injector::attach_result> hooked);
// When start-up failed (for want of memory) and everything it had patched went back.
void report_start_up_failure();
// Once, when the death routine first leads to the handler.
void report_armed();

}  // namespace plugin
