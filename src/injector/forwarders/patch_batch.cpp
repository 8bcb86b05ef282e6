#include "forwarders/patch_batch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "forwarders/forwarder.h"
#include "injector/detail/code_access.h"
#include "injector/detail/forwarded_patch.h"
#include "injector/detail/module_patches.h"
#include "patching/protection_guard.h"
#include "platform/platform.h"

namespace injector {

namespace {

std::uint32_t page_of(std::uint32_t address) {
  return address & ~(page_size - 1);
}

struct pending_write {
  forwarded_patch* patch;
  forwarder_record* forwarder;
  std::uint8_t* site;
  const std::uint8_t* branch;
  const std::uint8_t* backup;
  std::uint32_t size;  // of the branch (or a table slot's pointer)
  bool written = false;
  bool stuck = false;  // written, and the game's bytes could not go back
  bool threads_moved = false;
};

// The aligned words a write of the bytes at site touches.
std::uint32_t words_begin(const pending_write& write) {
  return address_value(write.site) & ~std::uint32_t{7};
}
std::uint32_t words_end(const pending_write& write) {
  const std::uint32_t begin = words_begin(write);
  return address_value(write.site) + write.size <= begin + 8 ? begin + 8 : begin + 16;
}

struct batch_write {
  std::vector<pending_write>& writes;  // by address
  bool held;
  held_reclaim* reclaim;  // or none
  void (*then)(void* context);
  void* context;
  bool all_written = false;
};

// Writes every branch, the writes of each run of pages under one lift; on the first that
// cannot go in, takes back those written, each under a lift of its own.
void write_in_order(batch_write& batch) {
  std::vector<pending_write>& writes = batch.writes;
  std::size_t first = 0;
  bool refused = false;
  while (first < writes.size() && !refused) {
    // A run: the sites whose words lie on the pages the run has reached.
    std::size_t end = first + 1;
    std::uint32_t last_page = page_of(words_end(writes[first]) - 1);
    while (end < writes.size() && page_of(words_begin(writes[end])) <= last_page) {
      last_page = std::max(last_page, page_of(words_end(writes[end]) - 1));
      ++end;
    }
    const std::uint32_t begin = words_begin(writes[first]);
    std::uint32_t lifted_end = begin;
    for (std::size_t at = first; at < end; ++at)
      lifted_end = std::max(lifted_end, words_end(writes[at]));
    const protection_guard guard(address_from_value(begin), lifted_end - begin);
    if (!guard.permits_write()) {
      refused = true;
      break;
    }
    for (std::size_t at = first; at < end; ++at) {
      write_lifted_code_atomically(writes[at].site, writes[at].branch, writes[at].size, batch.held);
      writes[at].written = true;
    }
    first = end;
  }
  if (!refused) {
    batch.all_written = true;
    return;
  }
  for (std::size_t at = writes.size(); at-- != 0;) {
    pending_write& write = writes[at];
    if (!write.written) continue;
    const protection_guard guard(address_from_value(words_begin(write)), words_end(write) - words_begin(write));
    if (guard.permits_write()) {
      write_lifted_code_atomically(write.site, write.backup, write.size, batch.held);
    } else {
      write.stuck = true;
    }
  }
}

// Ranges [begin, end) merged into runs of pages: a range that starts on a page an earlier one
// reaches joins its run.
std::vector<std::pair<std::uint32_t, std::uint32_t>> page_runs(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const auto& range : ranges) {
    if (!runs.empty() && page_of(range.first) <= page_of(runs.back().second - 1)) {
      runs.back().second = std::max(runs.back().second, range.second);
    } else {
      runs.push_back(range);
    }
  }
  return runs;
}

// What of the code at a site a patch reads and writes: the aligned words its branch goes into,
// and what an entry's copy reads of the routine beyond them.
constexpr std::uint32_t bytes_read_at_a_site = 32;

// A thread that stands at one of the instructions an entry's jump replaces goes on at the same
// instruction of that forwarder's copy; the pool's reclaim sees it where it goes on.
void see_held_thread(platform::held_thread& thread, void* context) {
  auto& batch = *static_cast<batch_write*>(context);
  for (pending_write& write : batch.writes) {
    if (!has_inner_instructions(*write.forwarder)) continue;
    const std::uint32_t moved_to = moved_into_copy(*write.forwarder, thread.instruction_pointer);
    if (moved_to == thread.instruction_pointer) continue;
    write.threads_moved = true;
    thread.instruction_pointer = moved_to;
    break;
  }
  if (batch.reclaim != nullptr) batch.reclaim->see(thread);
}

// With every other thread held: every branch goes in, and the pool gives back what none shows
// itself in.
void write_while_held(void* context) {
  auto& batch = *static_cast<batch_write*>(context);
  write_in_order(batch);
  if (batch.all_written && batch.then != nullptr) {
    const others_held_by_caller held;
    batch.then(batch.context);
  }
  if (batch.reclaim != nullptr) batch.reclaim->give_back();
}

}  // namespace

batch_lifts::batch_lifts(std::span<const site> sites) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(sites.size());
  for (const site& at : sites) {
    // The words a branch (or a slot's pointer) goes into, and what is read of the routine beyond
    // them, but not into a page only read: a lift gives the pages it spans one protection back,
    // the first one's. A table's last slot must not reach the next page.
    const std::uint32_t begin = address_value(at.code) & ~std::uint32_t{7};
    const std::uint32_t written_end = address_value(at.code) + at.size <= begin + 8 ? begin + 8 : begin + 16;
    const std::uint32_t page_end = page_of(written_end - 1) + page_size;
    ranges.emplace_back(begin,
                        std::max(written_end, std::min(address_value(at.code) + bytes_read_at_a_site, page_end)));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs = page_runs(std::move(ranges));
  for (const auto& [code, size] : pool_code_ranges())
    runs.emplace_back(address_value(code), address_value(code) + size);
  guards_.reserve(runs.size());
  try {
    for (const auto& [begin, end] : runs) {
      // Only where the whole run is committed memory: a run that reaches past the end of it
      // cannot be lifted in one change, and its accesses lift their own bytes.
      if (!platform::is_committed(address_from_value(begin), end - begin)) continue;
      guards_.push_back(std::make_unique<protection_guard>(address_from_value(begin), end - begin));
    }
  } catch (...) {
    while (!guards_.empty())
      guards_.pop_back();
    throw;
  }
}

batch_lifts::~batch_lifts() {
  while (!guards_.empty())
    guards_.pop_back();
}

bool patch_batch::sites_overlap(std::span<forwarded_patch* const> patches) {
  // Each site with the size of what its patch writes: neighbouring slots of a table share none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sites;
  sites.reserve(patches.size());
  for (const forwarded_patch* patch : patches)
    sites.emplace_back(address_value(patch->address), patched_bytes(patch->kind_));
  std::sort(sites.begin(), sites.end());
  for (std::size_t at = 1; at < sites.size(); ++at)
    if (sites[at].first - sites[at - 1].first < sites[at - 1].second) return true;
  return false;
}

bool patch_batch::write_all(std::span<forwarded_patch* const> patches, void (*then)(void* context), void* context) {
  std::vector<pending_write> writes;
  writes.reserve(patches.size());
  bool hold = false;
  for (forwarded_patch* patch : patches) {
    const std::uint32_t size = patched_bytes(patch->kind_);
    writes.push_back({patch, patch->forwarder_, patch->address, patch->written_, patch->buffer, size});
    hold = hold || has_inner_instructions(*patch->forwarder_) || patch->write_holds_threads();
  }
  std::optional<held_reclaim> reclaiming;
  if (hold) reclaiming.emplace(module_patches::key());
  std::sort(writes.begin(), writes.end(),
            [](const pending_write& a, const pending_write& b) { return a.site < b.site; });

  batch_write batch{writes, hold, reclaiming ? &*reclaiming : nullptr, then, context};
  const bool held = !hold || platform::with_other_threads_held(write_while_held, see_held_thread, &batch);
  if (!hold) write_in_order(batch);
  const bool all_written = held && batch.all_written;
  for (pending_write& write : writes) {
    if (all_written || write.stuck) {
      write.patch->finish_write(true, true, write.threads_moved);
      // Its branch could not be taken back: withdrawn as an unload withdraws it, the site
      // keeping to a retired forwarder where its bytes still cannot go back.
      if (!all_written) write.patch->revert();
    } else {
      write.patch->finish_write(false, write.written, write.threads_moved);
    }
  }
  return all_written;
}

}  // namespace injector
