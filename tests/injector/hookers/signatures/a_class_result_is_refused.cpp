// refused: comes back through a hidden pointer
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

struct pair {
  int first;
  int second;
};
using hooker = injector::function_hooker<injector::scoped_call, 0x401000, pair(int)>;
hooker::hook_function hook;
