#include "forwarders/shared_state.h"

#include "platform/platform.h"

namespace injector {

namespace {

forwarder_chunk* own_pool = nullptr;
platform::thread_word counting_word{};
chunk_header* lock_pool = nullptr;
// The lock when there is no pool at all: then nothing is shared, and nothing is patched either.
chunk_header no_pool_lock{};

forwarder_chunk* new_chunk() {
  void* pages = platform::allocate_pages(chunk_size, platform::page_readwrite);
  if (pages == nullptr) return nullptr;
  auto* chunk = static_cast<forwarder_chunk*>(pages);
  chunk->header.magic = shared_state_magic;
  chunk->header.layout_version = shared_state_layout_version;
  // The code pages take their final protection now; each slot's code is written under a lift.
  // Where that is refused the chunk is not used: its code could never run.
  if (!platform::change_protection(chunk->code(0), records_per_chunk * forwarder_code_size, platform::page_execute_read)
           .succeeded) {
    return nullptr;
  }
  return chunk;
}

// Whether a value met in the process leads to a pool of some copy of the framework.
bool is_pool(const forwarder_chunk* candidate) {
  const auto address = reinterpret_cast<std::uintptr_t>(candidate);
  return address != 0 && address % page_size == 0 && platform::is_private_read_write_allocation(candidate, page_size) &&
         candidate->header.magic == shared_state_magic;
}

// The first chunk of a layout's pool takes the word its forwarders count in, for every copy,
// and the registry of the threads that count there. Without a registry no word is taken: the
// forwarders count in their records.
void take_counting_word(forwarder_chunk& chunk) {
  auto* const registry =
      static_cast<thread_registry*>(platform::allocate_pages(registry_size, platform::page_readwrite));
  if (registry == nullptr) return;
  platform::thread_word word{};
  if (!platform::take_thread_word(word)) return;  // the registry's pages stay unused: rare, and small
  chunk.header.registry = registry;
  chunk.header.thread_word_segment = word.segment_prefix;
  chunk.header.thread_word_offset = word.offset;
  chunk.header.thread_block_self_offset = word.self_offset;
}

void use_pool(forwarder_chunk* pool) {
  own_pool = pool;
  counting_word = {pool->header.thread_word_segment, pool->header.thread_word_offset,
                   pool->header.thread_block_self_offset};
}

void find_or_make_pools() {
  auto* const published = reinterpret_cast<forwarder_chunk*>(platform::shared_state_address());
  if (!is_pool(published)) {
    forwarder_chunk* const created = new_chunk();
    if (created == nullptr) return;
    take_counting_word(*created);
    platform::publish_shared_state_address(reinterpret_cast<std::uintptr_t>(created));
    use_pool(created);
    lock_pool = &created->header;
    return;
  }
  lock_pool = &published->header;
  // The pool of this layout, in the chain of the published one; or a new one, linked at its end.
  forwarder_chunk* last = published;
  for (forwarder_chunk* pool = published; pool != nullptr; pool = pool->header.other_layout.load()) {
    if (!is_pool(pool)) break;
    if (pool->header.layout_version == shared_state_layout_version) {
      use_pool(pool);
      return;
    }
    last = pool;
  }
  forwarder_chunk* const created = new_chunk();
  if (created == nullptr) return;
  take_counting_word(*created);
  for (;;) {
    forwarder_chunk* expected = nullptr;
    if (last->header.other_layout.compare_exchange_strong(expected, created)) break;
    if (!is_pool(expected)) return;  // a link it cannot follow: the new pool stays its own
    last = expected;
  }
  use_pool(created);
}

}  // namespace

forwarder_chunk* shared_state() {
  if (own_pool == nullptr) find_or_make_pools();
  return own_pool;
}

chunk_header& lock_header() {
  if (lock_pool == nullptr) find_or_make_pools();
  return lock_pool != nullptr ? *lock_pool : no_pool_lock;
}

const platform::thread_word* thread_counting_word() {
  if (shared_state() == nullptr || counting_word.offset == 0) return nullptr;
  return &counting_word;
}

thread_registry* registered_threads() {
  return thread_counting_word() != nullptr ? own_pool->header.registry : nullptr;
}

forwarder_chunk* add_forwarder_chunk() {
  forwarder_chunk* last = shared_state();
  if (last == nullptr) return nullptr;
  while (last->header.next != nullptr)
    last = last->header.next;
  forwarder_chunk* chunk = new_chunk();
  if (chunk != nullptr) last->header.next = chunk;
  return chunk;
}

forwarder_chunk* chunk_holding(const void* address, layouts which) {
  const auto* const base = static_cast<const forwarder_chunk*>(platform::allocation_base(address));
  if (!is_pool(base)) return nullptr;
  const std::uint32_t version = base->header.layout_version;
  const bool known = which == layouts::this_one
                         ? version == shared_state_layout_version
                         : version >= oldest_layout_with_this_record_start && version <= shared_state_layout_version;
  if (!known) return nullptr;
  const std::uint32_t size = chunk_code_offset + records_per_chunk * slot_code_size(version);
  if (reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(base) >= size) return nullptr;
  return const_cast<forwarder_chunk*>(base);
}

void forget_shared_state() {
  own_pool = nullptr;
  counting_word = {};
  lock_pool = nullptr;
  no_pool_lock.lock_owner.store(0);
  no_pool_lock.lock_depth = 0;
}

}  // namespace injector
