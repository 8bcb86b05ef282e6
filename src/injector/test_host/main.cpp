// The framework's test host: plays a game's call site for a plugin under test. It lays out a
// relative call at the chosen address to a cdecl routine of its own, makes the call as a game
// does (checking what the game relies on: EBX, ESI, EDI, EBP, the stack, the direction flag),
// loads the plugin as a game's loader would, makes the call again, unloads the plugin, makes the
// call once more, and checks that every byte and the protection of the site came back.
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

std::int32_t scale = 1;
std::uint32_t argument_count = 0;

// The routine the call site leads to: scale times the sum of the arguments the call passed.
// It names 16 parameters and adds only the first argument_count; the rest is the caller's
// frame, which a cdecl callee may read without harm.
std::int32_t INJECTOR_CDECL host_routine(std::int32_t a0, std::int32_t a1, std::int32_t a2, std::int32_t a3,
                                         std::int32_t a4, std::int32_t a5, std::int32_t a6, std::int32_t a7,
                                         std::int32_t a8, std::int32_t a9, std::int32_t a10, std::int32_t a11,
                                         std::int32_t a12, std::int32_t a13, std::int32_t a14, std::int32_t a15) {
  const std::int32_t all[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
  std::uint32_t sum = 0;
  for (std::uint32_t at = 0; at < argument_count; ++at)
    sum += static_cast<std::uint32_t>(all[at]);
  return static_cast<std::int32_t>(sum * static_cast<std::uint32_t>(scale));
}

struct checks {
  int passed = 0;
  int failed = 0;

  void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    ++(ok ? passed : failed);
  }

  void check_call(const call_outcome& outcome, std::int32_t expected, const std::string& when) {
    check(outcome.result == expected,
          when + ": the call returns " + std::to_string(expected) + " (got " + std::to_string(outcome.result) + ")");
    check(outcome.faults == 0, when + ": the call keeps EBX, ESI, EDI, EBP, the stack and the direction flag" +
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
  scale = options->scale;
  argument_count = static_cast<std::uint32_t>(options->arguments.size());

  std::uint8_t* const site = test_host::claim_bytes(options->call_site, test_host::site_code_size);
  if (site == nullptr) {
    std::fprintf(stderr, "injector_test_host: the host lays out call sites in [0x%X, 0x%X); 0x%X is not there\n",
                 static_cast<unsigned>(test_host::host_range_begin), static_cast<unsigned>(test_host::host_range_end),
                 static_cast<unsigned>(options->call_site));
    return 2;
  }
  test_host::lay_out_call_site(site, reinterpret_cast<const void*>(&host_routine));
  FlushInstructionCache(GetCurrentProcess(), site, test_host::site_code_size);
  DWORD unused = 0;
  VirtualProtect(site, test_host::site_code_size, PAGE_EXECUTE_READ, &unused);  // as a game's code is
  std::vector<std::uint8_t> original(site, site + test_host::site_code_size);
  const DWORD original_protection = protection_of(site);

  const auto call = [&] { return test_host::call_through_site(site, options->arguments.data(), argument_count); };
  checks result;
  std::uint32_t sum = 0;
  for (const std::int32_t argument : options->arguments)
    sum += static_cast<std::uint32_t>(argument);
  const auto unhooked = static_cast<std::int32_t>(sum * static_cast<std::uint32_t>(scale));
  result.check_call(call(), unhooked, "without the plugin");

  HMODULE plugin = LoadLibraryA(options->plugin.c_str());
  result.check(plugin != nullptr, "the plugin " + options->plugin + " loads" +
                                      (plugin != nullptr ? "" : " (error " + std::to_string(GetLastError()) + ")"));
  if (plugin != nullptr) {
    result.check_call(call(), options->expect, "with the plugin");
    result.check(FreeLibrary(plugin) != 0, "the plugin unloads");
    result.check(GetModuleHandleA(options->plugin.c_str()) == nullptr, "the plugin is gone from the process");
    result.check_call(call(), unhooked, "after the plugin");
    result.check(std::memcmp(site, original.data(), original.size()) == 0,
                 "every byte of the call site is as before the plugin");
    result.check(protection_of(site) == original_protection, "the call site's protection is as before the plugin");
  }
  std::printf("%d passed, %d failed\n", result.passed, result.failed);
  return result.failed == 0 ? 0 : 1;
}
