// A hook laid the way an inline-hooking library that knows nothing of this framework lays one:
// it keeps the 5 bytes it replaces, copies the whole instructions they begin into a trampoline
// of its own (relocated: a relative branch there is re-aimed; the stand-in's death routine
// begins with instructions of 2, 1 and 6 bytes), points the site at a detour that counts and runs the
// trampoline, and puts the kept bytes back when it is taken off, whatever the site holds by then.
#pragma once

#include <cstdint>

namespace standin {

class foreign_hook {
 public:
  // site holds a relative call or jump, or the stand-in's death routine, or a routine whose first
  // `copied` bytes are whole instructions that run anywhere; the detour's code goes to detour_at.
  foreign_hook(std::uint8_t* site, std::uint8_t* detour_at, std::uint32_t copied = 0);
  ~foreign_hook();
  foreign_hook(const foreign_hook&) = delete;
  foreign_hook& operator=(const foreign_hook&) = delete;

  void take_off();
  std::uint32_t runs() const { return runs_; }
  const std::uint8_t* detour() const;

 private:
  static constexpr std::uint32_t detour_size = 24;

  std::uint8_t* site_;
  std::uint8_t* detour_at_;
  unsigned long detour_page_protection_ = 0;
  std::uint8_t kept_[5];
  bool on_ = true;
  volatile std::uint32_t runs_ = 0;
};

}  // namespace standin
