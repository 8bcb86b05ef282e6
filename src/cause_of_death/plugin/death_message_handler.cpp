#include "plugin/death_message_handler.h"

#include <cstdint>

#include "game/game_address_table.h"
#include "game/game_interface.h"

namespace plugin {

namespace {

// Static, NUL-terminated; the game keeps the pointer it is given.
constexpr char fried[] = "FRIED";
constexpr char pancaked[] = "PANCAKED";
constexpr char kaboom[] = "KABOOM";
constexpr char soaked[] = "SOAKED";
constexpr char splat[] = "SPLAT";
constexpr char dead[] = "DEAD";

constexpr std::int32_t message_duration = 4000;
constexpr std::int32_t message_style = 2;
// The arguments the game's own death handling passes to these routines.
constexpr std::int32_t routine_55c180_value = 135;
constexpr float routine_55c180_factor = 1.0f;
constexpr std::int32_t routine_56e210_selector = -1;
constexpr std::int32_t routine_4464c0_argument = 0;

template <typename T>
T& game_data(std::uint32_t address) {
  return *reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

template <typename T>
T& field(std::uint8_t* record, std::uint32_t offset) {
  return *reinterpret_cast<T*>(record + offset);
}

const char* key_for_cause(std::int8_t cause_code) {
  switch (cause_code) {
    case 49:
    case 50:
      return pancaked;
    case 51:
    case 59:
      return kaboom;
    case 53:
      return soaked;
    case 54:
      return splat;
    default:
      return dead;
  }
}

// The record of routine_56e210 decides first; only without it does the character's cause count.
const char* choose_key(std::uint8_t* player_record) {
  auto* const record_56e210 = static_cast<std::uint8_t*>(
      game::routine_at<game::routine_56e210_fn>(game::routine_56e210)(routine_56e210_selector));
  if (record_56e210 != nullptr && field<std::uint32_t>(record_56e210, game::routine_56e210_record_fried) != 0)
    return fried;

  auto* const character = field<std::uint8_t*>(player_record, game::player_info_character);
  // A player without a character has no cause to read.
  if (character == nullptr) return dead;
  return key_for_cause(field<std::int8_t>(character, game::character_cause_code));
}

}  // namespace

void INJECTOR_THISCALL death_message_handler(void* object) {
  // Chosen once: the game may change the index while its routines run.
  const std::int32_t index = game_data<std::int8_t>(game::player_index);
  auto* const player_record = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(
      game::player_info_table + static_cast<std::uint32_t>(index) * game::player_info_size));

  auto& handled = field<std::uint8_t>(player_record, game::player_info_handled_flag);
  if (handled != 0) return;
  // Set before any game call, so that a nested entry for the same death returns at once.
  handled = 1;

  game::routine_at<game::routine_43dc10_fn>(game::routine_43dc10)(object);

  const char* const key = choose_key(player_record);
  void* const text_table = reinterpret_cast<void*>(static_cast<std::uintptr_t>(game::text_table));
  const char* const text = game::routine_at<game::lookup_text_fn>(game::lookup_text)(text_table, key);
  game::routine_at<game::show_message_fn>(game::show_message)(text, message_duration, message_style);

  game::routine_at<game::routine_55c180_fn>(game::routine_55c180)(routine_55c180_value, routine_55c180_factor);
  game::game_address_table.routine_4464c0(routine_4464c0_argument);
}

}  // namespace plugin
