// The test host's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_host {

struct host_options {
  std::string plugin;                   // --plugin: the DLL, as LoadLibraryA takes it
  std::uint32_t call_site = 0;          // --call-site: the call instruction's address (hex with 0x, or decimal)
  std::vector<std::int32_t> arguments;  // --arguments: comma-separated ints, at most 16
  std::int32_t scale = 1;               // --scale: the routine returns scale times the arguments' sum
  std::int32_t expect = 0;              // --expect: what the call returns with the plugin loaded
};

inline constexpr std::size_t max_arguments = 16;

// The options, or nothing with the reason in error.
std::optional<host_options> parse_options(int argc, const char* const* argv, std::string& error);

extern const char* const usage;

}  // namespace test_host
