/*
 * The range is an array inside the program's own image, so nothing is allocated: claiming it
 * checks where the array was loaded and opens its pages.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "injector/toolchain.h"
#include "support/game_memory.h"

// The first section of the image, placed at 0x401000 by the project's linker script.
INJECTOR_UNINITIALISED_SECTION(".bss.game")
unsigned char game_range[test_support::game_range_end - test_support::game_range_begin];

namespace test_support {

void claim_game_range() {
  static const bool claimed = [] {
    // The array is at 0x401000 only if the image was loaded at the base it was linked for;
    // otherwise absolute game addresses would hit other memory.
    if (game_range != game_pointer(game_range_begin)) {
      std::fprintf(stderr, "the image does not hold the game's range at 0x%X\n", game_range_begin);
      std::abort();
    }
    return true;
  }();
  (void)claimed;
  make_accessible(game_range_begin, game_range_end - game_range_begin);
}

std::uint8_t* reserved_game_range() {
  return game_range;
}

void make_no_access(std::uint32_t address, std::uint32_t size) {
  // VirtualProtect fails without a place to store the old protection.
  DWORD previous = 0;
  VirtualProtect(game_pointer(address), size, PAGE_NOACCESS, &previous);
}

void make_accessible(std::uint32_t address, std::uint32_t size) {
  DWORD previous = 0;
  VirtualProtect(game_pointer(address), size, PAGE_EXECUTE_READWRITE, &previous);
}

}  // namespace test_support
