// The patch of one slot of one object's virtual table: the object is pointed at a copy of its
// table (shared by the patches of its slots), and the copy's slot is patched as a class's table
// slot is (see scoped_slot). The copy holds what the table holds, so the object behaves as before
// until the slot's pointer goes in; the last patch of the object to go gives the object its table
// back. The object must outlive the patch.
#pragma once

#include <cstdint>
#include <memory>

#include "injector/attach_result.h"
#include "injector/scoped_slot.h"

namespace injector {

class object_table;

class scoped_object_slot : public scoped_slot {
 public:
  ~scoped_object_slot() override;

  // Which slot of which object the patch is of, and how many slots its table has (the copy
  // holds that many, at most object_table::most_slots). Before the first redirect.
  void bind(void* object, std::uint32_t index, std::uint32_t slots);

  // As scoped_slot's, for the object's slot; the site named is not used. Answers
  // outside_the_table for an index outside the count, site_unreadable for an object or table
  // that cannot be read, and the object is left as it is.
  attach_result redirect(std::uint8_t* named, const void* target, stack_arguments arguments);
  attach_result prepare_redirect(std::uint8_t* named, const void* target, stack_arguments arguments);

  void revert() override;
  void cancel_prepared();
  void batch_finished();

  // The copy's slot while the object is pointed at a copy; null before.
  std::uint8_t* site_code(std::uint8_t* named) const;

 protected:
  bool only_the_site_led_here() const override;

 private:
  // Lets the copy go where this patch no longer stands nor is prepared.
  void release_unused_table();

  void* object_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t slots_ = 0;
  std::shared_ptr<object_table> table_;
  bool preparing_ = false;
};

}  // namespace injector
