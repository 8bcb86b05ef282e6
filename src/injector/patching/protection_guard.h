// Lifts the protection of exactly the bytes of one access and puts it back afterwards. Holds the
// code lock meanwhile, so that no other thread puts the protection back while this one relies on
// it being lifted. Bytes that reach from one page into the next give each page its own protection
// back: the system reports the first page's alone.
#pragma once

#include <cstdint>

#include "injector/detail/code_lock.h"

namespace injector {

class protection_guard {
 public:
  // A size of 0 lifts nothing and asks nothing of the platform, nor does a range that an
  // enclosing guard has lifted already (a batch's).
  protection_guard(std::uint8_t* address, std::uint32_t size);
  ~protection_guard();

  protection_guard(const protection_guard&) = delete;
  protection_guard& operator=(const protection_guard&) = delete;

  bool lifted() const { return lifted_; }
  std::uint32_t previous_protection() const { return previous_protection_; }

  // Whether the guarded access may be made. After a failed lift the memory keeps its own
  // protection, so the access is made only where that protection already allows it.
  bool permits_read() const;
  bool permits_write() const;

 private:
  code_lock lock_;
  std::uint8_t* address_;
  std::uint32_t size_;
  std::uint32_t previous_protection_ = 0;
  // Where the bytes reach into a page whose protection differs from the first's, that page's
  // start and its own protection; null otherwise.
  std::uint8_t* next_page_ = nullptr;
  std::uint32_t next_page_protection_ = 0;
  bool lifted_ = false;
  bool noted_ = false;    // among the lifts a new holder of the lock would put back
  bool covered_ = false;  // an enclosing lift stands over it: nothing to lift or put back
};

}  // namespace injector
