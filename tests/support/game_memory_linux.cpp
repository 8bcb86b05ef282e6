/*
 * Maps the game's range once per process at its fixed address and changes page protections inside
 * it.
 */
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "support/game_memory.h"

namespace test_support {

void claim_game_range() {
  static const bool claimed = [] {
    void* const wanted = game_pointer<void>(game_range_begin);
    // NOREPLACE keeps mmap from overwriting an existing mapping. Kernels that do not know the flag
    // may return another address, so the result is compared with the wanted one.
    void* const got = mmap(wanted, game_range_end - game_range_begin, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != wanted) {
      std::fprintf(stderr, "cannot map the game's range at %p\n", wanted);
      std::abort();
    }
    return true;
  }();
  (void)claimed;
  // Runs on every call, undoing any make_no_access left behind.
  make_accessible(game_range_begin, game_range_end - game_range_begin);
}

std::uint8_t* reserved_game_range() {
  claim_game_range();
  return game_pointer(game_range_begin);
}

void make_no_access(std::uint32_t address, std::uint32_t size) {
  mprotect(game_pointer(address), size, PROT_NONE);
}

void make_accessible(std::uint32_t address, std::uint32_t size) {
  mprotect(game_pointer(address), size, PROT_READ | PROT_WRITE | PROT_EXEC);
}

}  // namespace test_support
