#include "patching/protection_guard.h"

#include "patching/lifted_protections.h"
#include "platform/platform.h"

namespace injector {

namespace {

constexpr std::uint32_t page_size = 0x1000;

// The start of the page after the one address lies in, where the size bytes from address reach
// into it (an access of a few bytes, not a run of pages lifted as one); null otherwise.
std::uint8_t* next_page_reached(std::uint8_t* address, std::uint32_t size) {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t next = (first | (page_size - 1)) + 1;
  return size <= page_size && next - first < size ? reinterpret_cast<std::uint8_t*>(next) : nullptr;
}

// Puts the protection back, asked twice; else it is asked for again later (see the destructor).
void put_back(std::uint8_t* address, std::uint32_t size, std::uint32_t protection) {
  if (platform::change_protection(address, size, protection).succeeded ||
      platform::change_protection(address, size, protection).succeeded) {
    lifted_protections::restored(address, size);
  } else {
    lifted_protections::note_refused_restore(address, size, protection);
  }
}

}  // namespace

protection_guard::protection_guard(std::uint8_t* address, std::uint32_t size) : address_(address), size_(size) {
  if (size_ == 0) return;
  if (lifted_protections::covers(address_, size_)) {
    covered_ = true;
    return;
  }
  lifted_protections::retry_refused_restores(1);
  std::uint8_t* const next_page = next_page_reached(address_, size_);
  const std::uint32_t next_page_protection =
      next_page != nullptr ? lifted_protections::protection_to_restore(next_page, platform::page_protection(next_page))
                           : 0;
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
  // A page whose protection could not be read goes back with the first's, as the system would.
  if (lifted_ && next_page != nullptr && next_page_protection != 0 && next_page_protection != previous_protection_) {
    next_page_ = next_page;
    next_page_protection_ = next_page_protection;
  }
}

protection_guard::~protection_guard() {
  if (!lifted_) return;
  // A protection must not stay lifted: a refused restore is asked for once more, and after that
  // before every later lift and at unload, until it is granted.
  const std::uint32_t first_part = next_page_ == nullptr ? size_ : static_cast<std::uint32_t>(next_page_ - address_);
  put_back(address_, first_part, previous_protection_);
  if (next_page_ != nullptr) put_back(next_page_, size_ - first_part, next_page_protection_);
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
