// A plugin of another author that doubles the damage the stand-in game's actors take, through
// the damage slot of their class's virtual table: every call through the slot, of every actor,
// runs its hook. The README shows its code.
#include <cstdint>
#include <utility>

#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"

namespace {

// table-begin
// One slot of a class's virtual table (table_slot: the table's address and the slot's index)
// and the signature of the routine it points to, normally a member call.
struct actor;  // the game's class: the hook only passes its address on
using damage_hooker =
    injector::table_slot_hooker<injector::table_slot(0x5F1000, 1), injector::member_call<int(actor*, int)>>;

bool hook_the_damage() {
  damage_hooker damage;
  // The innermost call runs the routine the slot pointed at; the slot goes back at unload.
  const injector::attach_result result =
      damage.attach([](damage_hooker::inner_call take, actor* self, int points) { return 2 * take(self, points); });
  if (result != injector::attach_result::patched) return false;  // not_a_code_pointer, say
  injector::register_hooker(std::move(damage));
  return true;
}
// table-end

[[maybe_unused]] const bool hooked = hook_the_damage();

}  // namespace
