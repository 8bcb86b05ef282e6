#include "forwarders/object_table.h"

#include <cstring>
#include <new>
#include <utility>

#include "forwarders/forwarder.h"
#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"
#include "patching/page_access.h"

namespace injector {

const std::uint32_t object_table::most_slots = table_copy_words - 1;

namespace {

// The object's table pointer, as it stands; 0 where it cannot be read.
std::uint32_t table_of(void* object) {
  std::uint32_t table = 0;
  if (!game_may_read(object, 4)) return 0;
  copy_from_code(static_cast<std::uint8_t*>(object), reinterpret_cast<std::uint8_t*>(&table), 4, false);
  return table;
}

// The word before the table and `slots` slots of it, where they can be read.
bool read_table(std::uint32_t table, std::uint32_t first, std::uint32_t slots, std::uint32_t* words) {
  std::uint8_t* const from = address_from_value(table - 4 + 4 * first);
  if (!game_may_read(from, 4 * slots)) return false;
  return copy_from_code(from, reinterpret_cast<std::uint8_t*>(words), 4 * slots, false);
}

}  // namespace

std::shared_ptr<object_table> object_table::acquire(void* object, std::uint32_t index, std::uint32_t slots,
                                                    attach_result& refusal) {
  const code_lock lock;
  if (module_patches::closing()) {
    refusal = attach_result::unloading;
    return nullptr;
  }
  if (index >= slots || slots > most_slots) {
    refusal = attach_result::outside_the_table;
    return nullptr;
  }
  const std::uint32_t table = table_of(object);
  refusal = attach_result::site_unreadable;
  if (table == 0) return nullptr;
  // This module's copy, where the object points at it already.
  if (forwarder_record* const copy = table_copy_at(address_from_value(table), module_patches::key())) {
    auto* const existing = static_cast<object_table*>(const_cast<void*>(copy->context));
    if (existing != nullptr && existing->object_ == object) {
      std::shared_ptr<object_table> shared = existing->weak_from_this().lock();
      if (shared != nullptr) {
        refusal = shared->copy_further(slots);
        return refusal == attach_result::patched ? shared : nullptr;
      }
    }
  }
  std::vector<std::uint32_t> words;
  try {
    words.resize(slots + 1);
  } catch (const std::bad_alloc&) {
    refusal = attach_result::out_of_memory;
    return nullptr;
  }
  if (!read_table(table, 0, slots + 1, words.data())) return nullptr;
  forwarder_record* copy = nullptr;
  try {
    copy = take_table_copy(words.data(), slots + 1, module_patches::key());
  } catch (const std::bad_alloc&) {
    refusal = attach_result::out_of_memory;
    return nullptr;
  }
  refusal = attach_result::protection_refused;
  if (copy == nullptr) return nullptr;
  std::shared_ptr<object_table> made;
  try {
    made = std::make_shared<object_table>(object, table, *copy, std::move(words));
  } catch (const std::bad_alloc&) {
    release_forwarder(*copy);  // nothing leads there yet
    refusal = attach_result::out_of_memory;
    return nullptr;
  }
  copy->context = made.get();
  // The copy holds what the table holds: the object calls the same routines through it. As when
  // it goes back, the pointer changes only where it still is the one read.
  if (!replace_pointer_if(static_cast<std::uint8_t*>(object), table, address_value(copy->entry + 4))) {
    made->table_ = 0;  // never pointed at the copy: the object keeps its table
    return nullptr;
  }
  refusal = attach_result::patched;
  return made;
}

object_table::object_table(void* object, std::uint32_t table, forwarder_record& copy, std::vector<std::uint32_t> words)
    : object_(object), table_(table), copy_(copy), words_(std::move(words)) {}

object_table::~object_table() {
  if (code_lock::process_ending()) return;  // the game ends with the process: the object stays
  const code_lock lock;
  copy_.context = nullptr;
  if (table_ == 0) {
    release_forwarder(copy_);
    return;
  }
  // A copy that another module pointed the object away from, or wrote into, may be led back to:
  // it stays, and so does the object's pointer. The pointer goes back only where it still leads
  // to the copy at the moment of the write: a module that takes no lock may write it meanwhile.
  const bool given_back =
      copy_is_as_written() && game_may_read(object_, 4) &&
      replace_pointer_if(static_cast<std::uint8_t*>(object_), address_value(copy_.entry + 4), table_);
  retire_forwarder(copy_, given_back);
}

bool object_table::object_points_at_it() const {
  return table_of(object_) == address_value(copy_.entry + 4);
}

std::uint8_t* object_table::slot(std::uint32_t index) const {
  return copy_.entry + 4 + 4 * index;
}

attach_result object_table::copy_further(std::uint32_t slots) {
  const std::uint32_t held = static_cast<std::uint32_t>(words_.size()) - 1;
  if (slots <= held) return attach_result::patched;
  try {
    words_.reserve(slots + 1);
  } catch (const std::bad_alloc&) {
    return attach_result::out_of_memory;
  }
  std::uint32_t more[table_copy_words];
  if (!read_table(table_, held + 1, slots - held, more)) return attach_result::site_unreadable;
  if (!write_table_copy(copy_, held + 1, more, slots - held)) return attach_result::protection_refused;
  words_.insert(words_.end(), more, more + (slots - held));
  return attach_result::patched;
}

bool object_table::copy_is_as_written() const {
  return std::memcmp(copy_.entry, words_.data(), 4 * words_.size()) == 0;
}

}  // namespace injector
