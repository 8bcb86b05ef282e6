// The stand-in game: this program's own image takes the game's place. Its first section holds
// the game's range at the image's base + (game address - 0x400000); the stand-in lays out there
// what the plugin relies on, for the release it plays, and loads the plugin as the game's loader
// would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline constexpr std::uint32_t game_object = 0x00C0FFEE;

// What stands at the game's call site at 0x748CFB: its own relative call, or another kind of
// instruction that reaches the same callee, which a 5-byte relative call cannot replace exactly.
enum class call_site_kind {
  relative_call,
  tail_jump,
  call_through_cell,
  jump_through_cell,
  call_through_uncommitted_cell,
  call_through_no_access_cell,
  no_branch,
};

class standin_game {
 public:
  // Lays out the probe words of the release (0: none matches), the call at 0x748CFB to the
  // game's own callee, the game's own death routine at 0x56E580, then makes code pages
  // execute-read and data pages read-write.
  explicit standin_game(std::int32_t release, call_site_kind kind = call_site_kind::relative_call);
  // Whether the game can execute its call site when it is laid out so.
  static bool callable(call_site_kind kind);

  std::uint8_t* base() const { return base_; }
  bool at_preferred_base() const;
  std::uint8_t* at(std::uint32_t game_address) const { return base_ + (game_address - 0x400000); }

  std::vector<std::uint8_t> bytes(std::uint32_t game_address, std::uint32_t count = 5) const;
  std::uint32_t protection(std::uint32_t game_address) const;
  // Every byte and every page protection of the game's range.
  struct image_state {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> page_protections;
    bool operator==(const image_state&) const = default;
  };
  // Where two states differ, in words: the first differing byte runs and page protections.
  static std::string differences(const image_state& now, const image_state& before);
  // What changed since before, once the deaths a test staged are forgotten (the player's cause
  // of death and handled flag back to 0); "" when nothing did.
  std::string changes_since(const image_state& before) const;
  image_state state() const;

  // Executes the game's call instruction at 0x748CFB; returns what the call received.
  void* run_setup_call() const;

  // Another call of the game, for plugins of other authors: the routine at 0x5F0000 passes its
  // argument on through the call at 0x5F0004 to award_points (cdecl, one int, returns it times
  // 10) and returns what that returned.
  static constexpr std::uint32_t award_points_routine = 0x5F0000;
  static constexpr std::uint32_t award_points_call = 0x5F0004;
  int run_award_points_call(int multiplier) const;
  // A member call: the routine at 0x5F0010 passes its argument on through the call at 0x5F0019
  // to the score keeper's award (keeper in ECX, one int removed by the callee, returns it times
  // the keeper's factor, 10).
  static constexpr std::uint32_t keeper_award_routine = 0x5F0010;
  static constexpr std::uint32_t keeper_award_call = 0x5F0019;
  int run_keeper_award_call(int points) const;
  // A stdcall call: the routine at 0x5F0030 passes its two arguments on through the call at
  // 0x5F0038 to award_bonus (both removed by the callee, returns their product).
  static constexpr std::uint32_t bonus_routine = 0x5F0030;
  static constexpr std::uint32_t bonus_call = 0x5F0038;
  int run_bonus_call(int points, int rounds) const;
  // A routine of the game's own code, for hooks on its entry: the routine at 0x5F0050 deducts
  // ten times its argument (a C call, one int), and the routines at 0x5F0060 and 0x5F0070 each
  // pass their argument on to it through a call of their own.
  static constexpr std::uint32_t deduct_points_routine = 0x5F0050;
  static constexpr std::uint32_t first_deducting_routine = 0x5F0060;
  static constexpr std::uint32_t second_deducting_routine = 0x5F0070;
  // Deducts for 8 points through a call of its own, with no argument of its own: what a thread
  // held at each instruction runs.
  static constexpr std::uint32_t deduct_eight_routine = 0x5F0080;
  // A routine with a value in a register and no call there, for hooks inside a routine: the
  // routine at 0x5F0100 passes its argument on to combo_points (cdecl, returns it times 10),
  // then at 0x5F0109, with those points in EAX, drops the argument and adds 5 (add esp, 4;
  // add eax, 5), and returns them.
  static constexpr std::uint32_t combo_routine = 0x5F0100;
  static constexpr std::uint32_t combo_points_in_eax = 0x5F0109;
  // The combo routine for a combo of 3, through a call of its own, with no argument of its own:
  // what a thread held at each instruction runs.
  static constexpr std::uint32_t combo_of_three_routine = 0x5F0120;
  int run_combo(int combo) const;
  int run_deduct_points(int points) const;
  int run_first_deducting_routine(int points) const;
  int run_second_deducting_routine(int points) const;
  // A class of the game with a virtual table: its four slots at 0x5F1000, in a page of read-only
  // data. Slot 1 is the actor's damage (a member call, one int removed by the callee, returns
  // it times the actor's factor, 10); slots 0, 2 and 3 its heal (the actor's health, 100, plus
  // its argument). The routine at 0x5F0200 makes the virtual call of slot 1 on the game's actor
  // as compiled code makes one (mov ecx, actor; mov eax, [ecx]; push dword [esp+4];
  // call [eax+4]; ret), the routine at 0x5F0220 that of slot 2.
  static constexpr std::uint32_t actor_table = 0x5F1000;
  static constexpr std::uint32_t damage_slot = actor_table + 4;
  static constexpr std::uint32_t heal_slot = actor_table + 8;
  static constexpr std::uint32_t damage_call_routine = 0x5F0200;
  static constexpr std::uint32_t heal_call_routine = 0x5F0220;
  // The damage call for 3 points, through a call of its own, with no argument of its own: what a
  // thread held at each instruction runs.
  static constexpr std::uint32_t damage_of_three_routine = 0x5F0240;
  int run_damage_call(int points) const;
  int run_heal_call(int points) const;
  // A second actor of the class, whose damage compiled code calls through its own table pointer.
  int run_second_actor_damage(int points) const;
  // The table pointers of the game's actor (the one the routines at 0x5F0200 and 0x5F0220 call,
  // whose address their first instruction holds) and of the second one, as they stand.
  static std::uint32_t actor_table_pointer();
  static std::uint32_t second_actor_table_pointer();
  // Points the game's actor at a table, as another module's hook on it does.
  static void set_actor_table_pointer(std::uint32_t table);
  // The actor's own routines, as the table holds them.
  static const void* actor_damage_routine();
  static const void* actor_heal_routine();
  // While held, every thread that enters the actor's damage stays there.
  static void hold_damage(bool hold);
  static int threads_in_damage();

  // Enters the death routine as the game does; false if a register or the stack was not kept.
  bool die() const;

  static int setup_callee_runs();
  static int own_death_routine_runs();
  static void* setup_callee_result();

  // While held, every thread that enters the game's callee stays there.
  static void hold_callee(bool hold);
  static int threads_in_callee();
  // What the game's callee does before it returns, from now on (null: nothing more).
  static void set_callee_action(void (*action)());

  // The bytes the game itself holds at its two patched places.
  std::vector<std::uint8_t> original_call() const;
  // The death routine's instructions before its ret (an instruction ends at each of offsets 2 and
  // 3 and at the end).
  static std::vector<std::uint8_t> original_death_routine();

 private:
  std::uint8_t* base_;
};

// The plugin as the game's loader handles it.
class plugin_library {
 public:
  explicit plugin_library(const char* file = "cause_of_death.dll");
  ~plugin_library();
  plugin_library(const plugin_library&) = delete;
  plugin_library& operator=(const plugin_library&) = delete;

  bool loaded() const { return module_ != nullptr; }
  void unload();
  // Whether an address lies inside the loaded library's image.
  bool contains(const void* address) const;
  // Whether the 5-byte branch at site leads, through a forwarder outside every module's image,
  // into this library: the forwarder's own call does.
  bool reached_from(const std::uint8_t* site) const;
  std::uint8_t* base() const { return static_cast<std::uint8_t*>(module_); }

 private:
  void* module_;
  std::uint32_t size_ = 0;
};

// What the process holds: its committed private memory (summed over VirtualQuery, which Wine
// keeps up to date where the process counters are not) and its open handles (each one asked
// for, where Wine counts none).
std::uint64_t committed_private_bytes();
std::uint32_t open_handles();

// Where a relative call or jump at site leads, read from its bytes.
const std::uint8_t* branch_destination(const std::uint8_t* site);
// Whether an address lies in no loaded module's image (a forwarder's memory, for one).
bool outside_every_module(const void* address);

std::string hex(std::uint32_t value);
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace standin
