// Test-case names for the releases a case plays, in words.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

inline std::string release_name(std::int32_t release) {
  return release == 0 ? std::string("no_release_matches") : "release_" + std::to_string(release);
}

}  // namespace test_support
