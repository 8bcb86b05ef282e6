#include "injector/hook_batch.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "forwarders/patch_batch.h"
#include "injector/detail/code_lock.h"
#include "injector/detail/module_patches.h"

namespace injector {

namespace {

// The first failure of a batch, in the order the changes were queued.
class first_failure {
 public:
  void note(std::size_t at, attach_result result) {
    if (result == attach_result::patched || at >= at_) return;
    at_ = at;
    result_ = result;
  }
  bool any() const { return at_ != none; }
  attach_result result() const { return result_; }

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t at_ = none;
  attach_result result_ = attach_result::patched;
};

}  // namespace

attach_result hook_batch::apply() {
  const code_lock lock;
  std::vector<std::unique_ptr<change>> changes = std::move(changes_);
  changes_.clear();
  const std::size_t unqueued_at = std::exchange(unqueued_at_, none_unqueued);

  // A change that failed as it was queued, or could not be queued, fails the batch: only those
  // before it are prepared, for one of them may fail first.
  first_failure failure;
  std::size_t considered = std::min(changes.size(), unqueued_at);
  for (std::size_t at = 0; at < considered && !failure.any(); ++at) {
    failure.note(at, changes[at]->queued());
    if (failure.any()) considered = at;
  }
  if (unqueued_at != none_unqueued) failure.note(unqueued_at, attach_result::out_of_memory);
  if (considered == 0) return failure.result();

  // Each site's first change does the site's steps; the rest only change its entries.
  std::vector<std::size_t> sites;
  std::vector<forwarded_patch*> patches;
  std::vector<batch_lifts::site> site_codes;
  std::unique_ptr<batch_lifts> lifts;
  std::size_t kept = 0;  // sites whose entries are kept, and so put back on failure
  std::size_t prepared = 0;
  try {
    sites.reserve(changes.size());
    patches.reserve(changes.size());
    // The first change of each site, in the order queued: the changes by site, then by place.
    std::vector<std::pair<const void*, std::size_t>> by_site;
    by_site.reserve(considered);
    for (std::size_t at = 0; at < considered; ++at)
      by_site.emplace_back(changes[at]->site(), at);
    std::sort(by_site.begin(), by_site.end(), [](const auto& a, const auto& b) {
      return std::less<const void*>{}(a.first, b.first) || (a.first == b.first && a.second < b.second);
    });
    for (std::size_t at = 0; at < by_site.size(); ++at)
      if (at == 0 || by_site[at].first != by_site[at - 1].first) sites.push_back(by_site[at].second);
    std::sort(sites.begin(), sites.end());
    for (const std::size_t site : sites)
      site_codes.push_back({changes[site]->site_code(), changes[site]->site_size()});
    lifts = std::make_unique<batch_lifts>(site_codes);
    for (; kept < sites.size(); ++kept)
      changes[sites[kept]]->keep_site();
    for (std::size_t at = 0; at < considered; ++at)
      changes[at]->stage();
    for (bool prepare_failed = false; prepared < sites.size() && !prepare_failed; ++prepared) {
      change& site = *changes[sites[prepared]];
      const attach_result result = site.prepare_site();
      prepare_failed = result != attach_result::patched;
      failure.note(sites[prepared], result);
      if (forwarded_patch* patch = site.site_patch()) patches.push_back(patch);
    }
    if (!failure.any() && patch_batch::sites_overlap(patches)) failure.note(0, attach_result::overlapping_sites);
  } catch (const std::bad_alloc&) {
    failure.note(0, attach_result::out_of_memory);
  }
  const auto undo = [&](bool opened, bool patches_finished) {
    for (std::size_t at = kept; at-- != 0;)
      changes[sites[at]]->undo_site(opened, patches_finished || at >= prepared);
  };
  if (failure.any()) {
    undo(false, false);
    return failure.result();
  }

  for (const std::size_t site : sites)
    changes[site]->open_site();
  // Sites left without hooks get their bytes back in the writes' hold, where there is one.
  struct put_backs {
    const std::vector<std::unique_ptr<change>>& changes;
    const std::vector<std::size_t>& sites;
  } backs{changes, sites};
  const auto put_back = [](void* context) {
    const auto& b = *static_cast<put_backs*>(context);
    for (const std::size_t site : b.sites)
      b.changes[site]->put_back_site();
  };
  bool written = false;
  try {
    written = patch_batch::write_all(patches, put_back, &backs);
  } catch (const std::bad_alloc&) {
    undo(true, false);
    return attach_result::out_of_memory;
  }
  if (!written) {
    lifts.reset();
    undo(true, true);
    return attach_result::protection_refused;
  }

  // The chains they replaced go once no thread can be running them: one look for them all.
  unsigned most_retired = 0;
  for (const std::size_t site : sites) {
    changes[site]->commit_site();  // under the lifts still: a site left without hooks is written back
    most_retired = std::max(most_retired, changes[site]->site_retired_chains());
  }
  lifts.reset();
  if (most_retired != 0) {
    const bool threads_may_be_inside =
        module_patches::threads_may_be_inside(most_retired >= detail::chains_kept_before_a_closer_look);
    for (const std::size_t site : sites)
      changes[site]->drop_retired(threads_may_be_inside);
  }
  for (const std::unique_ptr<change>& each : changes)
    each->settle();
  return attach_result::patched;
}

}  // namespace injector
