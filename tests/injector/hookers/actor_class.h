// A class of the game with a virtual table, for the tests of hooks on tables: its objects (a
// table pointer, then a value), a member call through one of its slots as compiled code makes it,
// and two of its routines written into the game's image. The table itself is each test's.
#pragma once

#include <cstdint>
#include <cstring>

#include "injector/detail/code_access.h"
#include "injector/toolchain.h"
#include "support/fake_game_image.h"

namespace test_support {

struct standin_object {
  std::uint32_t table;
  int value;
};

using method = int(INJECTOR_THISCALL*)(standin_object*, int);

// The class's routines: the object's value plus the argument, and minus it, each a member call
// that removes its one argument.
inline void write_actor_routines(fake_game_image& image, std::uint32_t adding, std::uint32_t subtracting) {
  // mov eax, [ecx+4]; add eax, [esp+4]; ret 4
  const std::uint8_t adding_code[] = {0x8B, 0x41, 0x04, 0x03, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00};
  // mov eax, [ecx+4]; sub eax, [esp+4]; ret 4
  const std::uint8_t subtracting_code[] = {0x8B, 0x41, 0x04, 0x2B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00};
  std::memcpy(image.at(adding), adding_code, sizeof adding_code);
  std::memcpy(image.at(subtracting), subtracting_code, sizeof subtracting_code);
}

// The game's virtual call: the object's table, then the slot, read at each call.
inline int virtual_call(standin_object& object, std::uint32_t index, int argument) {
  std::uint32_t pointer;
  std::memcpy(&pointer, injector::address_from_value(object.table + 4 * index), sizeof pointer);
  return reinterpret_cast<method>(injector::address_from_value(pointer))(&object, argument);
}

}  // namespace test_support
