// A plugin whose hooks on the stand-in's award call come and go while game threads make it: one
// hook stands from load to unload (the points times 2), and the plugin's hook on the bonus call
// changes the award call's chain round after round, as many rounds as the bonus call's second
// argument: another hook (one point more) attached and detached alone, replaced in a batch, and
// the standing hook taken off and put back, so that the site also goes back to the game's bytes
// and is patched again. A game call of the award gets 20, 21, 40 or 41 points for a multiplier of
// 2, and nothing else; the bonus call gets the number of rounds that made every change.
#include <utility>

#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

namespace {

using award_points_hooker = injector::function_hooker<injector::scoped_call, 0x5F0004, int(int)>;
using award_bonus_hooker = injector::function_hooker<injector::scoped_call, 0x5F0038, injector::stdcall<int(int, int)>>;

int doubled(award_points_hooker::inner_call award, int multiplier) {
  return 2 * award(multiplier);
}
int one_more(award_points_hooker::inner_call award, int multiplier) {
  return award(multiplier) + 1;
}

bool keep_the_standing_hook() {
  award_points_hooker standing;
  if (standing.attach(&doubled) != injector::attach_result::patched) return false;
  injector::register_hooker(std::move(standing));
  return true;
}

int churn_award_hooks(int rounds) {
  int made = 0;
  for (int round = 0; round < rounds; ++round) {
    bool all = true;
    {
      award_points_hooker extra;
      all = extra.attach(&one_more) == injector::attach_result::patched;
      if (round % 3 == 1) {
        award_points_hooker replacing;
        injector::hook_batch batch;
        batch.detach(extra);
        batch.attach(replacing, &one_more);
        all = batch.apply() == injector::attach_result::patched && all;
      }
    }
    if (round % 5 == 2) {
      injector::hooker_registry::release<award_points_hooker>();
      all = keep_the_standing_hook() && all;
    }
    made += all ? 1 : 0;
  }
  return made;
}

bool start() {
  award_bonus_hooker churn;
  const injector::attach_result result =
      churn.attach([](award_bonus_hooker::inner_call, int, int rounds) { return churn_award_hooks(rounds); });
  if (result != injector::attach_result::patched || !keep_the_standing_hook()) return false;
  injector::register_hooker(std::move(churn));
  return true;
}

[[maybe_unused]] const bool started = start();

}  // namespace
