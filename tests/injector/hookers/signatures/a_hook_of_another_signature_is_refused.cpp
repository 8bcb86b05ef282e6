// refused: a hook function takes the inner call and the call's arguments
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x401000, int(int, int)>;
injector::attach_result attach_one_argument_short(hooker& to) {
  return to.attach([](hooker::inner_call inner, int a) { return inner(a, a); });
}
