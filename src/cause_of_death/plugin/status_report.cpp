/*
 * Builds each report as one line in a fixed buffer and hands it to platform::debug_message.
 * Constructing a report_line writes the common prefix, chained add calls append text and numbers,
 * and send passes the line on. The report functions differ only in the words they choose.
 */
#include "plugin/status_report.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace plugin {

namespace {

// A line built in place: reporting allocates nothing, so it cannot fail start-up.
class report_line {
 public:
  report_line() { add("cause_of_death " CAUSE_OF_DEATH_VERSION ": "); }

  report_line& add(const char* text) {
    // One byte stays kept for the terminator, so the line holds at most 255 characters; whatever
    // goes beyond that is cut off silently.
    const std::size_t room = sizeof text_ - 1 - length_;
    const std::size_t count = std::min(std::strlen(text), room);
    std::memcpy(text_ + length_, text, count);
    length_ += count;
    text_[length_] = '\0';
    return *this;
  }

  report_line& add(std::int32_t value) {
    // Filled from the end backwards. The longest value, -2147483648, takes all 12 bytes: sign, ten
    // digits, terminator.
    char digits[12];
    char* at = digits + sizeof digits;
    *--at = '\0';
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest std::int32_t has no positive counterpart: it becomes
    // 2147483648 here.
    std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
      *--at = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = '-';
    return add(at);
  }

  void send() const { platform::debug_message(text_); }

 private:
  char text_[256] = {};
  std::size_t length_ = 0;
};

}  // namespace

void report_start_up(std::int32_t release, std::optional<injector::attach_result> hooked) {
  report_line line;
  if (!hooked) {
    line.add("serves no release here (");
    if (release == 0) {
      line.add("the game is no release it knows");
    } else {
      line.add("found release ").add(release);
    }
    line.add("); changed nothing").send();
    return;
  }
  line.add("release ").add(release);
  if (*hooked == injector::attach_result::patched) {
    line.add(": hooked the game's call at 0x748CFB; arms at its first run").send();
    return;
  }
  line.add(": could not hook the game's call at 0x748CFB (").add(injector::to_string(*hooked));
  line.add("); changed nothing").send();
}

void report_start_up_failure() {
  report_line().add("could not start (out of memory); changed nothing").send();
}

void report_armed() {
  report_line().add("armed: every death now shows its cause").send();
}

}  // namespace plugin
