#include "standin/foreign_hook.h"

#include <windows.h>

#include <cstring>

#include "standin/standin_game.h"

namespace standin {

namespace {

void write_code(std::uint8_t* at, const std::uint8_t* bytes, std::uint32_t size, DWORD protection_after = 0) {
  DWORD previous = 0;
  VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &previous);
  std::memcpy(at, bytes, size);
  VirtualProtect(at, size, protection_after != 0 ? protection_after : previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), at, size);
}

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace

foreign_hook::foreign_hook(std::uint8_t* site, std::uint8_t* detour_at, std::uint32_t copied)
    : site_(site), detour_at_(detour_at) {
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(detour_at, &region, sizeof region);
  detour_page_protection_ = region.Protect;
  std::memcpy(kept_, site, sizeof kept_);
  // inc dword [runs]; then the trampoline: the copied instructions, and a jump to the rest
  std::uint8_t detour[detour_size] = {0xFF, 0x05};
  const std::uint32_t counter = word(const_cast<std::uint32_t*>(&runs_));
  std::memcpy(detour + 2, &counter, 4);
  const std::uint32_t at = 6;
  if (site[0] == 0xE8 || site[0] == 0xE9) {
    // A branch: the trampoline goes where it led (a call site stays a call to the detour).
    detour[at] = 0xE9;
    const std::uint32_t onward = word(branch_destination(site)) - (word(detour_at) + at + 5);
    std::memcpy(detour + at + 1, &onward, 4);
  } else {
    // The routine's first instructions (the stand-in's death routine: those before its ret),
    // copied as they stand, then on to the rest.
    if (copied == 0) copied = static_cast<std::uint32_t>(standin_game::original_death_routine().size());
    std::memcpy(detour + at, site, copied);
    detour[at + copied] = 0xE9;
    const std::uint32_t rest = word(site + copied) - (word(detour_at) + at + copied + 5);
    std::memcpy(detour + at + copied + 1, &rest, 4);
  }
  write_code(detour_at, detour, sizeof detour, PAGE_EXECUTE_READ);

  std::uint8_t branch[5] = {site[0] == 0xE8 ? std::uint8_t{0xE8} : std::uint8_t{0xE9}};
  const std::uint32_t to_detour = word(detour_at) - (word(site) + 5);
  std::memcpy(branch + 1, &to_detour, 4);
  write_code(site, branch, sizeof branch);
}

const std::uint8_t* foreign_hook::detour() const {
  return detour_at_;
}

foreign_hook::~foreign_hook() {
  take_off();
  // The library goes: its detour's code goes with it.
  const std::uint8_t nothing[detour_size] = {};
  write_code(detour_at_, nothing, detour_size, detour_page_protection_);
}

void foreign_hook::take_off() {
  if (!on_) return;
  write_code(site_, kept_, sizeof kept_);
  on_ = false;
}

}  // namespace standin
