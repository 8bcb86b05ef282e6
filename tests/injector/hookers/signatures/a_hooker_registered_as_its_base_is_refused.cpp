// refused: protected within this context|calling a protected constructor
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

using hooker = injector::function_hooker<injector::scoped_call, 0x500000, int(int)>;
using base = injector::function_hooker_base<injector::scoped_call, injector::convention::c, int, int>;

void keep_as_base(const hooker& kept) {
  injector::register_hooker(static_cast<const base&>(kept));
}
