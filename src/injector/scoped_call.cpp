#include "injector/scoped_call.h"

#include "injector/branch.h"
#include "injector/code_access.h"
#include "injector/code_lock.h"
#include "injector/module_patches.h"

namespace injector {

bool scoped_call::redirect(std::uint8_t* site, const void* target, stack_arguments arguments) {
  const code_lock lock;
  if (module_patches::closing() || read_code_u8(site) != 0xE8) return false;
  std::uint8_t* const previous = read_branch_target(site);
  previous_destination_.store(previous, std::memory_order_release);
  apply(site, 0xE8, target, arguments, previous);
  return true;
}

}  // namespace injector
