// What the test host's foreign plugins do by hand, as a plugin built on no framework would:
// point the call at site to detour. The site's bytes go into saved and the call's previous
// destination comes back; the protection is the caller's to change (or, carelessly, not).
#pragma once

#include <cstdint>
#include <cstring>

inline std::uint32_t redirect_call(std::uint8_t* site, const void* detour, std::uint8_t (&saved)[5]) {
  std::memcpy(saved, site, 5);
  std::int32_t displacement = 0;
  std::memcpy(&displacement, site + 1, 4);
  const auto next = reinterpret_cast<std::uint32_t>(site) + 5;
  const std::uint32_t to_detour = reinterpret_cast<std::uint32_t>(detour) - next;
  std::memcpy(site + 1, &to_detour, 4);
  return next + static_cast<std::uint32_t>(displacement);
}
