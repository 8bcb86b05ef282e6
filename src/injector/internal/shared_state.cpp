#include "injector/internal/shared_state.h"

#include <new>

#include "platform/platform.h"

namespace injector {

namespace {

forwarder_chunk* module_cache = nullptr;

forwarder_chunk* new_chunk() {
  void* pages = platform::allocate_pages(chunk_size, platform::page_readwrite);
  if (pages == nullptr) return nullptr;
  auto* chunk = static_cast<forwarder_chunk*>(pages);
  chunk->header.magic = shared_state_magic;
  chunk->header.layout_version = shared_state_layout_version;
  // The code pages take their final protection now; each slot's code is written under a lift.
  platform::change_protection(chunk->code(0), records_per_chunk * forwarder_code_size, platform::page_execute_read);
  return chunk;
}

bool is_compatible(const forwarder_chunk* chunk) {
  return chunk->header.magic == shared_state_magic && chunk->header.layout_version == shared_state_layout_version;
}

}  // namespace

forwarder_chunk& shared_state() {
  if (module_cache != nullptr) return *module_cache;
  const std::uintptr_t published = platform::shared_state_address();
  auto* found = reinterpret_cast<forwarder_chunk*>(published);
  if (found != nullptr && platform::is_readable(found, sizeof(forwarder_chunk)) && is_compatible(found)) {
    module_cache = found;
    return *found;
  }
  forwarder_chunk* created = new_chunk();
  if (created == nullptr) throw std::bad_alloc();
  created->header.protection_routine = reinterpret_cast<void*>(platform::protection_routine_address());
  // A copy of another layout keeps its own state; only a compatible one is published over it.
  if (found == nullptr || !platform::is_readable(found, sizeof(forwarder_chunk))) {
    platform::publish_shared_state_address(reinterpret_cast<std::uintptr_t>(created));
  }
  module_cache = created;
  return *created;
}

forwarder_chunk* add_forwarder_chunk() {
  forwarder_chunk* last = &shared_state();
  while (last->header.next != nullptr)
    last = last->header.next;
  forwarder_chunk* chunk = new_chunk();
  if (chunk != nullptr) last->header.next = chunk;
  return chunk;
}

void forget_shared_state() {
  module_cache = nullptr;
}

}  // namespace injector
