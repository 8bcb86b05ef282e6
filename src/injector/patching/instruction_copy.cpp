#include "patching/instruction_copy.h"

#include <cstring>
#include <iterator>

#include "injector/detail/code_access.h"
#include "patching/instruction_decoder.h"
#include "patching/relative_branch.h"

namespace injector {

namespace {

void put_word(std::uint8_t* at, std::uint32_t value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

std::uint32_t instruction_length(const std::uint8_t* bytes, std::uint32_t available) {
  return decode_instruction(bytes, available).length;
}

std::uint32_t copy_instructions(const std::uint8_t* from, const std::uint8_t* bytes, std::uint32_t available,
                                std::uint32_t at_least, std::uint8_t* to, std::uint32_t room,
                                instruction_starts* starts) {
  std::uint32_t taken = 0;
  std::uint32_t written = 0;
  instruction_starts found;
  const auto fits = [&](std::uint32_t size) { return written + size + 5 <= room; };
  const auto branch_target = [&](std::uint32_t at, std::uint32_t length, std::uint32_t displacement) {
    return address_value(from) + at + length + displacement;
  };
  // Branch targets, to refuse those that land inside the replaced bytes (the routine's own start
  // is fine: that is re-entering the routine).
  std::uint32_t targets[16];
  std::uint32_t target_count = 0;
  // Where the copied calls return to: a thread inside one of their callees when the jump goes in
  // would return there, into the middle of the jump, unless that is the end of the copied bytes.
  std::uint32_t latest_return = 0;
  // After an unconditional jump, only a branch from elsewhere reaches the next instruction (the
  // start of another routine, say), which the jump written over it would cut in two; padding,
  // which nothing reaches, may be copied.
  bool jumped_away = false;
  while (taken < at_least) {
    if (taken != 0) {
      if (found.count == std::size(found.original)) return 0;
      found.original[found.count] = static_cast<std::uint8_t>(taken);
      found.copy[found.count] = static_cast<std::uint8_t>(written);
      ++found.count;
    }
    const decoded_instruction instruction = decode_instruction(bytes + taken, available - taken);
    const std::uint32_t length = instruction.length;
    if (length == 0) return 0;
    const bool padding = length == 1 && (bytes[taken] == 0xCC || bytes[taken] == 0x90);
    if (jumped_away && !padding) return 0;
    jumped_away = jumped_away || instruction.jumps_away;
    if (instruction.calls) latest_return = taken + length;
    std::uint8_t* const out = to + written;
    if (instruction.branch != branch_kind::none) {
      // A relative branch: the same target from the copy, in its 32-bit form. A segment prefix
      // or a branch hint changes nothing of a near branch, and is not copied.
      const std::uint32_t target = branch_target(taken, length, static_cast<std::uint32_t>(instruction.displacement));
      const bool conditional = instruction.branch == branch_kind::conditional;
      const bool call = instruction.branch == branch_kind::call;
      const std::uint32_t size = conditional ? 6 : call ? 5 + relative_branch::size : relative_branch::size;
      if (!fits(size)) return 0;
      if (conditional) {
        out[0] = 0x0F;
        out[1] = static_cast<std::uint8_t>(0x80 | instruction.condition);
        put_word(out + 2, target - (address_value(out) + size));
      } else if (call) {
        // The callee gets the return address the call had in place (code that finds where it
        // runs reads it): push it, then jump. It returns after the copied bytes (else refused).
        out[0] = 0x68;
        put_word(out + 1, address_value(from) + taken + length);
        relative_branch{relative_branch::jump, target}.encode(address_value(out + 5), out + 5);
      } else {
        relative_branch{relative_branch::jump, target}.encode(address_value(out), out);
      }
      written += size;
      taken += length;
      if (target_count == std::size(targets)) return 0;
      targets[target_count++] = target;
      continue;
    }
    if (!fits(length)) return 0;
    std::memcpy(out, bytes + taken, length);
    written += length;
    taken += length;
  }
  if (latest_return != 0 && latest_return < taken) return 0;
  for (std::uint32_t at = 0; at < target_count; ++at) {
    const std::uint32_t into = targets[at] - address_value(from);
    if (into > 0 && into < taken) return 0;
  }
  if (starts != nullptr) *starts = found;
  // And on to the first instruction not copied.
  relative_branch{relative_branch::jump, address_value(from) + taken}.encode(address_value(to + written), to + written);
  return taken;
}

}  // namespace injector
