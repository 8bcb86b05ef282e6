#include "patching/protection_guard.h"

#include "patching/lifted_protections.h"
#include "platform/platform.h"

namespace injector {

protection_guard::protection_guard(std::uint8_t* address, std::uint32_t size) : address_(address), size_(size) {
  if (size_ == 0) return;
  if (lifted_protections::covers(address_, size_)) {
    covered_ = true;
    return;
  }
  lifted_protections::retry_refused_restores(1);
  noted_ = lifted_protections::note(address_, size_);
  const auto change = platform::change_protection(address_, size_, platform::page_execute_readwrite);
  lifted_ = change.succeeded;
  // A page whose restore is still refused stands lifted: what it goes back to is its own.
  previous_protection_ = lifted_ ? lifted_protections::protection_to_restore(address_, change.previous_protection)
                                 : change.previous_protection;
  if (!lifted_ && noted_) {
    lifted_protections::forget_last();
    noted_ = false;
  }
}

protection_guard::~protection_guard() {
  if (!lifted_) return;
  // A protection must not stay lifted: a refused restore is asked for once more, and after that
  // before every later lift and at unload, until it is granted.
  if (platform::change_protection(address_, size_, previous_protection_).succeeded ||
      platform::change_protection(address_, size_, previous_protection_).succeeded) {
    lifted_protections::restored(address_, size_);
  } else {
    lifted_protections::note_refused_restore(address_, size_, previous_protection_);
  }
  if (noted_) lifted_protections::forget_last();
}

bool protection_guard::permits_read() const {
  const bool lift_failed = size_ != 0 && !lifted_ && !covered_;
  return !lift_failed || platform::is_readable(address_, size_);
}

bool protection_guard::permits_write() const {
  const bool lift_failed = size_ != 0 && !lifted_ && !covered_;
  return !lift_failed || platform::is_writable(address_, size_);
}

}  // namespace injector
