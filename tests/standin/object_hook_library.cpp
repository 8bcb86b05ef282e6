// A plugin of another author that triples the damage of one actor of the stand-in game, through
// that actor's own copy of its class's virtual table: the other actors of the class are left as
// they are. The README shows its code.
#include <cstdint>
#include <cstring>
#include <utility>

#include "injector/hooker_registry.h"
#include "injector/object_slot_hooker.h"

namespace {

struct actor;  // the game's class: the hook only passes its address on

// The game's actor: the game's damage call loads it with its first instruction (mov ecx, actor).
actor* game_actor() {
  std::uint32_t address = 0;
  std::memcpy(&address, reinterpret_cast<const void*>(0x5F0201), sizeof address);
  return reinterpret_cast<actor*>(static_cast<std::uintptr_t>(address));
}

// object-begin
// Slot 1 of one object's table, of a table of 4 slots: the object is pointed at a copy of its
// table while the hook stands, and gets its own back when the hook goes (at the latest at unload).
// The object must outlive the hook.
using damage_hooker = injector::object_slot_hooker<injector::member_call<int(actor*, int)>>;

bool hook_one_actor(actor* target) {
  damage_hooker damage(target, 1, 4);
  const injector::attach_result result =
      damage.attach([](damage_hooker::inner_call take, actor* self, int points) { return 3 * take(self, points); });
  if (result != injector::attach_result::patched) return false;  // outside_the_table, say
  injector::register_hooker(std::move(damage));
  return true;
}
// object-end

[[maybe_unused]] const bool hooked = hook_one_actor(game_actor());

}  // namespace
