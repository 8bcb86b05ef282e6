// Base fixture of the unit tests: a fresh test double and empty release and base caches, as in
// a process that has just loaded the library.
#pragma once

#include <gtest/gtest.h>

#include "injector/platform/fake_platform.h"
#include "support/process_state.h"

namespace test_support {

// Resets on construction, before a derived fixture's members map memory or set the base.
class platform_test : public ::testing::Test {
 protected:
  platform_test() { reset_process_state(); }
  void TearDown() override { reset_process_state(); }
};

}  // namespace test_support
