// The event on the game's call at 0x748CFB, whose callee takes no arguments and returns a pointer.
#pragma once

#include "events/call_site_event.h"
#include "game/game_image.h"
#include "game/game_interface.h"

namespace events {

using setup_event_type =
    injector::call_site_event<void*(), injector::call_site<game::release_1001, game::setup_call_site>,
                              injector::call_site<game::release_1002, game::setup_call_site>>;
using setup_hooker = setup_event_type::hooker_for<injector::call_site<game::release_1001, game::setup_call_site>>;

// Created on first use; its exit handler is registered then.
setup_event_type& setup_event();
// What its exit handler (process_wide::destroy) does; tests call it to tear down without exiting.
void destroy_setup_event();

}  // namespace events
