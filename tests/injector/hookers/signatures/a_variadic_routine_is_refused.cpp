// refused: a variadic routine cannot be hooked
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x401000, int(const char*, ...)>;
hooker::hook_function hook;
