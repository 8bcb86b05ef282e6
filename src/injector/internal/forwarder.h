// Forwarders: the small pieces of code, in the shared pool outside every module, that a patch of
// game code leads to. A live forwarder counts the thread in, calls into its module with the
// stack arguments as they came, counts the thread out after the return and returns as the
// patched code would. A retired one no longer enters its module: a call-site forwarder jumps to
// where the call led before; a routine-entry forwarder puts the routine's own bytes back and
// enters the routine. Another copy of the framework recognises a forwarder by its record.
#pragma once

#include <cstdint>

#include "injector/forwarding.h"
#include "injector/internal/shared_state.h"

namespace injector {

enum class forwarder_state : std::uint32_t { free = 0, live = 1, retired = 2 };

// Takes a slot for a patch at site that replaces the 5 bytes `replaced`, and writes its code.
// bypass is where the call led before (call-site forwarders). The caller holds the code lock.
// Throws std::bad_alloc when the pool has no slot and cannot grow.
forwarder_record& take_forwarder(forwarder_kind kind, std::uint8_t* site, const std::uint8_t* replaced,
                                 const void* target, stack_arguments arguments, std::uint8_t* bypass);

// Switches the forwarder to its retired behaviour in one atomic write of its entry. Whatever
// still leads there from now on stays out of the module. The caller holds the code lock.
void retire_forwarder(forwarder_record& forwarder);

// Gives the slot back to the pool. Only for a forwarder that nothing leads to and that no
// thread is inside; it is reused last of all free slots, and never soon after.
void release_forwarder(forwarder_record& forwarder);

// The record of the forwarder of any copy of the framework whose entry destination is; null
// when destination is no forwarder's entry.
forwarder_record* find_forwarder(const std::uint8_t* destination);

}  // namespace injector
