#include "patching/branch.h"

#include <cstring>
#include <optional>

#include "injector/detail/code_access.h"
#include "patching/relative_branch.h"
#include "platform/platform.h"

namespace injector {

namespace {

constexpr std::uint8_t group_ff = 0xFF;
constexpr std::uint8_t call_through_cell = 0x15;
constexpr std::uint8_t jump_through_cell = 0x25;

}  // namespace

std::uint8_t* read_branch_target(std::uint8_t* site) {
  const std::optional<std::uint8_t> opcode = read_code_u8(site);
  if (opcode && relative_branch::is_opcode(*opcode)) {
    const std::optional<std::uint32_t> displacement = read_code_u32(site + 1);
    if (!displacement) return nullptr;
    return address_from_value(relative_branch::target_from(address_value(site), *displacement));
  }
  if (opcode == group_ff) {
    const std::optional<std::uint8_t> modrm = read_code_u8(site + 1);
    if (modrm != call_through_cell && modrm != jump_through_cell) return nullptr;
    const std::optional<std::uint32_t> cell_value = read_code_u32(site + 2);
    if (!cell_value) return nullptr;
    const std::uint32_t cell = *cell_value;
    // The cell is anyone's memory: read only where it can be read as it stands.
    const auto* const cell_pointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(cell));
    if (!platform::is_readable(cell_pointer, sizeof(std::uint32_t))) return nullptr;
    std::uint32_t destination = 0;
    std::memcpy(&destination, cell_pointer, sizeof destination);
    return address_from_value(destination);
  }
  return nullptr;
}

}  // namespace injector
