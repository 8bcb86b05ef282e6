/*
 * Registers a block of real memory with the fake platform as the module at 0x400000, and marks it
 * as a given release by writing one word.
 */
#include "support/fake_game_image.h"

#include <cstdlib>

#include "injector/platform/fake_platform.h"

namespace test_support {

// The default end of 0x860000 gives 0x460000 bytes.
fake_game_image::fake_game_image(std::uint32_t end, std::uint32_t protection) : memory_(end - 0x400000) {
  fake_platform::map(memory_.data(), static_cast<std::uint32_t>(memory_.size()), protection);
  fake_platform::set_module_base(memory_.data());
}

// The body runs before memory_ is destroyed, so the platform forgets the pages while they still
// exist.
fake_game_image::~fake_game_image() {
  fake_platform::unmap(memory_.data(), static_cast<std::uint32_t>(memory_.size()));
}

void fake_game_image::play_release(std::int32_t release) const {
  struct probe_word {
    std::int32_t release;
    std::uint32_t address;
    std::uint32_t value;
  };
  static constexpr probe_word words[] = {
      {1001, 0x401000, 0x53EC8B55}, {1002, 0x401000, 0x16197BE9}, {1011, 0x8245BC, 38079},      {1101, 0x8252FC, 38079},
      {1111, 0x82533C, 38079},      {3200, 0x858D51, 0x3539F633}, {3210, 0x858C61, 0x3539F633},
  };
  // A zero word at 0x401000 differs from both values the table holds for that address.
  if (release == 0) return put_u32(0x401000, 0);
  for (const probe_word& word : words) {
    if (word.release == release) return put_u32(word.address, word.value);
  }
  std::abort();  // a release this table does not know: the test is wrong
}

}  // namespace test_support
