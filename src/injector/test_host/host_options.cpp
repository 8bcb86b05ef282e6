#include "test_host/host_options.h"

#include <cstdlib>
#include <cstring>

namespace test_host {

const char* const usage =
    "usage: injector_test_host --plugin <dll> (--call-site <address> | --entry <address> | --mid <address> | "
    "--slot <address>) "
    "[--convention "
    "cdecl|member_call|stdcall|fastcall] "
    "[--result void|int8|int16|int32|int64|float|double|long_double] [--arguments <int>,...] [--scale <int>] "
    "[--also-call-site <address>]... [--also-entry <address>]... [--also-mid <address>]... "
    "[--also-slot <address>]... --expect <result>";

namespace {

std::optional<place_kind> kind_named(const std::string& option) {
  if (option == "--call-site" || option == "--also-call-site") return place_kind::call_site;
  if (option == "--entry" || option == "--also-entry") return place_kind::entry;
  if (option == "--mid" || option == "--also-mid") return place_kind::mid_routine;
  if (option == "--slot" || option == "--also-slot") return place_kind::table_slot;
  return std::nullopt;
}

bool parse_arguments(const std::string& text, std::vector<std::int32_t>& arguments) {
  arguments.clear();
  if (text.empty()) return true;
  std::size_t at = 0;
  while (at <= text.size()) {  // "1," ends with an empty item, which is refused
    const std::size_t comma = std::min(text.find(',', at), text.size());
    long long value = 0;
    if (!parse_number(text.substr(at, comma - at), INT32_MIN, INT32_MAX, value)) return false;
    arguments.push_back(static_cast<std::int32_t>(value));
    at = comma + 1;
  }
  return true;
}

}  // namespace

std::optional<host_options> parse_options(int argc, const char* const* argv, std::string& error) {
  host_options options;
  bool have_site = false;
  std::optional<std::string> expect;
  const auto refuse = [&](std::string why) {
    error = std::move(why);
    return std::nullopt;
  };
  for (int at = 1; at < argc; at += 2) {
    const std::string name = argv[at];
    if (at + 1 >= argc) return refuse(name + " needs a value");
    const std::string value = argv[at + 1];
    long long number = 0;
    if (name == "--plugin") {
      options.plugin = value;
    } else if (const std::optional<place_kind> kind = kind_named(name)) {
      if (!parse_number(value, 1, UINT32_MAX, number)) return refuse("not an address: " + value);
      if (name.starts_with("--also-")) {
        options.other_places.push_back({static_cast<std::uint32_t>(number), *kind});
      } else {
        if (have_site) return refuse("one of --call-site, --entry, --mid and --slot, once");
        options.call_site = static_cast<std::uint32_t>(number);
        options.kind = *kind;
        have_site = true;
      }
    } else if (name == "--convention") {
      const std::optional<call_convention> convention = convention_named(value);
      if (!convention) return refuse("not a convention: " + value);
      options.convention = *convention;
    } else if (name == "--result") {
      const std::optional<result_kind> result = result_named(value);
      if (!result) return refuse("not a kind of result: " + value);
      options.result = *result;
    } else if (name == "--arguments") {
      if (!parse_arguments(value, options.arguments)) return refuse("not a list of ints: " + value);
    } else if (name == "--scale") {
      if (!parse_number(value, INT32_MIN, INT32_MAX, number)) return refuse("not an int: " + value);
      options.scale = static_cast<std::int32_t>(number);
    } else if (name == "--expect") {
      expect = value;
    } else {
      return refuse("unknown option " + name);
    }
  }
  if (options.plugin.empty() || !have_site || !expect)
    return refuse("--plugin, --call-site (or --entry, --mid, --slot) and --expect are needed");
  const std::size_t in_registers = register_arguments(options.convention);
  if (options.convention == call_convention::member_call && options.arguments.empty()) {
    return refuse("a member call passes its object: give it as the first argument");
  }
  if (options.arguments.size() > max_stack_arguments + in_registers) {
    return refuse("more arguments than a forwarded call takes (" + std::to_string(max_stack_arguments) +
                  " stack words)");
  }
  const std::optional<call_result> expected = parse_result(options.result, *expect);
  if (!expected) return refuse("not a result of that kind: " + *expect);
  options.expect = *expected;
  return options;
}

}  // namespace test_host
