// The pool that the copies of the framework in this process share, as the stand-in finds it:
// through the environment variable named after the process.
#pragma once

#include <string>

#include "injector/internal/shared_state.h"

namespace standin {

std::string pool_variable_name();
// The pool the variable names; null when none is published.
injector::chunk_header* published_pool();

}  // namespace standin
