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

// How often an unload that waits looks at the other threads, in rounds of its wait: soon, for
// a count that nobody will bring down, and then now and then, since it holds every thread.
constexpr std::uint32_t first_inspection_round = 4;
constexpr std::uint32_t inspection_interval = 64;

// Waits until no thread is inside the module: for as long as a thread shows itself in one of
// its forwarders, however long that is (a slow callee, a long preemption). A count that no
// thread shows itself in was left by a thread that will not come back, and is forgotten.
void wait_until_no_thread_inside() {
  for (std::uint32_t round = 0; module_patches::threads_inside() != 0; ++round) {
    if (round >= first_inspection_round && (round - first_inspection_round) % inspection_interval == 0) {
      const code_lock lock;
      if (forget_threads_gone(module_patches::key())) return;
    }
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

std::int32_t module_patches::threads_inside() {
  const code_lock lock;
  return threads_in_forwarders_of(key());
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
    return;
  }
  {
    const code_lock lock;
    is_closing = true;
    for (forwarded_patch* patch = first_patch; patch != nullptr; patch = patch->next_)
      patch->forwarded_patch::revert();  // the patch alone; its owner's state goes with the exit handlers
  }
  wait_until_no_thread_inside();
  // The slots that this module's patches no longer lead to go back to the pool once shown empty;
  // the rest stay, retired, and count for nobody any more.
  const code_lock lock;
  reclaim_forwarders(key());
  abandon_forwarders(key());
}

void module_patches::reopen() {
  is_closing = false;
  code_lock::process_goes_on();
}

}  // namespace injector
