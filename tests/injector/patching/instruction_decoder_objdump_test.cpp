// The instruction decoder against GNU objdump over the whole space of one prefix, one- and
// two-byte opcodes, every ModRM byte and every SIB base: every encoding the decoder takes is one
// objdump decodes as a valid instruction of the same length, and every branch it re-aims leads
// where objdump says it leads. (What it refuses needs no check: a refused routine is not
// patched.)
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patching/instruction_decoder.h"

namespace {

using injector::branch_kind;
using injector::decode_instruction;
using injector::decoded_instruction;

struct taken_encoding {
  std::uint32_t offset;  // in the file objdump reads
  std::string bytes;
  decoded_instruction decoded;
};

std::string hex(const std::string& bytes) {
  std::string text;
  char part[4];
  for (const unsigned char byte : bytes) {
    std::snprintf(part, sizeof part, "%02X ", byte);
    text += part;
  }
  return text;
}

// Each taken encoding once, laid end to end in the order met.
std::vector<taken_encoding> every_taken_encoding() {
  const std::vector<std::string> prefixes = {"",     "\x66", "\xF2", "\xF3", "\x2E", "\x3E",    "\x64",
                                             "\x65", "\x26", "\x36", "\x67", "\xF0", "\x66\xF3"};
  // Displacements and immediates: bytes that begin nothing of their own.
  const std::string filler = "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
  std::vector<std::string> opcodes;
  for (int opcode = 0; opcode < 0x100; ++opcode)
    opcodes.emplace_back(1, static_cast<char>(opcode));
  for (int second = 0; second < 0x100; ++second)
    opcodes.push_back(std::string("\x0F") + static_cast<char>(second));

  std::set<std::string> seen;
  std::vector<taken_encoding> taken;
  std::uint32_t offset = 0;
  for (const std::string& prefix : prefixes) {
    for (const std::string& opcode : opcodes) {
      for (int modrm = 0; modrm < 0x100; ++modrm) {
        const bool has_sib = (modrm >> 6) != 3 && (modrm & 7) == 4;
        for (int base = 0; base < (has_sib ? 8 : 1); ++base) {
          std::string candidate = prefix + opcode + static_cast<char>(modrm);
          if (has_sib) candidate += static_cast<char>(0x20 | base);  // no index, this base
          candidate += filler;
          const decoded_instruction decoded =
              decode_instruction(reinterpret_cast<const std::uint8_t*>(candidate.data()), 15);
          if (decoded.length == 0) continue;
          std::string bytes = candidate.substr(0, decoded.length);
          if (!seen.insert(bytes).second) continue;
          taken.push_back({offset, bytes, decoded});
          offset += decoded.length;
        }
      }
    }
  }
  return taken;
}

struct objdump_line {
  std::string text;
  std::uint32_t offset;
};

// What objdump makes of the file, an instruction a line.
std::vector<objdump_line> disassemble(const std::string& file) {
  const std::string command =
      std::string(INJECTOR_TEST_OBJDUMP) + " -D -b binary -m i386 -M intel --no-show-raw-insn " + file;
  FILE* const output = popen(command.c_str(), "r");
  EXPECT_NE(output, nullptr) << command;
  std::vector<objdump_line> lines;
  if (output == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, output) != nullptr) {
    char* end = nullptr;
    const unsigned long offset = std::strtoul(line, &end, 16);
    if (end == line || *end != ':' || line[0] != ' ') continue;  // not an instruction's line
    lines.push_back({std::string(end + 1), static_cast<std::uint32_t>(offset)});
  }
  EXPECT_EQ(pclose(output), 0) << command;
  return lines;
}

TEST(instruction_decoder_against_objdump, every_encoding_taken_is_valid_with_objdump_s_length_and_branch_target) {
  const std::vector<taken_encoding> taken = every_taken_encoding();
  ASSERT_FALSE(taken.empty());
  char file[] = "/tmp/instruction_decoder_XXXXXX";
  const int descriptor = mkstemp(file);
  ASSERT_GE(descriptor, 0);
  for (const taken_encoding& encoding : taken)
    ASSERT_EQ(write(descriptor, encoding.bytes.data(), encoding.bytes.size()),
              static_cast<ssize_t>(encoding.bytes.size()));
  close(descriptor);
  const std::vector<objdump_line> lines = disassemble(file);
  unlink(file);

  std::size_t line = 0;
  int faults = 0;
  for (const taken_encoding& encoding : taken) {
    if (faults == 10) break;  // the first few tell; the rest would follow from a lost step
    const std::string at = hex(encoding.bytes);
    if (line >= lines.size() || lines[line].offset != encoding.offset) {
      ADD_FAILURE() << "objdump starts no instruction at " << at << "(taken as " << int{encoding.decoded.length}
                    << " bytes); it saw " << (line < lines.size() ? lines[line].text : "nothing");
      ++faults;
      while (line < lines.size() && lines[line].offset <= encoding.offset)
        ++line;
      continue;
    }
    const std::string& text = lines[line].text;
    const std::uint32_t next_offset =
        line + 1 < lines.size() ? lines[line + 1].offset : encoding.offset + encoding.bytes.size();
    if (text.find("(bad)") != std::string::npos || next_offset != encoding.offset + encoding.bytes.size()) {
      ADD_FAILURE() << at << "taken as " << int{encoding.decoded.length} << " bytes; objdump:" << text;
      ++faults;
    } else if (encoding.decoded.branch != branch_kind::none) {
      const std::uint32_t target =
          encoding.offset + encoding.decoded.length + static_cast<std::uint32_t>(encoding.decoded.displacement);
      char expected[16];
      std::snprintf(expected, sizeof expected, "0x%x", target);
      const std::size_t found = text.find(expected);
      const bool ends_there = found != std::string::npos && (found + std::strlen(expected) == text.size() ||
                                                             !std::isxdigit(text[found + std::strlen(expected)]));
      if (!ends_there) {
        ADD_FAILURE() << at << "taken as a branch to " << expected << "; objdump:" << text;
        ++faults;
      }
    }
    ++line;
  }
  std::printf("%zu distinct encodings taken\n", taken.size());
}

}  // namespace
