#include "injector/internal/lifted_protections.h"

#include "platform/platform.h"

namespace injector::lifted_protections {

namespace {

struct lift {
  std::uint8_t* address;
  std::uint32_t size;
  std::uint32_t protection;
};

// Guards nest only a few deep. Only the code lock's holder touches these; an entry is complete
// before the count takes it in, so a holder ended between the two left nothing lifted yet.
constexpr std::uint32_t most_lifts = 8;
lift lifts[most_lifts];
volatile std::uint32_t noted = 0;

}  // namespace

bool note(std::uint8_t* address, std::uint32_t size) {
  if (noted == most_lifts) return false;
  lifts[noted] = {address, size, platform::page_protection(address)};
  noted = noted + 1;
  return true;
}

void forget_last() {
  if (noted != 0) noted = noted - 1;
}

void put_back_abandoned() {
  while (noted != 0) {
    const lift& abandoned = lifts[noted - 1];
    if (abandoned.protection != 0) platform::change_protection(abandoned.address, abandoned.size, abandoned.protection);
    noted = noted - 1;
  }
}

}  // namespace injector::lifted_protections
