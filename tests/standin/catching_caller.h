// A game caller that catches, around its call, whatever the callee raises: a frame of its own on
// the thread's exception-handler chain, as a __try block or a C++ catch of a game built by
// another compiler puts there. The exception unwinds every frame above it, then the caller goes
// on after its call.
#pragma once

#include "standin/standin_game.h"

namespace standin {

// Makes the game's setup call; whether an exception raised beneath it was caught. One thread at
// a time.
bool setup_call_catching(const standin_game& game);

// Raises an exception that nothing beneath the catching caller handles.
void raise_an_exception();

}  // namespace standin
