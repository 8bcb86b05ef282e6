/*
 * Writes 5-byte jumps over the game's routine addresses, so that code calling those addresses
 * lands in recording functions. Each one finds the host through a single global pointer, appends a
 * game_call with its arguments as 32-bit words, and returns a fixed or host-supplied result. The
 * constructor also lays out player and character data at the addresses where the game keeps it or
 * points to it. One host should live at a time, since both the pointer and the memory are shared
 * by the whole process.
 */
#include "support/host_game.h"

#include <cstring>
#include <ostream>
#include <sstream>

#include "game/game_interface.h"
#include "injector/detail/code_access.h"
#include "injector/toolchain.h"
#include "support/game_memory.h"

namespace test_support {

namespace {

// Set by the constructor and cleared by the destructor; the recording functions are reached by
// plain jumps and have no other way to the host.
host_game* active = nullptr;

std::uint32_t word(const void* pointer) {
  return injector::address_value(pointer);
}

// Copies the bits rather than converting the value: 1.0f becomes 0x3F800000, not 1.
std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The recording functions, each with the convention of the routine it stands for.
std::uint32_t INJECTOR_THISCALL record_43dc10(void* object) {
  host_game& host = host_game::current();
  host.calls.push_back({game_routine::routine_43dc10, word(object), {}, {}});
  // The call is recorded first, so the hook already sees it in calls, and anything the hook
  // triggers is listed after it.
  if (host.during_routine_43dc10) host.during_routine_43dc10();
  return 0x43DC10;
}

void* INJECTOR_CDECL record_56e210(std::int32_t selector) {
  host_game& host = host_game::current();
  host.calls.push_back({game_routine::routine_56e210, 0, {static_cast<std::uint32_t>(selector)}, {}});
  return host.routine_56e210_result;
}

const char* INJECTOR_THISCALL record_lookup_text(void* table, const char* key) {
  host_game& host = host_game::current();
  host.calls.push_back({game_routine::lookup_text, word(table), {}, key});
  // The record holds a copy of the key's characters; this keeps the pointer itself, so a test can
  // check which string was passed.
  host.last_key = key;
  return host.text_for(key);
}

std::uint32_t INJECTOR_CDECL record_show_message(const char* text, std::int32_t duration, std::int32_t style) {
  host_game::current().calls.push_back(
      {game_routine::show_message,
       0,
       {word(text), static_cast<std::uint32_t>(duration), static_cast<std::uint32_t>(style)},
       {}});
  return 1;
}

std::uint32_t INJECTOR_CDECL record_55c180(std::int32_t value, float factor) {
  host_game::current().calls.push_back(
      {game_routine::routine_55c180, 0, {static_cast<std::uint32_t>(value), float_bits(factor)}, {}});
  return 1;
}

std::uint32_t INJECTOR_CDECL record_4464c0_at_its_address(std::int32_t argument) {
  host_game::current().calls.push_back(
      {game_routine::routine_4464c0_at_its_address, 0, {static_cast<std::uint32_t>(argument)}, {}});
  return 1;
}

// Differs from the recorder above only in the routine it logs, which shows by which address the
// caller came.
std::uint32_t INJECTOR_CDECL record_4464c0_through_the_table(std::int32_t argument) {
  host_game::current().calls.push_back(
      {game_routine::routine_4464c0_through_the_table, 0, {static_cast<std::uint32_t>(argument)}, {}});
  return 1;
}

// The displacement counts from the end of the 5-byte jump: from 0xA30000 to 0xA40000 it is
// 0xA40000 - 0xA30005 = 0xFFFB. Unsigned wrap-around makes backward jumps work too.
void put_jump(std::uint32_t at, const void* to) {
  std::uint8_t* site = game_pointer(at);
  site[0] = 0xE9;
  const std::uint32_t displacement = word(to) - (at + 5);
  std::memcpy(site + 1, &displacement, sizeof displacement);
}

}  // namespace

const char* routine_name(game_routine routine) {
  switch (routine) {
    case game_routine::routine_43dc10:
      return "routine_43dc10";
    case game_routine::routine_56e210:
      return "routine_56e210";
    case game_routine::lookup_text:
      return "lookup_text";
    case game_routine::show_message:
      return "show_message";
    case game_routine::routine_55c180:
      return "routine_55c180";
    case game_routine::routine_4464c0_at_its_address:
      return "routine_4464c0 (at 0x4464C0)";
    case game_routine::routine_4464c0_through_the_table:
      return "routine_4464c0 (through the table)";
  }
  return "?";
}

std::string describe(const game_call& call) {
  std::ostringstream out;
  // std::hex stays in force for the arguments that follow. All three are printed, with unused ones
  // as 0.
  out << routine_name(call.routine) << " ecx=0x" << std::hex << call.receiver << " args=0x" << call.arguments[0]
      << ",0x" << call.arguments[1] << ",0x" << call.arguments[2];
  if (!call.key.empty()) out << " key=\"" << call.key << "\"";
  return out.str();
}

void PrintTo(const game_call& call, std::ostream* out) {
  *out << describe(call);
}

host_game::host_game() {
  claim_game_range();
  active = this;
  make_accessible(no_access_page_address, 0x1000);
  put_jump(game::routine_43dc10, reinterpret_cast<const void*>(&record_43dc10));
  put_jump(game::routine_56e210, reinterpret_cast<const void*>(&record_56e210));
  put_jump(game::lookup_text, reinterpret_cast<const void*>(&record_lookup_text));
  put_jump(game::show_message, reinterpret_cast<const void*>(&record_show_message));
  put_jump(game::routine_55c180, reinterpret_cast<const void*>(&record_55c180));
  put_jump(game::routine_4464c0, reinterpret_cast<const void*>(&record_4464c0_at_its_address));
  put_jump(table_routine_4464c0_address, reinterpret_cast<const void*>(&record_4464c0_through_the_table));

  // Six records, indices -2 to 3, so that out-of-range indices just beside the table also read
  // known data.
  std::memset(player_record(-2), 0, 6 * game::player_info_size);
  std::memset(game_pointer(character_record_address), 0, 0x1000);
  std::memset(game_pointer(routine_56e210_record_address), 0, 0x1000);
  player_index() = 0;
  // Must follow the clearing above, which would wipe these pointers. All six records share one
  // character record.
  for (std::int32_t index = -2; index < 4; ++index)
    set_character(index, character_record_address);
  // From here on, touching this page faults.
  make_no_access(no_access_page_address, 0x1000);
}

host_game::~host_game() {
  // Leaves the page usable for whatever runs next in the process.
  make_accessible(no_access_page_address, 0x1000);
  active = nullptr;
}

// Requires a living host_game.
host_game& host_game::current() {
  return *active;
}

std::int8_t& host_game::player_index() {
  return *game_pointer<std::int8_t>(game::player_index);
}

std::uint8_t* host_game::player_record(std::int32_t index) {
  // A negative index wraps in 32 bits and comes out below the table: -2 gives the table's address
  // minus two records.
  return game_pointer(game::player_info_table + static_cast<std::uint32_t>(index) * game::player_info_size);
}

void host_game::set_character(std::int32_t index, std::uint32_t character_address) {
  std::memcpy(player_record(index) + game::player_info_character, &character_address, sizeof character_address);
}

std::int8_t& host_game::cause_code() {
  return *game_pointer<std::int8_t>(character_record_address + game::character_cause_code);
}

void host_game::set_routine_56e210_record_value(std::uint32_t value) {
  std::memcpy(game_pointer(routine_56e210_record_address + game::routine_56e210_record_fried), &value, sizeof value);
}

// Reuses the text made earlier for the same key, so equal keys give the same pointer.
const char* host_game::text_for(const std::string& key) {
  for (const std::string& text : texts_) {
    if (text == "text of " + key) return text.c_str();
  }
  texts_.push_back("text of " + key);
  return texts_.back().c_str();
}

}  // namespace test_support
