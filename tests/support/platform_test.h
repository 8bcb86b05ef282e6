// Base fixture of the unit tests: a fresh test double and empty release and base caches, as in
// a process that has just loaded the library.
#pragma once

#include <gtest/gtest.h>

#include "game/image_cache.h"
#include "injector/module_patches.h"
#include "injector/shared_state.h"
#include "platform/fake_platform.h"

namespace test_support {

// Resets on construction, before a derived fixture's members map memory or set the base.
class platform_test : public ::testing::Test {
 protected:
  platform_test() { reset_process_state(); }
  void TearDown() override { reset_process_state(); }

  static void reset_process_state() {
    fake_platform::reset();
    game::version_cache = {};
    game::module_base_cache = {};
    injector::forget_shared_state();
    injector::module_patches::reopen();
    // The state that copies of the framework share exists before the test looks at any call.
    injector::shared_state();
    fake_platform::clear_calls();
  }
};

}  // namespace test_support
