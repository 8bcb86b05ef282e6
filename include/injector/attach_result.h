// What attaching a hook came to, for an author to act on: whether the call site (or routine entry,
// or table slot) now leads to the hook chain, and if not, why.
#pragma once

namespace injector {

enum class [[nodiscard]] attach_result{
    patched,                   // the call site leads to the hook chain (now, or already before)
    not_a_relative_call,       // the site holds no E8 rel32 call; it is left as it is
    site_unreadable,           // the site is not committed memory (or null); nothing was touched
    out_of_memory,             // no memory for the hook or its forwarder; the site is as it was
    protection_refused,        // the system would not lift a protection the patch needs; nothing changed
    unloading,                 // the module has begun to unload and patches nothing any more
    empty_hook,                // the hook function is empty (an empty std::function, a null pointer): nothing to run
    entry_not_movable,         // the routine's first instructions cannot run elsewhere; it is left as it is
    overlapping_sites,         // two sites of one batch share bytes (or one is patched twice): apply them one by one
    instructions_not_movable,  // the instructions a mid-routine hook's jump replaces cannot run elsewhere
    not_a_code_pointer,        // the table's slot points into no executable committed memory; it is left as it is
    outside_the_table,         // an object's slot index is not below the table's slot count, or the count is more
                               // than a copy holds; the object is left as it is
};

constexpr const char* to_string(attach_result result) {
  switch (result) {
    case attach_result::patched:
      return "patched";
    case attach_result::not_a_relative_call:
      return "the call site holds no relative call";
    case attach_result::site_unreadable:
      return "the call site cannot be read";
    case attach_result::out_of_memory:
      return "out of memory";
    case attach_result::protection_refused:
      return "the system would not lift the protection";
    case attach_result::unloading:
      return "the module is unloading";
    case attach_result::empty_hook:
      return "the hook function is empty";
    case attach_result::entry_not_movable:
      return "the routine's first instructions cannot run elsewhere";
    case attach_result::overlapping_sites:
      return "two sites of the batch share bytes";
    case attach_result::instructions_not_movable:
      return "the instructions the jump would replace cannot run elsewhere";
    case attach_result::not_a_code_pointer:
      return "the table's slot does not point to code";
    case attach_result::outside_the_table:
      return "the slot is not among the table's slots";
  }
  return "unknown result";
}

}  // namespace injector
