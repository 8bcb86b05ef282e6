// What a site of game code leads to, as the tests see it: the destination its 5-byte branch
// encodes, and whether that is a live forwarder of a patch at that site.
#pragma once

#include <cstdint>
#include <cstring>

#include "forwarders/forwarder.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/code_lock.h"

namespace test_support {

inline const std::uint8_t* branch_destination(const std::uint8_t* site) {
  std::uint32_t displacement;
  std::memcpy(&displacement, site + 1, sizeof displacement);
  return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(site)) + 5 + displacement));
}

// The record of the forwarder that the branch at site leads to, or null.
inline const injector::forwarder_record* forwarder_of(const std::uint8_t* site) {
  if (site[0] != 0xE8 && site[0] != 0xE9) return nullptr;
  return injector::find_forwarder(branch_destination(site));
}

inline bool leads_to_live_forwarder(const std::uint8_t* site, std::uint8_t opcode) {
  const injector::forwarder_record* const forwarder = forwarder_of(site);
  return site[0] == opcode && forwarder != nullptr && forwarder->site == site &&
         forwarder->state == static_cast<std::uint32_t>(injector::forwarder_state::live);
}

// What the pool does once it needs room: gives back the slots of retired forwarders that it can
// show no thread is in or on its way to.
inline void reclaim_slots() {
  const injector::code_lock lock;
  injector::reclaim_slots(injector::module_patches::key());
}

}  // namespace test_support
