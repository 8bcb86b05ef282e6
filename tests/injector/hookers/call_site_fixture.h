// A fixture around the game's call at 0x748CFB, executable, calling a recording callee.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "game/game_image.h"
#include "game/game_interface.h"
#include "injector/function_hooker.h"
#include "injector/hooker_registry.h"
#include "injector/scoped.h"
#include "injector/toolchain.h"
#include "support/executable_call_site.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"

namespace test_support {

using setup_hooker =
    injector::function_hooker<injector::scoped_call, game::setup_call_site, void*(), game::image_address>;
using setup_manager = setup_hooker::manager_type;
using inner_call = setup_hooker::inner_call;
using hook_function = setup_hooker::hook_function;

// What ran, in order, during the game's calls.
inline std::vector<std::string> trace;
inline int callee_result_object = 0;
inline int other_callee_result_object = 0;

inline void* INJECTOR_CDECL original_callee() {
  trace.push_back("callee");
  return &callee_result_object;
}

inline void* INJECTOR_CDECL other_callee() {
  trace.push_back("other callee");
  return &other_callee_result_object;
}

// A hook function that records its name and calls the inner call.
inline hook_function passing_hook(std::string name) {
  return [name](inner_call inner) -> void* {
    trace.push_back(name);
    return inner();
  };
}

class call_site_test : public platform_test {
 protected:
  call_site_test() {
    trace.clear();
    trace.reserve(64);  // so that recording allocates nothing while allocations are counted
    original_bytes = call_site.bytes();
  }

  void TearDown() override {
    injector::hooker_registry::release<setup_hooker>();
    setup_manager::release_shared_instance();
    platform_test::TearDown();
  }

  std::uint8_t* site() const { return call_site.site(); }
  std::vector<std::uint8_t> site_bytes() const { return call_site.bytes(); }
  void point_site_at(const void* callee) const { call_site.point_at(callee); }
  // The site calls a live forwarder, which calls the trampoline.
  bool site_calls_the_trampoline() const { return leads_to_live_forwarder(site(), 0xE8); }
  void* game_call() const { return call_site(); }

  fake_game_image image;
  executable_call_site call_site{image, reinterpret_cast<const void*>(&original_callee)};
  std::vector<std::uint8_t> original_bytes;
};

}  // namespace test_support
