#include "injector/detail/forwarded_patch.h"

#include <cstring>

#include "forwarders/forwarder.h"
#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/relative_branch.h"
#include "platform/platform.h"

namespace injector {

namespace {

// How often the game's bytes are asked to go back at unload before the forwarder is retired in
// place: the system may refuse a protection change once and grant the next.
constexpr unsigned attempts_to_put_back = 4;

// The retired forwarder of site, of this layout or an older one, that bytes (of a patch of this
// kind) lead to; null where they lead to none.
forwarder_record* retired_forwarder_at(forwarder_kind kind, std::uint8_t* site, const std::uint8_t* bytes) {
  const std::uint32_t destination = replaced_destination(kind, site, bytes);
  if (destination == 0) return nullptr;
  forwarder_record* const forwarder =
      find_forwarder(address_from_value(destination), layouts::any_with_this_record_start);
  if (forwarder == nullptr || forwarder->site != site ||
      forwarder->state.load() != static_cast<std::uint32_t>(forwarder_state::retired)) {
    return nullptr;
  }
  return forwarder;
}

// The bytes to put back at site for a backup: as long as they branch to a retired forwarder of
// the same site, that forwarder's own record of the bytes it replaced stands in for them, however
// many modules stacked them. Each forwarder folded through is visited, the nearest first. A
// chain holds each slot once; only corrupted records make a cycle, which a second walker at half
// the pace meets: the fold stops there, and says so, with bytes that still lead into the cycle.
// Records that change under the walk (a copy of an older layout keeps a lock of its own) end it
// the same way.
template <typename Visit>
bool fold_backup(forwarder_kind kind, std::uint8_t* site, const std::uint8_t* backup, std::uint8_t (&bytes)[5],
                 Visit visit) {
  const std::uint32_t size = patched_bytes(kind);
  std::memcpy(bytes, backup, size);
  forwarder_record* at = retired_forwarder_at(kind, site, bytes);
  forwarder_record* behind = at;
  for (std::uint32_t step = 1; at != nullptr; ++step) {
    std::memcpy(bytes, at->replaced, size);
    visit(*at);
    at = retired_forwarder_at(kind, site, at->replaced);
    if (step % 2 == 0) behind = retired_forwarder_at(kind, site, behind->replaced);
    if (at != nullptr && (behind == nullptr || at == behind)) return false;
  }
  return true;
}

}  // namespace

forwarded_patch::~forwarded_patch() {
  forwarded_patch::revert();
  drop_forwarder();
  module_patches::remove(*this);
}

bool forwarded_patch::in_place() const {
  std::uint8_t now[5];
  return copy_from_code(address, now, size, lift_protection) && std::memcmp(now, written_, size) == 0;
}

void forwarded_patch::revert() {
  if (!saved) return;
  if (code_lock::process_ending()) {
    saved = false;  // the game ends with the process: its code stays as it is
    return;
  }
  const code_lock lock;
  if (forwarder_ == nullptr) return scoped_basic::revert();  // a bare backup, never applied
  // Where the branch still stands, the game's bytes go back; where they cannot (the system
  // would not lift the protection, asked a few times), or where another patch stands over it,
  // the site keeps leading to the forwarder. Either way the forwarder is retired: from now on
  // whatever reaches it, late threads included, goes around the module.
  bool put_back = false;
  if (in_place()) {
    std::uint8_t bytes[5] = {};
    const bool folded_whole = fold_backup(kind_, address, buffer, bytes, [](forwarder_record&) {});
    for (unsigned attempt = 0; attempt < attempts_to_put_back && !put_back; ++attempt) {
      if (attempt != 0 && !in_place()) break;  // written over meanwhile, by code that takes no lock
      put_back = write_site(bytes);
    }
    if (put_back) {
      platform::flush_instruction_cache(address, size);
      // The retired forwarders of modules unloaded before this one (their owner is none now),
      // which only this patch's backup still led to: this module gives their slots back with
      // its own. Under the lock the walk finds the same chain again. Not where the fold stopped
      // short: the site still leads into those slots. A module still loaded looks after its own
      // (a thread may be inside it), and another layout's slot stays that layout's: its copies
      // alone know the rest of its record.
      if (folded_whole) {
        const std::uint32_t owner = module_patches::key();
        fold_backup(kind_, address, buffer, bytes, [owner](forwarder_record& folded) {
          const bool unowned_or_own = folded.owner == 0 || folded.owner == owner;
          if (unowned_or_own && find_forwarder(folded.entry) == &folded) adopt_forwarder(folded, owner);
        });
      }
    }
  }
  retire_forwarder(*forwarder_, put_back && only_the_site_led_here());
  saved = false;
}

bool forwarded_patch::apply(std::uint8_t* site, std::uint8_t opcode, const void* target, stack_arguments arguments,
                            std::uint8_t* bypass) {
  return prepare(site, opcode, target, arguments, bypass) && write_prepared();
}

attach_result forwarded_patch::write_if_prepared(attach_result prepared) {
  if (prepared != attach_result::patched) return prepared;
  return write_prepared() ? attach_result::patched : attach_result::protection_refused;
}

bool forwarded_patch::write_prepared() {
  bool threads_moved = false;
  const bool written = write_branch(*forwarder_, address, written_, threads_moved);
  return finish_write(written, false, threads_moved);
}

bool forwarded_patch::prepare(std::uint8_t* site, std::uint8_t opcode, const void* target, stack_arguments arguments,
                              std::uint8_t* bypass) {
  scoped_basic::backup(site, patched_bytes(kind_), true);
  if (!saved) return false;  // the site's bytes could not be read: nothing is written
  forwarder_record* fresh = nullptr;
  try {
    fresh = take_forwarder(kind_, site, buffer, target, arguments, bypass, module_patches::key(), chain_entry_);
  } catch (...) {
    saved = false;  // nothing was written yet: the site is as it was
    throw;
  }
  if (fresh == nullptr) {
    saved = false;
    return false;
  }
  fresh->context = context_;
  // A table's slot holds the forwarder's address itself; code, a relative branch to it.
  std::uint8_t branch[relative_branch::size] = {};
  if (kind_ == forwarder_kind::table_slot) {
    const std::uint32_t entry = address_value(fresh->entry);
    std::memcpy(branch, &entry, sizeof entry);
  } else {
    relative_branch{opcode, address_value(fresh->entry)}.encode(address_value(site), branch);
  }
  // On the module's list, with its forwarder and branch, before the game can see the branch: an
  // unload finds it even when the thread writing it was ended at any instruction of the write.
  drop_forwarder();
  forwarder_ = fresh;
  // Known before the branch stands; where the branch cannot be written, the one before stands
  // again, for a thread still in an older chain to call.
  bypass_before_ = forwarder_bypass_.exchange(fresh->bypass, std::memory_order_acq_rel);
  std::memcpy(written_, branch, 5);
  module_patches::add(*this);
  return true;
}

bool forwarded_patch::finish_write(bool written, bool ever_written, bool threads_moved) {
  if (written) {
    platform::flush_instruction_cache(address, size);
    return true;
  }
  forwarder_record& fresh = *forwarder_;
  module_patches::remove(*this);
  forwarder_ = nullptr;
  forwarder_bypass_.store(bypass_before_, std::memory_order_release);
  // Nothing ever led there, unless the branch stood for a while, a thread was moved into its
  // copy of the routine's first instructions before the write failed, or a thread still in an
  // earlier chain read the fresh copy as its inner call meanwhile: then it goes once no thread
  // shows itself in it.
  if (ever_written || threads_moved || bypass_is_called_) {
    retire_forwarder(fresh, true);
  } else {
    release_forwarder(fresh);
  }
  saved = false;
  return false;
}

bool forwarded_patch::write_branch(forwarder_record& forwarder, std::uint8_t* site, const std::uint8_t* branch,
                                   bool& threads_moved) {
  if (!has_inner_instructions(forwarder)) return write_site(branch);
  // A thread may stand at one of the instructions the jump replaces: with every other thread
  // held, those are moved to the same instruction of the forwarder's copy, then the jump goes in.
  struct entry_write {
    forwarder_record& forwarder;
    std::uint8_t* site;
    const std::uint8_t* branch;
    bool& moved;
    bool written;
  } write{forwarder, site, branch, threads_moved, false};
  const bool held = platform::with_other_threads_held(
      [](void* context) {
        auto& w = *static_cast<entry_write*>(context);
        w.written = write_code_atomically(w.site, w.branch, relative_branch::size);
      },
      [](platform::held_thread& thread, void* context) {
        auto& w = *static_cast<entry_write*>(context);
        const std::uint32_t moved_to = moved_into_copy(w.forwarder, thread.instruction_pointer);
        w.moved = w.moved || moved_to != thread.instruction_pointer;
        thread.instruction_pointer = moved_to;
      },
      &write);
  return held && write.written;
}

bool forwarded_patch::reapply() {
  bool threads_moved = false;  // the forwarder stays live: a thread moved into its copy is sound
  if (forwarder_ == nullptr || !write_branch(*forwarder_, address, written_, threads_moved)) return false;
  platform::flush_instruction_cache(address, size);
  return true;
}

bool forwarded_patch::write_site(const std::uint8_t* bytes) {
  if (kind_ == forwarder_kind::table_slot) return write_data_atomically(address, bytes, size);
  return write_code_atomically(address, bytes, size);
}

bool forwarded_patch::write_holds_threads() const {
  if (kind_ == forwarder_kind::table_slot) return data_write_needs_held_threads(address, size);
  return write_needs_held_threads(address, size);
}

void forwarded_patch::drop_forwarder() {
  if (forwarder_ == nullptr) return;
  const code_lock lock;
  // Reverted patches have retired theirs; the pool gives the slot back once it is shown empty.
  if (forwarder_->state.load() == static_cast<std::uint32_t>(forwarder_state::live)) {
    retire_forwarder(*forwarder_, false);
  }
  forwarder_ = nullptr;
}

}  // namespace injector
