// accepted
#include "injector/function_hooker.h"
#include "injector/scoped_call.h"

struct keeper;
using hooker = injector::function_hooker<injector::scoped_call, 0x401000,
                                         injector::member_call<double(keeper*, long long, float)>>;
hooker::hook_function hook;
