// A game thread that stands at one of the death routine's first instructions after the first,
// suspended there, while the plugin writes its jump over them: the thread goes on at the same
// instruction of the forwarder's copy and the routine runs whole; nothing runs half a jump.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "game/game_interface.h"
#include "injector/toolchain.h"
#include "standin/standin_game.h"
#include "support/host_game.h"

extern "C" void standin_thread_returned();

// Where the routine returns to: the thread ends.
asm(R"(
  .text
  .globl )" INJECTOR_ASM_NAME(standin_thread_returned) R"(
)" INJECTOR_ASM_NAME(standin_thread_returned) R"(:
  pushl $0
  call *__imp__ExitThread@4
)");

namespace {

using standin::plugin_library;
using standin::standin_game;

volatile LONG spinning = 0;

DWORD WINAPI spin(void*) {
  InterlockedExchange(&spinning, 1);
  for (;;)
    YieldProcessor();
}

class routine_entry_test : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  test_support::host_game host;
  standin_game game{1001};
  const standin_game::image_state before = game.state();
};

TEST_P(routine_entry_test, a_thread_standing_at_a_replaced_instruction_runs_the_routine_whole) {
  {
    plugin_library plugin;
    ASSERT_TRUE(plugin.loaded());
    spinning = 0;
    HANDLE thread = CreateThread(nullptr, 0, spin, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (spinning == 0)
      SwitchToThread();
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    // Put it at the instruction, as if it had entered the routine and been preempted there.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    context.Esp = (context.Esp - 64) & ~15u;
    *reinterpret_cast<DWORD*>(context.Esp) = reinterpret_cast<DWORD>(&standin_thread_returned);
    context.Eip = reinterpret_cast<DWORD>(game.at(game::death_routine) + GetParam());
    context.Ecx = standin::game_object;
    ASSERT_TRUE(SetThreadContext(thread, &context));

    const int own_runs = standin_game::own_death_routine_runs();
    ASSERT_EQ(game.run_setup_call(), standin_game::setup_callee_result());  // arms: the jump goes in
    ASSERT_TRUE(plugin.reached_from(game.at(game::death_routine)));
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    DWORD exit_code = 1;
    GetExitCodeThread(thread, &exit_code);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(standin_game::own_death_routine_runs(), own_runs + 1);
    CloseHandle(thread);
  }
  EXPECT_EQ(game.changes_since(before), "");
}

// The routine's instructions after its first: the nop at 2 and the inc at 3.
INSTANTIATE_TEST_SUITE_P(instructions, routine_entry_test, ::testing::Values(2u, 3u),
                         [](const auto& info) { return "at_offset_" + std::to_string(info.param); });

}  // namespace
