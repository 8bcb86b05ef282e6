#include "test_host/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_host {

const char* const usage =
    "usage: injector_test_host --plugin <dll> --call-site <address> [--arguments <int>,...] [--scale <int>] "
    "--expect <int>";

namespace {

bool parse_number(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parse_arguments(const std::string& text, std::vector<std::int32_t>& arguments) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    long long value = 0;
    if (!parse_number(text.substr(at, comma - at), INT32_MIN, INT32_MAX, value)) return false;
    arguments.push_back(static_cast<std::int32_t>(value));
    at = comma + 1;
  }
  return arguments.size() <= max_arguments;
}

}  // namespace

std::optional<host_options> parse_options(int argc, const char* const* argv, std::string& error) {
  host_options options;
  bool have_site = false;
  bool have_expect = false;
  for (int at = 1; at < argc; at += 2) {
    const std::string name = argv[at];
    if (at + 1 >= argc) {
      error = name + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[at + 1];
    long long number = 0;
    if (name == "--plugin") {
      options.plugin = value;
    } else if (name == "--call-site") {
      if (!parse_number(value, 1, UINT32_MAX, number)) {
        error = "not an address: " + value;
        return std::nullopt;
      }
      options.call_site = static_cast<std::uint32_t>(number);
      have_site = true;
    } else if (name == "--arguments") {
      if (!parse_arguments(value, options.arguments)) {
        error = "not a list of at most 16 ints: " + value;
        return std::nullopt;
      }
    } else if (name == "--scale" || name == "--expect") {
      if (!parse_number(value, INT32_MIN, INT32_MAX, number)) {
        error = "not an int: " + value;
        return std::nullopt;
      }
      (name == "--scale" ? options.scale : options.expect) = static_cast<std::int32_t>(number);
      have_expect = have_expect || name == "--expect";
    } else {
      error = "unknown option " + name;
      return std::nullopt;
    }
  }
  if (options.plugin.empty() || !have_site || !have_expect) {
    error = "--plugin, --call-site and --expect are needed";
    return std::nullopt;
  }
  return options;
}

}  // namespace test_host
