// The slots of single objects that this module's hookers name, each with the manager its
// hookers share, so that every hook on one slot of one object joins one chain (one per slot count
// named: each hooker is answered for its own count, and the copy holds the most named). A manager whose
// last hooker goes withdraws its patch at once and ends once no thread can be running its chain:
// its forwarder names it to the routine it calls, so a thread on its way still finds it.
#pragma once

#include <cstdint>
#include <memory>

#include "injector/scoped.h"

namespace injector::detail {

// The manager of kind (one per signature) for slot index of object, of a table of `slots` slots,
// that a hooker made, while one holds it; null otherwise. The caller holds the code lock.
std::shared_ptr<void> find_object_site(const void* object, std::uint32_t index, std::uint32_t slots, const void* kind);
// Makes it known to find_object_site; throws std::bad_alloc. The caller holds the code lock.
void add_object_site(const void* object, std::uint32_t index, std::uint32_t slots, const void* kind,
                     const std::shared_ptr<void>& manager);
// What ends the manager of such a site once its last hooker went: its patch is withdrawn now, the
// manager goes once no thread may be inside this module's forwarders (at the latest when the
// module unloads, after its threads have left).
// context: what the manager's forwarders name to its trampoline, by which the look tells
// whether the calling thread is inside its chain.
void retire_object_site(scoped_base* manager, const void* context) noexcept;

}  // namespace injector::detail
