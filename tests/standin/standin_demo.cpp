// Shows the plugin at work in the stand-in game, in plain words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/game_interface.h"
#include "standin/standin_game.h"
#include "support/game_memory.h"
#include "support/host_game.h"

namespace {

using standin::hex;
using standin::hex_bytes;
using test_support::host_game;

int problems = 0;

// Reports a failed expectation and carries on, so one run shows them all; the count decides the
// exit code.
void check(bool ok, const char* what) {
  if (!ok) {
    ++problems;
    std::printf("  !! unexpected: %s\n", what);
  }
}

// Follows the branch instruction at the site to its destination, so it makes sense only for a
// place that already holds a call or jump.
std::string where(const standin::plugin_library& plugin, const std::uint8_t* site) {
  const std::uint8_t* const destination = standin::branch_destination(site);
  const std::string to = "to " + hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)));
  if (plugin.reached_from(site)) return to + ", a forwarder outside every module that calls into the plugin";
  return to;
}

// Plays one death from a fresh state, prints the game calls the host recorded, then repeats the
// death to see that it is ignored. The game must be armed.
void die_of(const standin::standin_game& game, host_game& host, std::int8_t cause, bool burning) {
  // Leftover calls of the previous death would spoil the count of six below.
  host.calls.clear();
  // Still set from the previous death, the flag would make this one count as handled already.
  host_game::handled_flag(0) = 0;
  host_game::cause_code() = cause;
  // A burning death needs both halves: a record for the routine to return and the value 1 in it.
  // Otherwise the routine returns null and the value is reset to 0, so nothing carries over from
  // an earlier burning death.
  host.routine_56e210_result =
      burning ? test_support::game_pointer(test_support::routine_56e210_record_address) : nullptr;
  host_game::set_routine_56e210_record_value(burning ? 1 : 0);
  std::printf("The player dies (cause code %d%s).\n", cause, burning ? ", burning" : "");
  check(game.die(), "the handler kept the game's registers and stack");
  for (const auto& call : host.calls) {
    if (call.routine == test_support::game_routine::lookup_text) {
      std::printf("  the game looks up the text of \"%s\"\n", call.key.c_str());
    }
    if (call.routine == test_support::game_routine::show_message) {
      // The recorded arguments are 32-bit values; the first is the address of the text and is
      // widened to pointer size before the cast.
      std::printf("  and shows \"%s\" with %u and %u\n",
                  reinterpret_cast<const char*>(static_cast<std::uintptr_t>(call.arguments[0])), call.arguments[1],
                  call.arguments[2]);
    }
  }
  std::printf("  game routines called, in order:");
  for (const auto& call : host.calls)
    std::printf(" %s", test_support::routine_name(call.routine));
  std::printf("\n");
  check(host.calls.size() == 6, "six game calls for a handled death");
  const std::size_t before = host.calls.size();
  // The flag is not cleared this time, so the handler should return without a single game call and
  // the count stays as it was.
  check(game.die(), "the handler kept the game's registers and stack");
  check(host.calls.size() == before, "a handled death is not handled twice");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives release 0 through atoi, which runs the demo as a release the
  // plugin does not serve.
  const std::int32_t release = argc > 1 ? std::atoi(argv[1]) : 1001;
  host_game host;
  const standin::standin_game game(release);
  std::printf("Stand-in game, release %d; its image lies at %s, the game's range at %s..%s.\n", release,
              hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(game.base()))).c_str(),
              hex(test_support::game_range_begin).c_str(), hex(test_support::game_range_end).c_str());
  // Both places are copied before the plugin loads; these copies later tell whether it hooked,
  // whether it armed, and whether the unload restored the bytes.
  const auto call_before = game.bytes(game::setup_call_site);
  const auto death_before = game.bytes(game::death_routine);
  std::printf("The call at 0x748CFB holds %s; the death routine at 0x56E580 holds %s.\n",
              hex_bytes(call_before).c_str(), hex_bytes(death_before).c_str());

  standin::plugin_library plugin;
  if (!plugin.loaded()) return 1;
  std::printf("\nLoaded cause_of_death.dll at %s.\n",
              hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(plugin.base()))).c_str());
  // Judged by the bytes in the image alone, not by anything the plugin reports.
  const bool hooked = game.bytes(game::setup_call_site) != call_before;
  if (hooked) {
    std::printf("  the plugin hooked the call at 0x748CFB: %s, leading %s\n",
                hex_bytes(game.bytes(game::setup_call_site)).c_str(),
                where(plugin, game.at(game::setup_call_site)).c_str());
  } else {
    std::printf("  the plugin does not serve this release and changed nothing\n");
  }

  // The death routine is armed during this call, not at load, so its bytes are compared only
  // afterwards.
  game.run_setup_call();
  std::printf("\nThe game ran its call at 0x748CFB; it returned as before.\n");
  const bool armed = game.bytes(game::death_routine) != death_before;
  if (armed) {
    std::printf("  the death routine is armed: %s, jumping %s\n", hex_bytes(game.bytes(game::death_routine)).c_str(),
                where(plugin, game.at(game::death_routine)).c_str());
  } else {
    std::printf("  the death routine is still the game's own\n");
  }
  // Holds for both outcomes: hooked and armed on a served release, neither on another.
  check(armed == hooked, "the death routine is armed exactly where the call was hooked");

  // Without an armed routine, or with the image away from its preferred base, the deaths are
  // skipped; the unload is still checked.
  if (armed && game.at_preferred_base()) {
    std::printf("\n");
    for (std::int8_t cause : {49, 51, 53, 54, 58})
      die_of(game, host, cause, false);
    // Cause 49 again, as in the first round of the loop, so that burning is the only difference
    // between the two.
    die_of(game, host, 49, true);
  }

  // Unloaded explicitly instead of at the end of main, so that the bytes can be compared while the
  // game still exists.
  plugin.unload();
  const bool restored =
      game.bytes(game::setup_call_site) == call_before && game.bytes(game::death_routine) == death_before;
  std::printf("\nUnloaded the plugin: the call holds %s and the death routine %s: %s.\n",
              hex_bytes(game.bytes(game::setup_call_site)).c_str(), hex_bytes(game.bytes(game::death_routine)).c_str(),
              restored ? "every byte is back" : "NOT as before");
  check(restored, "unload gives every byte back");
  if (problems != 0) std::printf("\n%d unexpected results\n", problems);
  return problems == 0 ? 0 : 1;
}
