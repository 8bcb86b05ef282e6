#include "game/game_address_table.h"

#include <gtest/gtest.h>

#include "game/game_image.h"
#include "game/image_cache.h"
#include "support/fake_game_image.h"
#include "support/platform_test.h"

namespace {

class game_address_table_test : public test_support::platform_test {};

TEST_F(game_address_table_test, holds_the_translated_routine_on_a_served_release) {
  const test_support::fake_game_image image;
  image.play_release(1002);
  const auto entries = game::compute_game_address_entries();
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(entries.routine_4464c0), image.at(0x4464C0));
}

TEST_F(game_address_table_test, holds_the_translation_of_zero_elsewhere) {
  const test_support::fake_game_image image;
  image.play_release(1101);  // recognised, not served
  const auto entries = game::compute_game_address_entries();
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(entries.routine_4464c0), image.base() - 0x400000);
}

TEST_F(game_address_table_test, identifies_the_release_and_reads_the_base_as_it_is_computed) {
  const test_support::fake_game_image image;
  image.play_release(1001);
  game::compute_game_address_entries();
  EXPECT_TRUE(game::version_cache.computed);
  EXPECT_EQ(game::version_cache.value, 1001);
  EXPECT_TRUE(game::module_base_cache.computed);
  EXPECT_EQ(game::module_base_cache.value, image.base());
}

}  // namespace
