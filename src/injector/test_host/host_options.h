// The test host's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_host/call_result.h"
#include "test_host/host_signature.h"

namespace test_host {

// What the host lays out at a place: a call instruction, a routine's entry (which a call reaches),
// an instruction inside a routine, just after its call of the host's routine (the result in EAX,
// or ST0), or a slot of a virtual table, which a call through it reaches.
enum class place_kind { call_site, entry, mid_routine, table_slot };

struct host_options {
  std::string plugin;                       // --plugin: the DLL, as LoadLibraryA takes it
  std::uint32_t call_site = 0;              // --call-site: the call instruction's address (hex with 0x, or decimal)
  place_kind kind = place_kind::call_site;  // --entry, --mid or --slot in its place: the address is of that kind
  call_convention convention = call_convention::cdecl_call;  // --convention
  result_kind result = result_kind::int32;                   // --result
  std::vector<std::int32_t> arguments;                       // --arguments: comma-separated ints, one word each
  std::int32_t scale = 1;  // --scale: the routine's value is scale times the arguments' sum
  call_result expect;      // --expect: what the call gives with the plugin loaded
  // --also-call-site, --also-entry, --also-mid, --also-slot (each may come again): other places the plugin
  // hooks with this one (in one batch, say), laid out as well so that it loads as in the game;
  // not called.
  struct place {
    std::uint32_t address;
    place_kind kind;
  };
  std::vector<place> other_places;
};

// The stack words a forwarded call may take, as the framework's hooks do.
inline constexpr std::size_t max_stack_arguments = 0xFFFF / 4;

// The options, or nothing with the reason in error.
std::optional<host_options> parse_options(int argc, const char* const* argv, std::string& error);

extern const char* const usage;

}  // namespace test_host
