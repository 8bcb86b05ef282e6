// refused: a fastcall's first two arguments must each fit a register
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x401000, injector::fastcall<int(double, int)>>;
hooker::hook_function hook;
