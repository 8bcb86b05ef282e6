// A plugin of another author, built on the injector framework alone: it doubles the points the
// game awards, by hooking three of the game's call instructions: at 0x5F0004 to its points
// routine (a C call: one int argument, an int result), at 0x5F0019 to its score keeper's award
// (a member call: the keeper in ECX, one int) and at 0x5F0038 to its bonus routine (stdcall:
// two ints). And it halves the points the game deducts, by hooking the entry of its deduction
// routine at 0x5F0050, which two of the game's routines call. And it doubles the points of a
// combo, which the game's combo routine holds in EAX at 0x5F0109, with no call there to hook. And
// it doubles what the game's actors heal, through the heal slot of their class's virtual table at
// 0x5F1000. All six go in as one batch.
// hook-begin
#include <cstdint>
#include <utility>

#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

namespace {

// The call instruction (scoped_call) and the signature of the routine it calls, with its calling
// convention: a plain signature is a C call; member_call, stdcall and fastcall name the others.
// The game loads at its preferred base, so the addresses are used as they stand.
using award_points_hooker = injector::function_hooker<injector::scoped_call, 0x5F0004, int(int)>;
struct score_keeper;  // the game's own class: the hook only passes its address on
using keeper_award_hooker =
    injector::function_hooker<injector::scoped_call, 0x5F0019, injector::member_call<int(score_keeper*, int)>>;
using award_bonus_hooker = injector::function_hooker<injector::scoped_call, 0x5F0038, injector::stdcall<int(int, int)>>;
// A routine's entry: every caller of the routine goes through the hook.
using deduct_points_hooker = injector::entry_hooker<0x5F0050, int(int)>;
// An instruction inside a routine: the hook sees the registers as they stand there.
using combo_points_hooker = injector::mid_hooker<0x5F0109>;
// One slot of a class's virtual table (the table's address, the slot's index): every call through
// it, of every object of the class.
struct actor;
using actor_heal_hooker =
    injector::table_slot_hooker<injector::table_slot(0x5F1000, 2), injector::member_call<int(actor*, int)>>;

bool start() {
  award_points_hooker points;
  keeper_award_hooker keeper;
  award_bonus_hooker bonus;
  deduct_points_hooker deduction;
  combo_points_hooker combo;
  actor_heal_hooker heal;
  // The six hooks as one change: the game gets all of them or none, and the other threads are
  // held once (for the entry's jump) however many there are. A hook receives the inner call
  // (the next hook, or the game's routine) and the arguments, a member call's object first,
  // whatever the convention.
  injector::hook_batch batch;
  batch.attach(points, [](award_points_hooker::inner_call award, int multiplier) { return 2 * award(multiplier); });
  batch.attach(keeper, [](keeper_award_hooker::inner_call award, score_keeper* keeper, int points) {
    return 2 * award(keeper, points);
  });
  batch.attach(bonus,
               [](award_bonus_hooker::inner_call award, int points, int rounds) { return 2 * award(points, rounds); });
  // The inner call of an entry hook runs the routine itself.
  batch.attach(deduction, [](deduct_points_hooker::inner_call deduct, int points) { return deduct(points) / 2; });
  // A mid-routine callback changes the registers it is given: the routine goes on with them.
  batch.attach(combo, [](injector::mid_context& registers) { registers.eax *= 2; });
  // The innermost call of a slot hook runs the routine the slot pointed at.
  batch.attach(
      heal, [](actor_heal_hooker::inner_call heal_by, actor* self, int points) { return heal_by(self, 2 * points); });
  const injector::attach_result result = batch.apply();
  if (result != injector::attach_result::patched) return false;  // to_string(result) says why
  // A hook lasts as long as its hooker: kept copies take them over until the DLL is unloaded.
  injector::register_hooker(std::move(points));
  injector::register_hooker(std::move(keeper));
  injector::register_hooker(std::move(bonus));
  injector::register_hooker(std::move(deduction));
  injector::register_hooker(std::move(combo));
  injector::register_hooker(std::move(heal));
  return true;
}

// Static initialisation runs when the game's loader maps the DLL.
[[maybe_unused]] const bool started = start();

}  // namespace
// hook-end
