// Runs subscribers' callbacks before and after one hooked game call. Nothing is patched until
// the first subscription, and then only on a release for which the event knows the call site.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "events/callback_list.h"
#include "game/game_image.h"
#include "injector/calling_convention.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/scoped_call.h"

namespace injector {

// One row of an event's call-site table: on this release, the call instruction at this address.
template <std::int32_t Version, std::uint32_t Address>
struct call_site {
  static constexpr std::int32_t game_version = Version;
  static constexpr std::uint32_t address = Address;
};

// Signature as a hooker takes it: a plain one for a C call, member_call, stdcall or fastcall
// for the others; callbacks run alike around every convention.
template <class Signature, class... Sites>
class call_site_event {
  using parts = typename call_signature<Signature>::base;
  using result = typename parts::result;

 public:
  using inner_call = std::function<typename parts::function_type>;
  template <class Site>
  using hooker_for = function_hooker<scoped_call, Site::address, Signature, game::image_address>;

  // The event's link in a call site's hook chain: its only state is the event. It takes the
  // chain's own inner call as it comes, so a game call through the event allocates nothing.
  struct hook {
    call_site_event* event;
    template <class Inner, class... Args>
    INJECTOR_INLINE_WHEN_OPTIMISING result operator()(const Inner& inner, Args... args) const {
      return event->around(inner, args...);
    }
  };

  call_site_event() = default;
  call_site_event(const call_site_event&) = delete;
  call_site_event& operator=(const call_site_event&) = delete;

  // Callbacks that run before, or after, every hooked game call.
  void subscribe_before(const callback& subscriber) { subscribe(before_list, subscriber); }
  void subscribe_after(const callback& subscriber) { subscribe(after_list, subscriber); }

  // A plain function already in the list is not added again; anything else always is. The list
  // is one of this event's two.
  void subscribe(callback_list& list, const callback& subscriber) {
    if (holds_function_in(list, subscriber)) return;
    if (!installed) {
      installed = true;
      (install<Sites>(), ...);
    }
    list.push_back(subscriber);
  }

  template <class... Args>
  result dispatch(const inner_call& inner, Args... args) {
    return around(inner, args...);
  }

  // What hooking the call site came to; empty before the first subscription and on a release
  // that the event has no call site for.
  std::optional<attach_result> hook_result() const { return hook_result_; }

  bool installed = false;
  callback_list before_list;
  callback_list after_list;

 private:
  std::optional<attach_result> hook_result_;

  // In place in the hook's level, which every compiler is to make of it: the chain's call
  // is the level's own.
  template <class Inner, class... Args>
  INJECTOR_INLINE_WHEN_OPTIMISING result around(const Inner& inner, Args... args) {
    run(before_list);
    if constexpr (std::is_void_v<result>) {
      inner(args...);
      run(after_list);
    } else {
      result returned = inner(args...);
      run(after_list);
      return returned;
    }
  }

  static bool holds_function_in(const callback_list& list, const callback& subscriber) {
    const auto* const function = subscriber.template target<void (*)()>();
    if (function == nullptr) return false;
    for (const callback& entry : list) {
      const auto* const other = entry.template target<void (*)()>();
      if (other != nullptr && *other == *function) return true;
    }
    return false;
  }

  // Each callback runs as a fresh copy, on the stack; the next entry is looked up only after it
  // returns, so an entry appended meanwhile runs in the same pass. An empty list costs the
  // load of its first entry.
  static INJECTOR_INLINE_WHEN_OPTIMISING void run(const callback_list& list) {
    for (auto entry = list.begin(); entry != list.end(); ++entry)
      entry->run_fresh_copy();
  }

  template <class Site>
  void install() {
    if (Site::game_version != game::game_version()) return;
    hooker_for<Site> local;
    hook_result_ = local.attach(hook{this});
    register_hooker(local);  // the kept copy takes the entry; the local leaves the hook in place
  }
};

}  // namespace injector
