#include "injector/detail/process_wide.h"

#include "injector/detail/code_lock.h"
#include "platform/platform.h"

namespace injector::detail {

namespace {

// The exit handlers with a context, newest first. Each node has one platform handler of its
// own, and the platform runs those newest first: the one that runs takes the newest node,
// which is its own. So a node leaves the list only when a platform handler takes it: an object
// ended by hand keeps its node, and one made again keeps its place. A node registered while
// one of these handlers runs gets no platform handler (the run-time may never call one
// registered while it runs its list): the handler that was running runs it after its own.
// Changes go under the code lock, which a holder that ended cannot keep and which nobody takes
// once the process is ending.
exit_node* newest = nullptr;
bool running_an_exit_handler = false;

exit_node* take_newest() {
  const code_lock lock;
  exit_node* const node = newest;
  if (node == nullptr) return nullptr;
  newest = node->next;
  node->next = nullptr;
  node->linked = false;
  return node;
}

void push(exit_node& node, bool made_at_exit) {
  node.made_at_exit = made_at_exit;
  node.next = newest;
  node.linked = true;
  newest = &node;
}

bool newest_was_made_at_exit() {
  const code_lock lock;
  return newest != nullptr && newest->made_at_exit;
}

void run(exit_node& node) {
  // Outside the lock: the handler may make another object, and with it register another.
  running_an_exit_handler = true;
  node.handler(node.context);
  running_an_exit_handler = false;
}

void run_newest() {
  exit_node* const own = take_newest();
  if (own == nullptr) return;
  run(*own);
  while (newest_was_made_at_exit())
    run(*take_newest());
}

}  // namespace

void yield_to_other_threads() {
  platform::yield_thread();
}

bool register_exit_handler(exit_node& node, void (*handler)(void*), void* context) {
  {
    const code_lock lock;
    node.handler = handler;
    node.context = context;
    if (node.linked) return true;  // its platform handler is still to come
    if (running_an_exit_handler) {
      push(node, true);
      return true;
    }
  }
  // Registered before the node goes in, so that a node never waits without its handler; two
  // threads registering at once may swap which handler runs which, as their objects were made
  // at once.
  if (!platform::register_exit_handler(&run_newest)) return false;
  const code_lock lock;
  push(node, false);
  return true;
}

void forget_exit_handlers() {
  // No lock: a test calls it with no other thread about, while the pool the lock lives in is
  // being forgotten too.
  while (newest != nullptr) {
    exit_node* const node = newest;
    newest = node->next;
    node->next = nullptr;
    node->linked = false;
  }
  running_an_exit_handler = false;
}

}  // namespace injector::detail
