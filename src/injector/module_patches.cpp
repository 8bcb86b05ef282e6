#include "injector/module_patches.h"

#include "injector/code_access.h"
#include "injector/code_lock.h"
#include "injector/forwarded_patch.h"
#include "injector/internal/forwarder.h"
#include "platform/platform.h"

namespace injector {

namespace {

forwarded_patch* first_patch = nullptr;
bool is_closing = false;

bool emptied = false;  // the unload has seen every thread leave, and none can enter any more

// The longest pause between two looks of a waiting unload: each look holds every thread.
constexpr std::uint32_t longest_pause_milliseconds = 64;

// Waits until no other thread is inside the module: for as long as one shows itself, counted
// in, in one of its forwarders, however long that is (a slow callee, a long preemption). The
// last look gives back the slots that nothing leads to any more.
void wait_until_no_thread_inside() {
  for (std::uint32_t pause = 1;; pause = pause < longest_pause_milliseconds ? 2 * pause : pause) {
    {
      const code_lock lock;
      if (!other_threads_inside(module_patches::key(), true)) return;
    }
    for (std::uint32_t slept = 0; slept < pause; ++slept)
      platform::sleep_one_millisecond();
  }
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

bool module_patches::threads_may_be_inside() {
  if (emptied) return false;
  if (calling_thread_counted_in(key())) return true;
  const code_lock lock;
  return other_threads_inside(key(), false);
}

std::uint32_t module_patches::key() {
  static const char identity = 0;  // an address inside this module, unique while it is loaded
  return address_value(&identity);
}

bool module_patches::closing() {
  return is_closing;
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
  }
  wait_until_no_thread_inside();
  emptied = true;
  // The slots it could not give back stay, retired, and count for nobody any more.
  const code_lock lock;
  abandon_forwarders(key());
}

void module_patches::reopen() {
  is_closing = false;
  emptied = false;
  code_lock::process_goes_on();
}

}  // namespace injector
