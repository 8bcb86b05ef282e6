// What the real DLL tells a debugger, seen as a debugger sees it: the exception with which
// OutputDebugStringA hands its text over, caught here first by a vectored handler.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/standin_game.h"
#include "support/host_game.h"

namespace {

using standin::plugin_library;
using standin::standin_game;

constexpr DWORD debug_print_exception = 0x40010006;  // DBG_PRINTEXCEPTION_C
// Null except while a fixture is alive. The listener is a plain callback without a context
// argument, so this pointer is how it reaches the running test's lines.
std::vector<std::string>* heard = nullptr;

// Runs for exceptions of any kind in the process, on the thread that raised them, so it has to
// ignore what it does not recognise. Parameter 0 is the text's length and parameter 1 its address.
LONG CALLBACK listen(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if (heard != nullptr && record.ExceptionCode == debug_print_exception && record.NumberParameters >= 2) {
    const auto* const text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    std::string line(text, record.ExceptionInformation[0]);
    // The length passed by OutputDebugStringA counts the terminating null: "armed" arrives as 6
    // characters and is kept as 5.
    if (!line.empty() && line.back() == '\0') line.pop_back();
    // Other debug output in the process would upset the line counts the tests assert.
    if (line.rfind("cause_of_death", 0) == 0) heard->push_back(line);
  }
  // Listening must not swallow the exception: the search goes on to the handler OutputDebugStringA
  // relies on to continue.
  return EXCEPTION_CONTINUE_SEARCH;
}

class debug_output_test : public ::testing::TestWithParam<std::int32_t> {
 protected:
  // The handler is registered while heard is still null; the pointer is set in the body, once
  // lines has been constructed.
  debug_output_test() : handler(AddVectoredExceptionHandler(1, listen)) { heard = &lines; }
  // Undone in reverse, before the members go, so the listener cannot write into a destroyed
  // vector.
  ~debug_output_test() override {
    heard = nullptr;
    RemoveVectoredExceptionHandler(handler);
  }

  bool said(std::size_t line, const std::string& part) const {
    return line < lines.size() && lines[line].find(part) != std::string::npos;
  }

  test_support::host_game host;
  standin_game game{GetParam()};
  std::vector<std::string> lines;
  void* handler;
};

class served_debug_output_test : public debug_output_test {};

TEST_P(served_debug_output_test, the_dll_tells_its_release_its_hook_and_its_arming) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(said(0, "release " + std::to_string(GetParam()))) << lines[0];
  EXPECT_TRUE(said(0, "hooked the game's call at 0x748CFB")) << lines[0];
  game.run_setup_call();
  // The second run must add no line: arming is told once, which leaves two lines in all.
  game.run_setup_call();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(said(1, "armed")) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(releases, served_debug_output_test, ::testing::Values(1001, 1002),
                         [](const auto& info) { return "release_" + std::to_string(info.param); });

class unserved_debug_output_test : public debug_output_test {};

TEST_P(unserved_debug_output_test, the_dll_tells_that_it_serves_no_release_here_and_changed_nothing) {
  plugin_library plugin;
  ASSERT_TRUE(plugin.loaded());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(said(0, "serves no release here")) << lines[0];
  EXPECT_TRUE(said(0, "changed nothing")) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(releases, unserved_debug_output_test, ::testing::Values(0, 1011),
                         [](const auto& info) { return "release_" + std::to_string(info.param); });

}  // namespace
