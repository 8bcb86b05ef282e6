#include "support/process_state.h"

#include "forwarders/shared_state.h"
#include "game/image_cache.h"
#include "injector/detail/module_patches.h"
#include "injector/detail/process_wide.h"
#include "injector/platform/fake_platform.h"
#include "patching/lifted_protections.h"

namespace test_support {

void reset_process_state() {
  fake_platform::reset();
  injector::detail::forget_exit_handlers();  // the double's are gone: the list's nodes go too
  game::version_cache = {};
  game::module_base_cache = {};
  injector::forget_shared_state();
  injector::module_patches::reopen();
  injector::lifted_protections::forget_refused_restores();
  // Made before a test looks at any call, so that its calls are the test's own.
  injector::shared_state();
  fake_platform::clear_calls();
}

}  // namespace test_support
