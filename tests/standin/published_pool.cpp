#include "standin/published_pool.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace standin {

std::string pool_variable_name() {
  char name[64];
  std::snprintf(name, sizeof name, "INJECTOR_SHARED_STATE_%lX", GetCurrentProcessId());
  return name;
}

injector::chunk_header* published_pool() {
  char value[16] = {};
  const DWORD length = GetEnvironmentVariableA(pool_variable_name().c_str(), value, sizeof value);
  if (length == 0 || length >= sizeof value) return nullptr;
  return reinterpret_cast<injector::chunk_header*>(std::strtoul(value, nullptr, 16));
}

}  // namespace standin
