// The test host's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_host/call_result.h"
#include "test_host/host_signature.h"

namespace test_host {

struct host_options {
  std::string plugin;           // --plugin: the DLL, as LoadLibraryA takes it
  std::uint32_t call_site = 0;  // --call-site: the call instruction's address (hex with 0x, or decimal)
  bool entry = false;           // --entry in its place: the address is a routine's entry, which a call reaches
  call_convention convention = call_convention::cdecl_call;  // --convention
  result_kind result = result_kind::int32;                   // --result
  std::vector<std::int32_t> arguments;                       // --arguments: comma-separated ints, one word each
  std::int32_t scale = 1;  // --scale: the routine's value is scale times the arguments' sum
  call_result expect;      // --expect: what the call gives with the plugin loaded
  // --also-call-site, --also-entry (each may come again): other places the plugin hooks with
  // this one (in one batch, say), laid out as well so that it loads as in the game; not called.
  std::vector<std::uint32_t> other_call_sites;
  std::vector<std::uint32_t> other_entries;
};

// The stack words a forwarded call may take, as the framework's hooks do.
inline constexpr std::size_t max_stack_arguments = 0xFFFF / 4;

// The options, or nothing with the reason in error.
std::optional<host_options> parse_options(int argc, const char* const* argv, std::string& error);

extern const char* const usage;

}  // namespace test_host
