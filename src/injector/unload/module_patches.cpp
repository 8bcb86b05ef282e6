#include "injector/detail/module_patches.h"

#include "forwarders/forwarder.h"
#include "injector/detail/code_access.h"
#include "injector/detail/forwarded_patch.h"
#include "patching/lifted_protections.h"
#include "platform/platform.h"
#include "injector/detail/code_lock.h"

namespace injector {

namespace {

forwarded_patch* first_patch = nullptr;
bool is_closing = false;

bool emptied = false;  // the unload has seen every thread leave, and none can enter any more
bool is_pinned = false;

// The longest pause between two looks of a waiting unload: each look holds the threads counted in.
constexpr std::uint32_t longest_pause_milliseconds = 64;
// Looks in a row whose threads could not be held (each itself tried again a few times) before
// the unload gives up waiting.
constexpr std::uint32_t most_looks_not_held = 4;
// How often each restore of a protection still refused is asked for at unload.
constexpr unsigned attempts_at_unload = 4;

// Waits until no other thread is inside the module: for as long as one shows itself, counted
// in, in one of its forwarders, however long that is (a slow callee, a long preemption). The
// slots it leaves go back to the pool once the pool needs them and they are shown free. False
// when the threads counted in could not be held again and again: whether one is inside cannot be
// known.
bool wait_until_no_thread_inside() {
  std::uint32_t looks_not_held = 0;
  for (std::uint32_t pause = 1;; pause = pause < longest_pause_milliseconds ? 2 * pause : pause) {
    threads_seen seen;
    {
      const code_lock lock;
      seen = look_for_other_threads(module_patches::key());
    }
    if (seen == threads_seen::none_inside) return true;
    looks_not_held = seen == threads_seen::not_held ? looks_not_held + 1 : 0;
    if (looks_not_held == most_looks_not_held) return false;
    for (std::uint32_t slept = 0; slept < pause; ++slept)
      platform::sleep_one_millisecond();
  }
}

// A thread may still be inside: the module stays mapped for the rest of the process, so that
// it returns into code that is still there, and keeps what its hooks run.
void stay_loaded() {
  is_pinned = true;
  platform::pin_module(&is_pinned);
  platform::debug_message(
      "injector: the other threads could not be held to see that none is inside this module; it "
      "stays loaded until the process ends\n");
}

}  // namespace

void module_patches::add(forwarded_patch& patch) {
  const code_lock lock;
  if (patch.listed_) return;
  patch.previous_ = nullptr;
  patch.next_ = first_patch;
  if (first_patch != nullptr) first_patch->previous_ = &patch;
  first_patch = &patch;
  patch.listed_ = true;
}

void module_patches::remove(forwarded_patch& patch) {
  const code_lock lock;
  if (!patch.listed_) return;
  if (patch.previous_ != nullptr) patch.previous_->next_ = patch.next_;
  if (patch.next_ != nullptr) patch.next_->previous_ = patch.previous_;
  if (first_patch == &patch) first_patch = patch.next_;
  patch.listed_ = false;
}

bool module_patches::threads_may_be_inside(bool look_closer) {
  if (emptied) return false;
  if (calling_thread_counted_in(key())) return true;
  const code_lock lock;
  if (!other_threads_counted_in()) return false;
  return !look_closer || other_threads_inside(key());
}

std::uint32_t module_patches::key() {
  static const char identity = 0;  // an address inside this module, unique while it is loaded
  return address_value(&identity);
}

bool module_patches::closing() {
  return is_closing;
}

bool module_patches::pinned() {
  return is_pinned;
}

void module_patches::unload(bool process_terminating) {
  if (process_terminating) {
    // The other threads are gone and the game with them: nothing is put back, nothing waited for.
    code_lock::process_is_ending();
    is_closing = true;
    emptied = true;
    return;
  }
  {
    const code_lock lock;
    is_closing = true;
    for (forwarded_patch* patch = first_patch; patch != nullptr; patch = patch->next_)
      patch->forwarded_patch::revert();  // the patch alone; its owner's state goes with the exit handlers
    // The module's last chance to give a page whose restore was refused its protection back.
    lifted_protections::retry_refused_restores(attempts_at_unload);
  }
  if (!wait_until_no_thread_inside()) return stay_loaded();
  emptied = true;
  // The slots it could not give back stay, retired, and count for nobody any more.
  const code_lock lock;
  abandon_forwarders(key());
}

void module_patches::reopen() {
  is_closing = false;
  emptied = false;
  is_pinned = false;
  code_lock::process_goes_on();
}

}  // namespace injector
