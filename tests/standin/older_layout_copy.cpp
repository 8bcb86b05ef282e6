#include "standin/older_layout_copy.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "forwarders/forwarder.h"
#include "standin/published_pool.h"
#include "standin/standin_game.h"

namespace standin {

namespace {

std::uint32_t word(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

void write_code(std::uint8_t* at, const std::uint8_t* bytes, std::uint32_t size) {
  DWORD previous = 0;
  VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &previous);
  std::memcpy(at, bytes, size);
  VirtualProtect(at, size, previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), at, size);
}

void encode_jump(std::uint8_t* at, const std::uint8_t* from, const void* to) {
  at[0] = 0xE9;
  const std::uint32_t displacement = word(to) - (word(from) + 5);
  std::memcpy(at + 1, &displacement, 4);
}

// The bytes of each slot's code in a chunk of a layout.
std::uint32_t slot_code_size(std::uint32_t layout_version) {
  return layout_version == 1 ? 256 : injector::forwarder_code_size;
}

}  // namespace

older_layout_copy::older_layout_copy(std::uint32_t layout_version) : code_size_(slot_code_size(layout_version)) {
  pool_ = static_cast<injector::forwarder_chunk*>(
      VirtualAlloc(nullptr, injector::chunk_code_offset + injector::records_per_chunk * code_size_,
                   MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  pool_->header.magic = injector::shared_state_magic;
  pool_->header.layout_version = layout_version;
  DWORD previous = 0;
  VirtualProtect(entry(0), injector::records_per_chunk * code_size_, PAGE_EXECUTE_READ, &previous);
  injector::chunk_header* const published = published_pool();
  if (published == nullptr) {
    char value[16];
    std::snprintf(value, sizeof value, "%X", word(pool_));
    SetEnvironmentVariableA(pool_variable_name().c_str(), value);
    return;
  }
  // A copy that comes later keeps its pool in the published pool's chain.
  injector::chunk_header* last = published;
  while (last->other_layout.load() != nullptr)
    last = &last->other_layout.load()->header;
  last->other_layout.store(pool_);
}

older_layout_copy::~older_layout_copy() {
  unload();
}

std::uint8_t* older_layout_copy::entry(std::uint32_t slot) const {
  return reinterpret_cast<std::uint8_t*>(pool_) + injector::chunk_code_offset + slot * code_size_;
}

void older_layout_copy::patch(std::uint8_t* site) {
  const auto slot = static_cast<std::uint32_t>(patched_.size());
  std::uint8_t* const entry = this->entry(slot);
  injector::forwarder_record& record = pool_->records[slot];
  const bool branch = site[0] == 0xE8 || site[0] == 0xE9;
  std::uint8_t code[32] = {};
  std::uint32_t length = 0;
  if (branch) {
    encode_jump(code, entry, branch_destination(site));
    length = 5;
  } else {
    const std::vector<std::uint8_t> routine = standin_game::original_death_routine();
    std::memcpy(code, routine.data(), routine.size());
    encode_jump(code + routine.size(), entry + routine.size(), site + routine.size());
    length = static_cast<std::uint32_t>(routine.size()) + 5;
  }
  write_code(entry, code, length);

  record.kind = static_cast<std::uint32_t>(branch && site[0] == 0xE8 ? injector::forwarder_kind::call_site
                                                                     : injector::forwarder_kind::routine_entry);
  record.entry = entry;
  record.site = site;
  std::memcpy(record.replaced, site, 5);
  record.bypass = branch ? const_cast<std::uint8_t*>(branch_destination(site)) : nullptr;
  record.state.store(static_cast<std::uint32_t>(injector::forwarder_state::live));

  patched done{site, slot, {site[0] == 0xE8 ? std::uint8_t{0xE8} : std::uint8_t{0xE9}}};
  const std::uint32_t displacement = word(entry) - (word(site) + 5);
  std::memcpy(done.written + 1, &displacement, 4);
  write_code(site, done.written, 5);
  patched_.push_back(done);
}

void older_layout_copy::unload() {
  if (!loaded_) return;
  loaded_ = false;
  for (const patched& each : patched_) {
    injector::forwarder_record& record = pool_->records[each.slot];
    if (std::memcmp(each.site, each.written, 5) == 0) {
      write_code(each.site, record.replaced, 5);
      record.state.store(static_cast<std::uint32_t>(injector::forwarder_state::free));
      record.kind = 0;
    } else {
      record.state.store(static_cast<std::uint32_t>(injector::forwarder_state::retired));
    }
  }
}

}  // namespace standin
