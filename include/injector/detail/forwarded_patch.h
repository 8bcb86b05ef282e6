// A 5-byte branch written over game code (or, for a table's slot, the 4-byte pointer in it) that
// leads to a forwarder of this module. It puts the game's bytes back only where its own branch
// still stands, and retires its forwarder in any case, so that whatever still leads there
// (another patch laid over it, or a thread already on its way) finds its way around the module.
// Bytes put back that lead to a retired forwarder of the same site are replaced by what that
// forwarder recorded, so chains fold back to the game's own bytes.
#pragma once

#include <atomic>
#include <cstdint>

#include "injector/attach_result.h"
#include "injector/detail/forwarding.h"
#include "injector/scoped.h"

namespace injector {

struct forwarder_record;
class patch_batch;

namespace detail {
// False for every instantiation, yet dependent: what a refused template asserts.
template <typename...>
inline constexpr bool refused = false;
}  // namespace detail

// Its backup is its own: the base is protected, so that no caller reaches the backup through it.
class forwarded_patch : protected scoped_basic<5> {
 public:
  ~forwarded_patch() override;
  forwarded_patch(const forwarded_patch&) = delete;
  forwarded_patch& operator=(const forwarded_patch&) = delete;

  // Withdraws the patch as described above.
  void revert() override;

  // A patch backs up its site itself, as it writes its branch; a backup taken over it would put
  // the game's bytes back under the branch and leave the site to a retired forwarder.
  template <typename... Arguments>
  void backup(Arguments&&...) {
    static_assert(detail::refused<Arguments...>, "refused: a patch takes its own backup");
  }

  // Gives up what prepare made, before its branch was written (a batch that fails).
  void cancel_prepared() { finish_write(false, false, false); }

  // How many bytes the patch writes over its site.
  std::uint32_t patched_size() const { return patched_bytes(kind_); }

  // What each forwarder this patch makes tells the routine it calls (see forwarder_context).
  void set_forwarder_context(const void* context) { context_ = context; }
  // Where the chain manager of a routine that leaves ECX free, or passes only a member call's
  // object in it, keeps its entry: each forwarder this patch makes enters the chain itself
  // rather than call the target (see chain_entry).
  void set_chain_entry(chain_entry entry) { chain_entry_ = entry; }
  // Where the patch of the site its owner names goes: there, for every patch but a table copy's.
  static std::uint8_t* site_code(std::uint8_t* named) { return named; }
  // After a batch that changed this patch, whichever way it went: what the patch let go while the
  // batch held the other threads goes now.
  void batch_finished() {}

  using scoped_basic::is_saved;
  using scoped_basic::saved_address;
  using scoped_basic::saved_bytes;
  using scoped_basic::saved_size;

 protected:
  // bypass_is_called: a chain calls forwarder_bypass() as its inner call (routine-entry hooks).
  explicit forwarded_patch(forwarder_kind kind, bool bypass_is_called = false)
      : kind_(kind), bypass_is_called_(bypass_is_called) {}

  // Backs up the site, makes a forwarder to target and writes the branch `opcode` to it (a table
  // slot's kind: the forwarder's address, opcode unused) in one atomic write. The caller holds
  // the code lock and has checked that the module is not closing. False, with the site as it
  // was, when the system would not lift a protection that takes; std::bad_alloc when the pool
  // cannot grow.
  bool apply(std::uint8_t* site, std::uint8_t opcode, const void* target, stack_arguments arguments,
             std::uint8_t* bypass);

  // apply in two steps, for changes made together: prepare backs up the site, makes the
  // forwarder and the branch and lists the patch, writing nothing (the same results as apply's,
  // false with nothing changed); finish_write then takes the write's outcome. Unwritten, the
  // patch is as before prepare; ever_written: the branch stood for a while and was taken back,
  // so that a thread may have reached the forwarder meanwhile.
  bool prepare(std::uint8_t* site, std::uint8_t opcode, const void* target, stack_arguments arguments,
               std::uint8_t* bypass);
  bool finish_write(bool written, bool ever_written, bool threads_moved);
  // Writes the branch prepare made, alone, and finishes.
  bool write_prepared();
  // What a patch's redirect answers: the preparation's refusal, or the branch written alone
  // (protection_refused where it could not be). The caller holds the code lock.
  attach_result write_if_prepared(attach_result prepared);

  // Writes the branch again over the backed-up bytes, without a new backup; false when it
  // could not be written.
  bool reapply();

  // Whether, once the site's bytes are back, nothing but the site led to the forwarder, so that
  // the pool may give its slot back once no thread shows it. An object's table copy answers no
  // where another module pointed the object at a copy of it, which may lead to the forwarder.
  virtual bool only_the_site_led_here() const { return true; }

  // The branch as written: the site holds it while the patch stands.
  const std::uint8_t* written() const { return written_; }
  // Where the last forwarder apply made leads around this module (a routine entry's: the copy
  // of the routine's first instructions, then on to the rest): known before the branch goes in,
  // kept after revert; null before the first apply.
  std::uint8_t* forwarder_bypass() const { return forwarder_bypass_.load(std::memory_order_acquire); }
  bool in_place() const;

 private:
  friend class module_patches;
  friend class patch_batch;

  void drop_forwarder();
  // Writes the site's bytes as its kind needs: code, or a slot's pointer that threads read.
  bool write_site(const std::uint8_t* bytes);
  // Whether that write holds the other threads: its bytes straddle two aligned words so that no
  // atomic write of them is at hand.
  bool write_holds_threads() const;
  // Sets threads_moved when a thread was moved into the forwarder's copy of the replaced
  // instructions, even where the write then failed.
  bool write_branch(forwarder_record& forwarder, std::uint8_t* site, const std::uint8_t* branch, bool& threads_moved);

  forwarder_kind kind_;
  bool bypass_is_called_;
  const void* context_ = nullptr;
  chain_entry chain_entry_;
  forwarder_record* forwarder_ = nullptr;  // live while the patch stands; retired after
  std::atomic<std::uint8_t*> forwarder_bypass_{nullptr};
  std::uint8_t* bypass_before_ = nullptr;  // between prepare and finish_write: the one to restore
  std::uint8_t written_[5] = {};
  // Links of the module's list of patches.
  forwarded_patch* previous_ = nullptr;
  forwarded_patch* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace injector
