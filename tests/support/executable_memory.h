// Real, page-aligned, readable, writable and executable memory for tests that run the code
// they patch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace test_support {

class executable_memory {
 public:
  explicit executable_memory(std::size_t size);
  ~executable_memory();
  executable_memory(const executable_memory&) = delete;
  executable_memory& operator=(const executable_memory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace test_support
