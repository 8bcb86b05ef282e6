#include "support/fake_game_image.h"

#include "platform/fake_platform.h"

namespace test_support {

fake_game_image::fake_game_image(std::uint32_t end, std::uint32_t protection) : memory_(end - 0x400000) {
  fake_platform::map(memory_.data(), static_cast<std::uint32_t>(memory_.size()), protection);
  fake_platform::set_module_base(memory_.data());
}

fake_game_image::~fake_game_image() {
  fake_platform::unmap(memory_.data(), static_cast<std::uint32_t>(memory_.size()));
}

}  // namespace test_support
