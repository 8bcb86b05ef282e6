#include "injector/detail/process_wide.h"

#include <atomic>

#include "platform/platform.h"

namespace injector::detail {

namespace {

// The handlers with a context, newest first. Each has one platform handler of its own, and the
// platform runs those newest first: the one that runs takes the newest entry, which is its own.
// The lock spans an entry and its platform handler, so that the two keep one order.
exit_node* newest = nullptr;
std::atomic_flag newest_lock = ATOMIC_FLAG_INIT;

class exit_list_guard {
 public:
  exit_list_guard() {
    while (newest_lock.test_and_set(std::memory_order_acquire))
      platform::yield_thread();
  }
  ~exit_list_guard() { newest_lock.clear(std::memory_order_release); }
  exit_list_guard(const exit_list_guard&) = delete;
  exit_list_guard& operator=(const exit_list_guard&) = delete;
};

void unlink(exit_node& node) {
  for (exit_node** at = &newest; *at != nullptr; at = &(*at)->next) {
    if (*at != &node) continue;
    *at = node.next;
    break;
  }
  node.next = nullptr;
  node.linked = false;
}

void run_newest() {
  exit_node* node = nullptr;
  {
    const exit_list_guard lock;
    node = newest;
    if (node == nullptr) return;  // its object ended before the exit
    unlink(*node);
  }
  // Outside the lock: the handler may register another.
  node->handler(node->context);
}

}  // namespace

void yield_to_other_threads() {
  platform::yield_thread();
}

bool register_exit_handler(exit_node& node, void (*handler)(void*), void* context) {
  const exit_list_guard lock;
  if (node.linked) unlink(node);
  node.handler = handler;
  node.context = context;
  node.next = newest;
  node.linked = true;
  newest = &node;
  if (platform::register_exit_handler(&run_newest)) return true;
  unlink(node);
  return false;
}

void forget_exit_handler(exit_node& node) {
  const exit_list_guard lock;
  if (node.linked) unlink(node);
}

}  // namespace injector::detail
