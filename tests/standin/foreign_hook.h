// A hook laid over a 5-byte branch the way a hooking library that knows nothing of this
// framework lays one: it keeps the 5 bytes it replaces, points the site at a detour of its own
// that counts and then goes where the kept bytes led, and puts the kept bytes back when it is
// taken off, whatever the site holds by then.
#pragma once

#include <cstdint>

namespace standin {

class foreign_hook {
 public:
  // site holds a relative call or jump; the detour's code goes to detour_at.
  foreign_hook(std::uint8_t* site, std::uint8_t* detour_at);
  ~foreign_hook();
  foreign_hook(const foreign_hook&) = delete;
  foreign_hook& operator=(const foreign_hook&) = delete;

  void take_off();
  std::uint32_t runs() const { return runs_; }

 private:
  static constexpr std::uint32_t detour_size = 11;

  std::uint8_t* site_;
  std::uint8_t* detour_at_;
  unsigned long detour_page_protection_ = 0;
  std::uint8_t kept_[5];
  bool on_ = true;
  volatile std::uint32_t runs_ = 0;
};

}  // namespace standin
