// The game's side, as the plugin relies on it: addresses of the image at its preferred base,
// record layouts, and each routine with its calling convention.
#pragma once

#include <cstdint>

#include "injector/toolchain.h"

namespace game {

// Call instruction (E8 rel32) whose callee takes no arguments and returns a pointer.
inline constexpr std::uint32_t setup_call_site = 0x748CFB;

// The routine the plugin replaces: a member routine with no stack arguments and no result.
inline constexpr std::uint32_t death_routine = 0x56E580;

// Player data.
inline constexpr std::uint32_t player_index = 0xB7CD74;       // signed 8-bit
inline constexpr std::uint32_t player_info_table = 0xB7CD98;  // player_info records
inline constexpr std::uint32_t player_info_size = 0x190;
inline constexpr std::uint32_t player_info_character = 0x00;     // pointer to the character record
inline constexpr std::uint32_t player_info_handled_flag = 0xDC;  // 8 bits
inline constexpr std::uint32_t character_cause_code = 0x760;     // signed 8-bit
// 32 bits in the record that routine_56e210 returns; non-zero: the death is shown as FRIED.
inline constexpr std::uint32_t routine_56e210_record_fried = 0x730;

inline constexpr std::uint32_t text_table = 0xC1B340;

// Routines.
inline constexpr std::uint32_t routine_43dc10 = 0x43DC10;
inline constexpr std::uint32_t routine_56e210 = 0x56E210;
inline constexpr std::uint32_t lookup_text = 0x6A0050;
inline constexpr std::uint32_t show_message = 0x69F2B0;
inline constexpr std::uint32_t routine_55c180 = 0x55C180;
inline constexpr std::uint32_t routine_4464c0 = 0x4464C0;

// Member calls take the object in ECX; the others are caller-cleaned, results in EAX.
using routine_43dc10_fn = std::uint32_t(INJECTOR_THISCALL*)(void* object);
using routine_56e210_fn = void*(INJECTOR_CDECL*)(std::int32_t selector);
using lookup_text_fn = const char*(INJECTOR_THISCALL*)(void* table, const char* key);
using show_message_fn = std::uint32_t(INJECTOR_CDECL*)(const char* text, std::int32_t duration, std::int32_t style);
using routine_55c180_fn = std::uint32_t(INJECTOR_CDECL*)(std::int32_t sound, float volume);
using routine_4464c0_fn = std::uint32_t(INJECTOR_CDECL*)(std::int32_t argument);

// A game routine at its fixed address, as it stands (no translation).
template <typename Routine>
Routine routine_at(std::uint32_t address) {
  return reinterpret_cast<Routine>(static_cast<std::uintptr_t>(address));
}

}  // namespace game
