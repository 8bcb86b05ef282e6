// The framework's test host: plays a game's call site for a plugin under test. It lays out a
// relative call at the chosen address to a routine of its own of the chosen convention and kind
// of result (or, with --entry, the routine's entry there and a call of it after; with --mid, an instruction inside a
// routine there, just after its call of the host's routine; with --slot, a virtual table's slot there and a call
// through it after), makes the call as a game does (checking what the game relies on: EBX, ESI, EDI, EBP, the stack,
// the direction flag, the x87 stack), loads the plugin as a game's loader would, makes the call again, unloads the
// plugin, makes the call once more, and checks that every byte and the protection of the site came back.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "injector/toolchain.h"
#include "test_host/call_through_site.h"
#include "test_host/host_options.h"
#include "test_host/host_range.h"

namespace {

using test_host::call_outcome;
using test_host::call_result;

struct checks {
  int passed = 0;
  int failed = 0;

  void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    ++(ok ? passed : failed);
  }

  void check_call(const call_outcome& outcome, const call_result& expected, const std::string& when) {
    const std::string gives =
        expected.kind == test_host::result_kind::none ? ": the routine computes " : ": the call returns ";
    check(test_host::same_result(outcome.result, expected),
          when + gives + test_host::describe(expected) + " (got " + test_host::describe(outcome.result) + ")");
    check(outcome.faults == 0,
          when + ": the call keeps EBX, ESI, EDI, EBP, the stack, the direction flag and the x87 stack" +
              (outcome.faults == 0 ? "" : " (fault bits " + std::to_string(outcome.faults) + ")"));
  }
};

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

DWORD protection_of(const void* address) {
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(address, &region, sizeof region) == 0) return 0;
  return region.Protect;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = test_host::parse_options(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "injector_test_host: %s\n%s\n", error.c_str(), test_host::usage);
    return 2;
  }
  // The place under test first, then the others; each is claimed whole, so none overlaps another.
  using test_host::place_kind;
  struct laid_out_place {
    laid_out_place(std::uint32_t address, place_kind kind) : address(address), kind(kind) {}
    std::uint32_t address;
    place_kind kind;
    std::uint8_t* bytes = nullptr;
    std::uint8_t* site = nullptr;  // the call instruction of it
    std::vector<std::uint8_t> original;
    DWORD protection = 0;
  };
  std::vector<laid_out_place> places{laid_out_place(options->call_site, options->kind)};
  for (const auto& other : options->other_places)
    places.emplace_back(other.address, other.kind);
  // Where a place's code begins, and how long it is.
  const auto start_of = [](const laid_out_place& each) {
    return each.kind == place_kind::mid_routine ? each.address - test_host::mid_call_offset : each.address;
  };
  const auto size_of = [](const laid_out_place& each) {
    switch (each.kind) {
      case place_kind::entry:
        return test_host::entry_code_size;
      case place_kind::mid_routine:
        return test_host::mid_code_size;
      case place_kind::table_slot:
        return test_host::slot_code_size;
      case place_kind::call_site:
        break;
    }
    return test_host::site_code_size;
  };
  for (laid_out_place& each : places) {
    const std::uint32_t size = size_of(each);
    bool taken = false;
    for (const laid_out_place* other = places.data(); other != &each; ++other)
      taken =
          taken || (start_of(each) < start_of(*other) + size_of(*other) && start_of(*other) < start_of(each) + size);
    each.bytes = taken ? nullptr : test_host::claim_bytes(start_of(each), size);
    if (each.bytes == nullptr) {
      std::fprintf(stderr,
                   "injector_test_host: the host lays out call sites in [0x%X, 0x%X), each once; 0x%X is not there "
                   "or is taken\n",
                   static_cast<unsigned>(test_host::host_range_begin), static_cast<unsigned>(test_host::host_range_end),
                   static_cast<unsigned>(each.address));
      return 2;
    }
    switch (each.kind) {
      case place_kind::entry:
        each.site = test_host::lay_out_entry(each.bytes);
        break;
      case place_kind::mid_routine:
        each.site = test_host::lay_out_mid(each.bytes);
        break;
      case place_kind::table_slot:
        each.site = test_host::lay_out_slot(each.bytes);
        break;
      case place_kind::call_site:
        each.site = each.bytes;
        test_host::lay_out_call_site(each.bytes);
        break;
    }
    FlushInstructionCache(GetCurrentProcess(), each.bytes, size);
    DWORD unused = 0;
    VirtualProtect(each.bytes, size, PAGE_EXECUTE_READ, &unused);  // as a game's code is
    each.original.assign(each.bytes, each.bytes + size);
    each.protection = protection_of(each.bytes);
  }
  const std::uint8_t* const site = places.front().site;

  const test_host::host_call played{options->convention, options->result, options->arguments, options->scale};
  const auto call = [&] { return test_host::call_through_site(site, played); };
  checks result;
  const call_result unhooked = test_host::routine_result(options->result, test_host::routine_value(played));
  result.check_call(call(), unhooked, "without the plugin");

  HMODULE plugin = LoadLibraryA(options->plugin.c_str());
  result.check(plugin != nullptr, "the plugin " + options->plugin + " loads" +
                                      (plugin != nullptr ? "" : " (error " + std::to_string(GetLastError()) + ")"));
  if (plugin != nullptr) {
    result.check_call(call(), options->expect, "with the plugin");
    result.check(FreeLibrary(plugin) != 0, "the plugin unloads");
    result.check(GetModuleHandleA(options->plugin.c_str()) == nullptr, "the plugin is gone from the process");
    result.check_call(call(), unhooked, "after the plugin");
    for (const laid_out_place& each : places) {
      const bool tested = &each == &places.front();
      static const char* const tested_names[] = {"the call site", "the routine's entry",
                                                 "the instruction inside the routine", "the table slot"};
      static const char* const other_names[] = {"the other call site at ", "the other entry at ",
                                                "the other instruction inside a routine at ",
                                                "the other table slot at "};
      const auto kind = static_cast<int>(each.kind);
      const std::string what = tested ? tested_names[kind] : other_names[kind] + hex(each.address);
      result.check(std::memcmp(each.bytes, each.original.data(), each.original.size()) == 0,
                   "every byte of " + what + " is as before the plugin");
      result.check(protection_of(each.bytes) == each.protection, what + "'s protection is as before the plugin");
    }
  }
  std::printf("%d passed, %d failed\n", result.passed, result.failed);
  return result.failed == 0 ? 0 : 1;
}
