// refused: a hook function is held as a copy
#include <memory>

#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x401000, int(int)>;
injector::attach_result attach_a_move_only_hook_by_name(hooker& to) {
  auto owning = [kept = std::make_unique<int>(1)](hooker::inner_call inner, int a) { return inner(a) + *kept; };
  return to.attach(owning);
}
