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

unsigned long count_in_as_left_by_an_unwind() {
  const injector::chunk_header* const pool = published_pool();
  if (pool == nullptr || pool->thread_word_offset == 0 || pool->registry == nullptr) return TLS_OUT_OF_INDEXES;
  const DWORD index = (pool->thread_word_offset - 0xE10) / 4;
  TlsSetValue(index, reinterpret_cast<void*>(static_cast<std::uintptr_t>(injector::registered_mark | 1)));
  std::uintptr_t block = 0;
  asm volatile("movl %%fs:0x18, %0" : "=r"(block));  // the block's pointer to itself
  for (auto& entry : pool->registry->blocks) {
    std::uintptr_t free = 0;
    if (entry.compare_exchange_strong(free, block) || free == block) break;
  }
  return index;
}

}  // namespace standin
