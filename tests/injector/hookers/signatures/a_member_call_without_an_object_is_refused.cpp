// refused: a member call's first argument is its object pointer
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x401000, injector::member_call<int()>>;
hooker::hook_function hook;
