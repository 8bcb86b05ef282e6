#include "patching/lifted_protections.h"

#include "platform/platform.h"

namespace injector::lifted_protections {

namespace {

struct lift {
  std::uint8_t* address;
  std::uint32_t size;
  std::uint32_t protection;
};

// Guards nest a few deep; a batch lifts each run of pages of its sites at once. Only the code lock's holder touches
// these; an entry is complete before the count takes it in, so a holder ended between the two left nothing lifted yet.
constexpr std::uint32_t most_lifts = 256;
lift lifts[most_lifts];
volatile std::uint32_t noted = 0;

// Restores the system refused, still to be made; likewise only the code lock's holder's.
constexpr std::uint32_t most_refused_restores = 16;
lift refused[most_refused_restores];
std::uint32_t refused_count = 0;

constexpr std::uint32_t page_size = 0x1000;

std::uint32_t first_page(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address)) & ~(page_size - 1);
}

// The last page the range touches; the protection of every page it touches changes together.
std::uint32_t last_page(const void* address, std::uint32_t size) {
  return first_page(static_cast<const std::uint8_t*>(address) + (size == 0 ? 0 : size - 1));
}

void forget_refused(std::uint32_t at) {
  refused[at] = refused[refused_count - 1];
  refused_count = refused_count - 1;
}

}  // namespace

bool note(std::uint8_t* address, std::uint32_t size) {
  if (noted == most_lifts) return false;
  lifts[noted] = {address, size, protection_to_restore(address, platform::page_protection(address))};
  noted = noted + 1;
  return true;
}

void forget_last() {
  if (noted != 0) noted = noted - 1;
}

// A lift is noted just before it is made and forgotten at once where it fails: the notes that
// stand while a holder accesses code are lifts made.
bool covers(const void* address, std::uint32_t size) {
  for (std::uint32_t at = 0; at < noted; ++at) {
    if (first_page(lifts[at].address) <= first_page(address) &&
        last_page(address, size) <= last_page(lifts[at].address, lifts[at].size)) {
      return true;
    }
  }
  return false;
}

void put_back_abandoned() {
  while (noted != 0) {
    const lift& abandoned = lifts[noted - 1];
    if (abandoned.protection != 0 &&
        platform::change_protection(abandoned.address, abandoned.size, abandoned.protection).succeeded) {
      restored(abandoned.address, abandoned.size);
    }
    noted = noted - 1;
  }
}

bool note_refused_restore(std::uint8_t* address, std::uint32_t size, std::uint32_t protection) {
  for (std::uint32_t at = 0; at < refused_count; ++at) {
    // The same pages again: a guard that lifted them over an inner one's lift is the one that
    // knows their own protection.
    if (first_page(refused[at].address) == first_page(address) &&
        last_page(refused[at].address, refused[at].size) == last_page(address, size)) {
      refused[at] = {address, size, protection};
      return true;
    }
  }
  if (refused_count == most_refused_restores) return false;
  refused[refused_count] = {address, size, protection};
  refused_count = refused_count + 1;
  return true;
}

void retry_refused_restores(unsigned attempts) {
  if (noted != 0) return;  // a guard stands: a page it relies on being lifted stays so
  for (std::uint32_t at = refused_count; at-- != 0;) {
    const lift& restore = refused[at];
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
      if (platform::change_protection(restore.address, restore.size, restore.protection).succeeded) {
        forget_refused(at);
        break;
      }
    }
  }
}

std::uint32_t protection_to_restore(const void* address, std::uint32_t reported) {
  const std::uint32_t page = first_page(address);
  for (std::uint32_t at = 0; at < refused_count; ++at) {
    if (page >= first_page(refused[at].address) && page <= last_page(refused[at].address, refused[at].size))
      return refused[at].protection;
  }
  return reported;
}

std::uint32_t protection_beneath_lifts(const void* address, std::uint32_t reported) {
  const std::uint32_t page = first_page(address);
  for (std::uint32_t at = 0; at < noted; ++at) {
    if (page >= first_page(lifts[at].address) && page <= last_page(lifts[at].address, lifts[at].size))
      return lifts[at].protection;
  }
  return protection_to_restore(address, reported);
}

void restored(const void* address, std::uint32_t size) {
  for (std::uint32_t at = refused_count; at-- != 0;) {
    if (first_page(refused[at].address) >= first_page(address) &&
        last_page(refused[at].address, refused[at].size) <= last_page(address, size)) {
      forget_refused(at);
    }
  }
}

void forget_refused_restores() {
  refused_count = 0;
}

}  // namespace injector::lifted_protections
