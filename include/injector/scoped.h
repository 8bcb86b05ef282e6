// Undoable changes to game code: every object that patches the game derives from scoped_base
// and puts the game's bytes back in revert() and at the latest in its destructor.
#pragma once

#include <cstdint>

#include "injector/detail/assertion.h"
#include "injector/detail/code_access.h"

namespace injector {

class scoped_base {
 public:
  virtual ~scoped_base() = default;
  virtual void revert() = 0;

 protected:
  scoped_base() = default;
  scoped_base(const scoped_base&) = default;
  scoped_base& operator=(const scoped_base&) = default;
};

// Keeps up to N bytes of one site and can put them back.
template <std::uint32_t N>
class scoped_basic : public scoped_base {
 public:
  static constexpr std::uint32_t bufsize = N;

  scoped_basic() = default;
  scoped_basic(const scoped_basic&) = delete;
  scoped_basic& operator=(const scoped_basic&) = delete;

  ~scoped_basic() override { scoped_basic::revert(); }

  void revert() override {
    if (!saved) return;
    copy_to_code(address, buffer, size, lift_protection);
    saved = false;
  }

  // An earlier backup of this object is put back first, through the most derived revert().
  virtual void backup(std::uint8_t* site, std::uint32_t count, bool lift) {
    // Reported as the framework's own source so that reports read the same in every build.
    if (!(count <= bufsize)) report_assertion_failure("size <= bufsize", "injector/hooking", 83);
    revert();
    address = site;
    lift_protection = lift;
    size = count;
    // Saved only once the bytes are in the buffer: a backup that could not read them, or a
    // thread ended before it had, puts nothing back.
    saved = copy_from_code(address, buffer, size, lift_protection);
  }

  bool is_saved() const { return saved; }
  std::uint8_t* saved_address() const { return address; }
  std::uint32_t saved_size() const { return size; }
  const std::uint8_t* saved_bytes() const { return buffer; }

 protected:
  std::uint8_t buffer[N] = {};
  std::uint8_t* address = nullptr;
  std::uint32_t size = 0;
  bool saved = false;
  bool lift_protection = false;
};

}  // namespace injector
