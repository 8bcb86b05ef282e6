// Callbacks in subscription order, walked by game threads while they may be appended to. An
// entry is linked in only once it is complete, entries never move, and none goes before the
// list does: a walk under way on any thread is always valid, and reaches an entry appended
// meanwhile once it gets there.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "events/callback.h"

namespace injector {

class callback_list {
  struct node {
    explicit node(const callback& value) : value(value) {}
    const callback value;
    std::atomic<node*> next{nullptr};
  };

 public:
  class iterator {
   public:
    explicit iterator(const node* at) : at_(at) {}
    const callback& operator*() const { return at_->value; }
    const callback* operator->() const { return &at_->value; }
    iterator& operator++() {
      at_ = at_->next.load(std::memory_order_acquire);
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const node* at_;
  };

  callback_list() = default;
  callback_list(const callback_list&) = delete;
  callback_list& operator=(const callback_list&) = delete;

  // Entries go from the first to the last.
  ~callback_list() {
    node* at = first_.load(std::memory_order_relaxed);
    while (at != nullptr) {
      node* const next = at->next.load(std::memory_order_relaxed);
      delete at;
      at = next;
    }
  }

  // Copies value into a new last entry; the list is unchanged if that throws.
  void push_back(const callback& value) {
    auto fresh = std::make_unique<node>(value);
    std::atomic<node*>* link = &first_;
    for (;;) {
      node* expected = nullptr;
      if (link->compare_exchange_weak(expected, fresh.get(), std::memory_order_release, std::memory_order_acquire)) {
        break;
      }
      if (expected != nullptr) link = &expected->next;
    }
    fresh.release();
  }

  iterator begin() const { return iterator(first_.load(std::memory_order_acquire)); }
  iterator end() const { return iterator(nullptr); }
  bool empty() const { return begin() == end(); }
  std::size_t size() const {
    std::size_t count = 0;
    for (auto at = begin(); at != end(); ++at)
      ++count;
    return count;
  }

 private:
  std::atomic<node*> first_{nullptr};
};

}  // namespace injector
