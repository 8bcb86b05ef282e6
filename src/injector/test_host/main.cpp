// The framework's test host: plays a game's call site for a plugin under test. It lays out a
// relative call at the chosen address to a routine of its own of the chosen convention and kind
// of result (or, with --entry, the routine's entry there and a call of it after), makes the call as a game does
// (checking what the game relies on: EBX, ESI, EDI, EBP, the stack, the direction flag, the x87 stack), loads the
// plugin as a game's loader would, makes the call again, unloads the plugin, makes the call once more, and checks that
// every byte and the protection of the site came back.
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
  const std::uint32_t laid_out = options->entry ? test_host::entry_code_size : test_host::site_code_size;
  std::uint8_t* const place = test_host::claim_bytes(options->call_site, laid_out);
  if (place == nullptr) {
    std::fprintf(stderr, "injector_test_host: the host lays out call sites in [0x%X, 0x%X); 0x%X is not there\n",
                 static_cast<unsigned>(test_host::host_range_begin), static_cast<unsigned>(test_host::host_range_end),
                 static_cast<unsigned>(options->call_site));
    return 2;
  }
  std::uint8_t* site = place;
  if (options->entry) {
    site = test_host::lay_out_entry(place);
  } else {
    test_host::lay_out_call_site(place);
  }
  FlushInstructionCache(GetCurrentProcess(), place, laid_out);
  DWORD unused = 0;
  VirtualProtect(place, laid_out, PAGE_EXECUTE_READ, &unused);  // as a game's code is
  std::vector<std::uint8_t> original(place, place + laid_out);
  const DWORD original_protection = protection_of(place);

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
    const std::string what = options->entry ? "the routine's entry" : "the call site";
    result.check(std::memcmp(place, original.data(), original.size()) == 0,
                 "every byte of " + what + " is as before the plugin");
    result.check(protection_of(place) == original_protection, what + "'s protection is as before the plugin");
  }
  std::printf("%d passed, %d failed\n", result.passed, result.failed);
  return result.failed == 0 ? 0 : 1;
}
