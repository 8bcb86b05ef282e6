// refused: is an inaccessible base of|to its protected base class
#include "injector/scoped_call.h"

injector::scoped_basic<5>& backup_of(injector::scoped_call& call) {
  return call;
}
