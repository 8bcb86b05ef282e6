#include "injector/scoped_object_slot.h"

#include "forwarders/object_table.h"
#include "injector/detail/code_access.h"
#include "injector/detail/code_lock.h"

namespace injector {

scoped_object_slot::~scoped_object_slot() {
  scoped_object_slot::revert();
}

void scoped_object_slot::bind(void* object, std::uint32_t index, std::uint32_t slots) {
  object_ = object;
  index_ = index;
  slots_ = slots;
}

attach_result scoped_object_slot::redirect(std::uint8_t* named, const void* target, stack_arguments arguments) {
  const code_lock lock;
  const attach_result result = write_if_prepared(prepare_redirect(named, target, arguments));
  release_unused_table();
  return result;
}

attach_result scoped_object_slot::prepare_redirect(std::uint8_t*, const void* target, stack_arguments arguments) {
  const code_lock lock;
  attach_result refusal = attach_result::patched;
  if (table_ == nullptr) table_ = object_table::acquire(object_, index_, slots_, refusal);
  if (table_ == nullptr) return refusal;
  // The backup the preparation takes reverts this patch first, which must keep the table.
  preparing_ = true;
  const attach_result result = scoped_slot::prepare_redirect(table_->slot(index_), target, arguments);
  preparing_ = false;
  if (result != attach_result::patched) release_unused_table();
  return result;
}

void scoped_object_slot::revert() {
  const code_lock lock;
  scoped_slot::revert();
  // Put back in a batch's hold of the other threads, one of which may hold the heap's lock: the
  // copy (and the object's pointer) goes once they run again (batch_finished).
  if (!others_held_by_caller::now()) release_unused_table();
}

void scoped_object_slot::cancel_prepared() {
  const code_lock lock;
  scoped_slot::cancel_prepared();
  release_unused_table();
}

void scoped_object_slot::batch_finished() {
  release_unused_table();
}

bool scoped_object_slot::only_the_site_led_here() const {
  return table_ == nullptr || table_->object_points_at_it();
}

std::uint8_t* scoped_object_slot::site_code(std::uint8_t*) const {
  return table_ != nullptr ? table_->slot(index_) : nullptr;
}

void scoped_object_slot::release_unused_table() {
  const code_lock lock;
  if (!preparing_ && !is_saved()) table_.reset();
}

}  // namespace injector
