// The stand-in's probe programs, each a game process of its own, run as children of a test:
// started, then waited for, and killed if they do not end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// Starts the program of the build tree with these arguments; null when it could not start.
void* start_probe(const std::string& command_line);
// How it ended: its exit code, or nothing if it had not ended after the timeout (a hang, read
// as a failure rather than as a stuck run), when it is killed.
std::optional<std::uint32_t> wait_for_probe(void* process, std::uint32_t timeout_ms = 60000);
// Both in one.
std::optional<std::uint32_t> run_probe(const std::string& command_line, std::uint32_t timeout_ms = 60000);

}  // namespace standin
