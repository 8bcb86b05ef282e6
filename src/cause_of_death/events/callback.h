// A callable of no arguments, used as std::function<void()> is, but cheap to copy: a callable
// that fits the inline storage and is trivially copyable (a plain function, a closure of a few
// pointers or numbers) is copied as bytes, with no call and no allocation. Anything else is
// copied as it would be copied, on the heap when it is too large for the inline storage. What
// an event pays on every callback of every game call is run_fresh_copy: one call, a copy on
// the stack, no allocation.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "injector/toolchain.h"

namespace injector {

class callback {
  static constexpr std::size_t inline_size = 4 * sizeof(void*);
  static constexpr std::size_t inline_alignment = 8;

  // What the stored callable's type does; one static table per type, so that target() can tell
  // the type by the table's address. Null copy and destroy: bytes copy it, nothing ends it.
  struct operations {
    void (*invoke)(void* storage);
    void (*copy)(const void* from, void* to);
    void (*destroy)(void* storage) noexcept;
    // In a register: it is what every callback of every dispatch calls.
    void(INJECTOR_FASTCALL* run_copy)(const void* storage);
  };

  template <class F>
  static constexpr bool stored_inline = sizeof(F) <= inline_size &&
                                        alignof(F) <= inline_alignment&& std::is_nothrow_move_constructible_v<F>;

  template <class F>
  struct inline_operations {
    static constexpr bool as_bytes = std::is_trivially_copyable_v<F>;
    static void invoke(void* storage) { (*std::launder(static_cast<F*>(storage)))(); }
    static void copy(const void* from, void* to) { ::new (to) F(*std::launder(static_cast<const F*>(from))); }
    static void destroy(void* storage) noexcept { std::destroy_at(std::launder(static_cast<F*>(storage))); }
    static void INJECTOR_FASTCALL run_copy(const void* storage) {
      F fresh(*std::launder(static_cast<const F*>(storage)));
      fresh();
    }
    static constexpr operations table{&invoke, as_bytes ? nullptr : &copy, as_bytes ? nullptr : &destroy, &run_copy};
  };

  // A callable too large for the inline storage lives on the heap; the storage holds its address.
  template <class F>
  struct heap_operations {
    static F* held(const void* storage) { return *static_cast<F* const*>(storage); }
    static void invoke(void* storage) { (*held(storage))(); }
    static void copy(const void* from, void* to) { ::new (to) F*(new F(*held(from))); }
    static void destroy(void* storage) noexcept { delete held(storage); }
    static void INJECTOR_FASTCALL run_copy(const void* storage) {
      F fresh(*held(storage));
      fresh();
    }
    static constexpr operations table{&invoke, &copy, &destroy, &run_copy};
  };

 public:
  callback() noexcept = default;
  callback(std::nullptr_t) noexcept {}

  template <class F, class Stored = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<Stored, callback> && std::is_invocable_v<Stored&>>>
  callback(F&& function) {
    if constexpr (std::is_pointer_v<Stored> || std::is_member_pointer_v<Stored>) {
      if (function == nullptr) return;
    }
    if constexpr (stored_inline<Stored>) {
      ::new (static_cast<void*>(storage_)) Stored(std::forward<F>(function));
      operations_ = &inline_operations<Stored>::table;
    } else {
      ::new (static_cast<void*>(storage_)) Stored*(new Stored(std::forward<F>(function)));
      operations_ = &heap_operations<Stored>::table;
    }
  }

  // Copies, moves and assignments all copy the callable (a move too: the event moves none on
  // its calls). An assignment whose copy throws leaves this empty.
  callback(const callback& other) { copy_from(other); }
  callback& operator=(const callback& other) {
    if (this == &other) return *this;
    reset();
    copy_from(other);
    return *this;
  }

  ~callback() { reset(); }

  void operator()() const {
    if (operations_ == nullptr) throw std::bad_function_call();
    operations_->invoke(const_cast<unsigned char*>(storage_));
  }

  // Runs a fresh copy of the callable, made on the stack and ended after it runs: what it
  // changes of its own state lasts no longer than this run. One call, and no allocation
  // however large the callable is.
  void run_fresh_copy() const {
    if (operations_ == nullptr) throw std::bad_function_call();
    operations_->run_copy(storage_);
  }

  explicit operator bool() const noexcept { return operations_ != nullptr; }

  // The stored callable if it is a T, as std::function::target.
  template <class T>
  const T* target() const noexcept {
    if constexpr (stored_inline<T>) {
      if (operations_ != &inline_operations<T>::table) return nullptr;
      return std::launder(reinterpret_cast<const T*>(storage_));
    } else {
      if (operations_ != &heap_operations<T>::table) return nullptr;
      return heap_operations<T>::held(storage_);
    }
  }

 private:
  void copy_from(const callback& other) {
    if (other.operations_ == nullptr) return;
    if (other.operations_->copy == nullptr) {
      std::memcpy(storage_, other.storage_, inline_size);
    } else {
      other.operations_->copy(other.storage_, storage_);
    }
    operations_ = other.operations_;
  }

  void reset() noexcept {
    if (operations_ != nullptr && operations_->destroy != nullptr) operations_->destroy(storage_);
    operations_ = nullptr;
  }

  alignas(inline_alignment) unsigned char storage_[inline_size] = {};
  const operations* operations_ = nullptr;
};

}  // namespace injector
