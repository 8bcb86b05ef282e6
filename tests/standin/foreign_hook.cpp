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

foreign_hook::foreign_hook(std::uint8_t* site, std::uint8_t* detour_at) : site_(site), detour_at_(detour_at) {
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(detour_at, &region, sizeof region);
  detour_page_protection_ = region.Protect;
  std::memcpy(kept_, site, sizeof kept_);
  // inc dword [runs]; jmp to where the kept branch led
  std::uint8_t detour[detour_size] = {0xFF, 0x05};
  const std::uint32_t counter = word(const_cast<std::uint32_t*>(&runs_));
  std::memcpy(detour + 2, &counter, 4);
  detour[6] = 0xE9;
  const std::uint32_t onward = word(branch_destination(site)) - (word(detour_at) + detour_size);
  std::memcpy(detour + 7, &onward, 4);
  write_code(detour_at, detour, sizeof detour, PAGE_EXECUTE_READ);

  std::uint8_t branch[5] = {site[0]};
  const std::uint32_t to_detour = word(detour_at) - (word(site) + 5);
  std::memcpy(branch + 1, &to_detour, 4);
  write_code(site, branch, sizeof branch);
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
