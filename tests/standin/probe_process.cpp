#include "standin/probe_process.h"

#include <windows.h>

namespace standin {

void* start_probe(const std::string& command_line) {
  std::string command = command_line;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    return nullptr;
  }
  CloseHandle(child.hThread);
  return child.hProcess;
}

std::optional<std::uint32_t> wait_for_probe(void* process, std::uint32_t timeout_ms) {
  if (process == nullptr) return std::nullopt;
  const DWORD waited = WaitForSingleObject(process, timeout_ms);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    CloseHandle(process);
    return std::nullopt;
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  return exit_code;
}

std::optional<std::uint32_t> run_probe(const std::string& command_line, std::uint32_t timeout_ms) {
  return wait_for_probe(start_probe(command_line), timeout_ms);
}

}  // namespace standin
