// One object's own virtual table: a copy of its class's table, in a slot of the pool, that the
// object is pointed at while hooks on its slots stand, so that a hook there runs for that object
// alone. Shared by the hooks on the object's slots; the last to go gives the object its table
// back, unless another module pointed it elsewhere or wrote into the copy meanwhile: then the
// copy stays as it is for as long as the process lives, since that module may lead back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "injector/attach_result.h"

namespace injector {

struct forwarder_record;

class object_table : public std::enable_shared_from_this<object_table> {
 public:
  // The most slots a copy holds.
  static const std::uint32_t most_slots;

  // The copy the object is pointed at, holding at least `slots` slots of its table: this
  // module's that the object points at already (copied further where it holds fewer), or a new
  // one. Null with the refusal where there is none: an index outside the count, or a count
  // beyond most_slots (outside_the_table); an object or table that cannot be read
  // (site_unreadable); no memory (out_of_memory); a write the system would not allow
  // (protection_refused). The caller holds the code lock.
  static std::shared_ptr<object_table> acquire(void* object, std::uint32_t index, std::uint32_t slots,
                                               attach_result& refusal);

  // Gives the object its table back as said above. Takes the code lock.
  ~object_table();
  object_table(const object_table&) = delete;
  object_table& operator=(const object_table&) = delete;

  // Slot index of the copy.
  std::uint8_t* slot(std::uint32_t index) const;
  // Whether the object still points at the copy: else another module copied it, its slots' pointers
  // with it.
  bool object_points_at_it() const;

  // What acquire makes; for it alone.
  object_table(void* object, std::uint32_t table, forwarder_record& copy, std::vector<std::uint32_t> words);

 private:
  attach_result copy_further(std::uint32_t slots);
  bool copy_is_as_written() const;

  void* object_;
  std::uint32_t table_;  // the object's table before: what it gets back
  forwarder_record& copy_;
  std::vector<std::uint32_t> words_;  // the copy as written: the word before the table, then its slots
};

}  // namespace injector
