#include "platform/fake_platform.h"

#include <algorithm>
#include <map>

#include "platform/platform.h"

namespace fake_platform {

namespace {

struct state {
  std::map<std::uintptr_t, std::uint32_t> pages;
  std::vector<call> calls;
  std::vector<unsigned> failures;  // countdowns to the changes that fail
  std::uint8_t* module_base = reinterpret_cast<std::uint8_t*>(0x400000);
};

// Created on first use, so that the library's own static initialisers can already call in.
state& the_state() {
  static state instance;
  return instance;
}

template <typename Visit>
bool every_page(const void* address, std::uint32_t size, Visit visit) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = begin + size;
  if (end < begin) return false;
  for (std::uintptr_t page = begin & ~std::uintptr_t{page_size - 1}; page < end; page += page_size) {
    if (!visit(page)) return false;
    if (page + page_size < page) break;
  }
  return true;
}

bool consume_failure() {
  bool fail = false;
  for (unsigned& countdown : the_state().failures) {
    if (--countdown == 0) fail = true;
  }
  std::erase(the_state().failures, 0u);
  return fail;
}

bool query(call_kind kind, const void* address, std::uint32_t size, bool (*permits)(std::uint32_t)) {
  auto& pages = the_state().pages;
  const bool answer = every_page(address, size, [&](std::uintptr_t page) {
    const auto found = pages.find(page);
    return found != pages.end() && permits(found->second);
  });
  the_state().calls.push_back({kind, address, size, 0, answer, 0});
  return answer;
}

}  // namespace

void reset() {
  the_state() = state{};
}

void map(const void* address, std::uint32_t size, std::uint32_t protection) {
  every_page(address, size, [&](std::uintptr_t page) {
    the_state().pages[page] = protection;
    return true;
  });
}

void unmap(const void* address, std::uint32_t size) {
  every_page(address, size, [&](std::uintptr_t page) {
    the_state().pages.erase(page);
    return true;
  });
}

std::uint32_t protection_at(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{page_size - 1};
  const auto found = the_state().pages.find(page);
  return found == the_state().pages.end() ? 0 : found->second;
}

void fail_protection_change(unsigned nth) {
  the_state().failures.push_back(nth);
}

void set_module_base(std::uint8_t* base) {
  the_state().module_base = base;
}

const std::vector<call>& calls() {
  return the_state().calls;
}

std::size_t count(call_kind kind) {
  return static_cast<std::size_t>(
      std::count_if(calls().begin(), calls().end(), [kind](const call& c) { return c.kind == kind; }));
}

void clear_calls() {
  the_state().calls.clear();
}

}  // namespace fake_platform

namespace platform {

protection_change change_protection(void* address, std::uint32_t size, std::uint32_t protection) {
  using namespace fake_platform;
  auto& pages = the_state().pages;
  const bool fails = consume_failure();
  // Like the real call: every page must be committed, and the first one reports the previous value.
  const bool known =
      size != 0 && every_page(address, size, [&](std::uintptr_t page) { return pages.count(page) != 0; });
  const bool succeeded = !fails && known;
  const std::uint32_t previous = succeeded ? protection_at(address) : 0;
  if (succeeded) map(address, size, protection);
  the_state().calls.push_back({call_kind::change_protection, address, size, protection, succeeded, previous});
  return {succeeded, previous};
}

std::uint8_t* main_module_base() {
  using namespace fake_platform;
  the_state().calls.push_back({call_kind::main_module_base, nullptr, 0, 0, true, 0});
  return the_state().module_base;
}

bool is_readable(const void* address, std::uint32_t size) {
  return fake_platform::query(fake_platform::call_kind::is_readable, address, size, &protection_permits_read);
}

bool is_writable(const void* address, std::uint32_t size) {
  return fake_platform::query(fake_platform::call_kind::is_writable, address, size, &protection_permits_write);
}

}  // namespace platform
