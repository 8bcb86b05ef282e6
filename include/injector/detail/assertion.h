// Reports a broken precondition of the framework and ends the process.
#pragma once

namespace injector {

// Prints "Assertion failed: <expression>, file <source>, line <line>" and aborts.
[[noreturn]] void report_assertion_failure(const char* expression, const char* source, int line);

}  // namespace injector
