// The pool that the copies of the framework in this process share, as the stand-in finds it:
// through the environment variable named after the process.
#pragma once

#include <string>

#include "forwarders/shared_state.h"

namespace standin {

std::string pool_variable_name();
// The pool the variable names; null when none is published.
injector::chunk_header* published_pool();

// Registers the calling thread in the published pool and counts it in once, as a thread that an
// exception took out of a hooked call without counting it out is left, without a game call, so
// that no return address into a forwarder lies anywhere on its stack. The TLS index of its count,
// or TLS_OUT_OF_INDEXES where the pool counts in no thread word.
unsigned long count_in_as_left_by_an_unwind();

}  // namespace standin
