// A host that takes the game's place: the game's routines, at their addresses, as jumps to
// recording functions with the game's calling conventions, and the player data the plugin
// reads. Requires the game's range (game_memory.h).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace test_support {

enum class game_routine {
  routine_43dc10,
  routine_56e210,
  lookup_text,
  show_message,
  routine_55c180,
  routine_4464c0_at_its_address,
  routine_4464c0_through_the_table,
};

struct game_call {
  game_routine routine;
  std::uint32_t receiver = 0;       // ECX of a member call
  std::uint32_t arguments[3] = {};  // stack arguments as 32-bit words (a float by its bits)
  std::string key;                  // the text key given to lookup_text

  bool operator==(const game_call&) const = default;
};

const char* routine_name(game_routine routine);
std::string describe(const game_call& call);
void PrintTo(const game_call& call, std::ostream* out);

// Where the host keeps the records it hands out; inside the game's range.
inline constexpr std::uint32_t character_record_address = 0xA00000;
inline constexpr std::uint32_t routine_56e210_record_address = 0xA10000;
inline constexpr std::uint32_t no_access_page_address = 0xA20000;
// A second routine_4464c0 away from 0x4464C0, for an address table that the test points here.
inline constexpr std::uint32_t table_routine_4464c0_address = 0xA30000;

class host_game {
 public:
  // Lays out the routines and clean player data.
  host_game();
  ~host_game();
  host_game(const host_game&) = delete;
  host_game& operator=(const host_game&) = delete;

  std::vector<game_call> calls;
  void* routine_56e210_result = nullptr;
  std::function<void()> during_routine_43dc10;
  const char* last_key = nullptr;  // the pointer lookup_text was last given

  static std::int8_t& player_index();
  static std::uint8_t* player_record(std::int32_t index);
  static std::uint8_t& handled_flag(std::int32_t index) { return player_record(index)[0xDC]; }
  static void set_character(std::int32_t index, std::uint32_t character_address);
  static std::int8_t& cause_code();  // of the host's character record
  static void set_routine_56e210_record_value(std::uint32_t value);

  // The text lookup_text returns for a key: stable for the life of the host.
  const char* text_for(const std::string& key);

  static host_game& current();

 private:
  std::list<std::string> texts_;  // a list, so that handed-out texts never move
};

// Calls a game routine the way the game does: as a member call with object in ECX, with
// sentinel values in EBX, ESI, EDI and EBP. Returns a bit mask of what the callee did not
// preserve: 1 EBX, 2 ESI, 4 EDI, 8 EBP, 16 ESP.
extern "C" std::uint32_t call_as_game(std::uint32_t routine, std::uint32_t object);
extern "C" void convention_breaker_pops_a_word();
extern "C" void convention_breaker_clobbers_esi_and_ebp();

}  // namespace test_support
