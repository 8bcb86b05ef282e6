#include "injector/scoped_jump.h"

#include <cstring>
#include <new>

#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/relative_branch.h"
#include "platform/platform.h"

namespace injector {

bool scoped_jump::site_holds(const std::uint8_t* bytes) const {
  std::uint8_t now[5];
  if (readable_when_written_) {
    const volatile std::uint8_t* const site = address;
    for (int at = 0; at < 5; ++at)
      now[at] = site[at];
  } else {
    copy_from_code(address, now, 5, true);
  }
  return std::memcmp(now, bytes, 5) == 0;
}

bool scoped_jump::jump_stands() const {
  if (word_ == nullptr) return site_holds(written());
  return (*word_ & word_mask_) == jump_bits_;
}

void scoped_jump::pass_calls_after_a_failure() {
  // The first few failures are tried again by the very next call; after that the calls that
  // pass by untried double, so that something that stays in the way (a thread that can never
  // be held) costs the game a try now and then, not one on every call.
  constexpr std::uint32_t failures_tried_at_once = 4;
  constexpr std::int32_t most_calls_passed = 1 << 16;
  const std::uint32_t failures = ++failures_;
  if (failures <= failures_tried_at_once) return;
  const std::uint32_t doubling = failures - failures_tried_at_once;
  calls_to_pass_.store(doubling >= 16 ? most_calls_passed : std::int32_t{1} << doubling, std::memory_order_relaxed);
}

bool scoped_jump::place(std::uint8_t* site, const void* target, stack_arguments arguments) {
  if (placed_.load(std::memory_order_acquire)) {
    if (jump_stands()) return false;
    if (!site_holds(buffer)) return false;
  }
  if (calls_to_pass_.load(std::memory_order_relaxed) > 0) {
    calls_to_pass_.fetch_sub(1, std::memory_order_relaxed);  // threads at once may take it below 0
    return false;
  }
  if (writing_.test_and_set(std::memory_order_acquire)) return false;
  struct done_writing {
    std::atomic_flag& flag;
    ~done_writing() { flag.clear(std::memory_order_release); }
  } const done{writing_};

  const code_lock lock;
  if (module_patches::closing()) return false;
  if (!saved) {
    // Whatever stood in the way (a refused protection change, a thread that could not be held,
    // no memory for a forwarder), the routine keeps its bytes and the next call tries again.
    bool applied = false;
    try {
      applied = apply(site, relative_branch::jump, target, arguments, nullptr);
    } catch (const std::bad_alloc&) {
    }
    if (!applied) {
      pass_calls_after_a_failure();
      return false;
    }
    readable_when_written_ = platform::is_readable(site, 5);
    const std::uint32_t into_word = address_value(site) % 8;
    if (readable_when_written_ && into_word <= 3) {
      std::uint64_t jump = 0;
      std::memcpy(&jump, written(), 5);
      word_ = reinterpret_cast<const volatile std::uint64_t*>(site - into_word);
      word_mask_ = std::uint64_t{0xFFFFFFFFFF} << (8 * into_word);
      jump_bits_ = jump << (8 * into_word);
    }
    failures_ = 0;
    placed_.store(true, std::memory_order_release);
    return true;
  }
  if (!site_holds(buffer)) return false;
  if (reapply()) {
    failures_ = 0;
  } else {
    pass_calls_after_a_failure();
  }
  return false;
}

}  // namespace injector
