// refused: comes back through a hidden pointer
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

struct keeper {
  int award(int points);
};
using hooker = injector::function_hooker<injector::scoped_call, 0x401000, int (keeper::*(int))(int)>;
hooker::hook_function hook;
