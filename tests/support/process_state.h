// What a process that has just loaded the library looks like: a fresh test double, empty
// release and base caches, and the state that copies of the framework share, already made.
#pragma once

namespace test_support {

void reset_process_state();

}  // namespace test_support
