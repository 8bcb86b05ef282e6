// Hooks inside a routine: each callback sees the registers and flags as they stand at the hooked
// instruction, the routine goes on with what the callbacks changed, and the last hook to go gives
// the routine its bytes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game_image.h"
#include "injector/attach_result.h"
#include "injector/function_hooker.h"
#include "injector/hook_batch.h"
#include "injector/hooker_registry.h"
#include "injector/mid_context.h"
#include "injector/toolchain.h"
#include "support/fake_game_image.h"
#include "support/forwarders.h"
#include "support/platform_test.h"

namespace {

using injector::attach_result;
using injector::mid_context;

constexpr std::uint32_t routine_address = 0x5F0100;
constexpr std::uint32_t entry_routine_address = 0x5F0300;  // another routine, for an entry hook
constexpr std::uint32_t data_address = 0x700000;           // where routines keep what they read and write
constexpr std::uint32_t clobbering_routine_address = 0x5F0500;

using routine_pointer = std::uint32_t(INJECTOR_CDECL*)();

void put(std::vector<std::uint8_t>& code, std::initializer_list<std::uint8_t> bytes) {
  code.insert(code.end(), bytes);
}
void put_u32(std::vector<std::uint8_t>& code, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    code.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The general registers by their encoding, and where the context holds each.
struct register_case {
  const char* name;
  std::uint8_t encoding;
  std::uint32_t mid_context::*field;
};

class mid_hooker_test : public test_support::platform_test {
 protected:
  template <class Hooker>
  static void release() {
    injector::hooker_registry::release<Hooker>();
    Hooker::manager_type::release_shared_instance();
  }
  void TearDown() override;

  std::uint8_t* at(std::uint32_t address) const { return image.at(address); }
  std::uint32_t data(std::uint32_t offset) const { return injector::address_value(at(data_address + offset)); }
  void lay_out(std::uint32_t address, const std::vector<std::uint8_t>& code) const {
    std::memcpy(at(address), code.data(), code.size());
  }
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::uint32_t count = 5) const {
    return {at(address), at(address) + count};
  }
  std::uint32_t run(std::uint32_t address) const { return reinterpret_cast<routine_pointer>(at(address))(); }

  // push ebp, ebx, esi, edi; mov reg, 7; [hooked:] mov eax, reg; add eax, 0; pop them; ret.
  // Returns the register's value after the hooked instruction. The hooked instruction is at +9.
  void lay_out_register_routine(std::uint8_t encoding) const {
    std::vector<std::uint8_t> code = {0x55, 0x53, 0x56, 0x57};
    code.push_back(static_cast<std::uint8_t>(0xB8 + encoding));
    put_u32(code, 7);
    put(code, {0x89, static_cast<std::uint8_t>(0xC0 | (encoding << 3)), 0x83, 0xC0, 0x00});
    put(code, {0x5F, 0x5E, 0x5B, 0x5D, 0xC3});
    lay_out(routine_address, code);
  }

  test_support::fake_game_image image;
};

constexpr std::uint32_t register_hook_at = routine_address + 9;
using register_hooker = injector::mid_hooker<register_hook_at, game::image_address>;
using routine_start_hooker = injector::mid_hooker<routine_address, game::image_address>;
using routine_start_second_hooker = injector::mid_hooker<routine_address + 6, game::image_address>;
using entry_hooker = injector::entry_hooker<entry_routine_address, int(int), game::image_address>;

void mid_hooker_test::TearDown() {
  release<register_hooker>();
  release<routine_start_hooker>();
  release<routine_start_second_hooker>();
  release<entry_hooker>();
  release<injector::mid_hooker<routine_address + 2, game::image_address>>();
  platform_test::TearDown();
}

class register_change_test : public mid_hooker_test, public ::testing::WithParamInterface<register_case> {};

TEST_P(register_change_test, the_routine_goes_on_with_the_register_the_callback_set) {
  const register_case& c = GetParam();
  lay_out_register_routine(c.encoding);
  ASSERT_EQ(run(routine_address), 7u);
  register_hooker hooker;
  std::uint32_t seen = 0;
  ASSERT_EQ(hooker.attach([&](mid_context& context) {
    seen = context.*c.field;
    context.*c.field = 42;
  }),
            attach_result::patched);
  EXPECT_EQ(run(routine_address), 42u);
  EXPECT_EQ(seen, 7u);
  hooker.revert();
  EXPECT_EQ(run(routine_address), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    general_registers, register_change_test,
    ::testing::Values(register_case{"eax", 0, &mid_context::eax}, register_case{"ecx", 1, &mid_context::ecx},
                      register_case{"edx", 2, &mid_context::edx}, register_case{"ebx", 3, &mid_context::ebx},
                      register_case{"ebp", 5, &mid_context::ebp}, register_case{"esi", 6, &mid_context::esi},
                      register_case{"edi", 7, &mid_context::edi}),
    [](const auto& info) { return std::string(info.param.name); });

// The flags the routine sets before the hooked instruction, and the one a callback turns over.
struct flag_case {
  const char* name;
  std::uint32_t bit;
  bool set_before;
};

class flag_change_test : public mid_hooker_test, public ::testing::WithParamInterface<flag_case> {};

TEST_P(flag_change_test, the_routine_goes_on_with_the_flag_the_callback_turned_over) {
  const flag_case& c = GetParam();
  constexpr std::uint32_t arithmetic_flags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800;
  const std::uint32_t before = 0x202 | (c.set_before ? arithmetic_flags : 0);
  // push before; popfd; [hooked:] pushfd; pop eax; and eax, bit; cld; ret
  std::vector<std::uint8_t> code = {0x68};
  put_u32(code, before);
  put(code, {0x9D, 0x9C, 0x58, 0x25});
  put_u32(code, c.bit);
  put(code, {0xFC, 0xC3});
  lay_out(routine_address, code);
  ASSERT_EQ(run(routine_address), before & c.bit);
  routine_start_second_hooker hooker;
  std::uint32_t seen = 0;
  ASSERT_EQ(hooker.attach([&](mid_context& context) {
    seen = context.eflags;
    context.eflags ^= c.bit;
  }),
            attach_result::patched);
  EXPECT_EQ(run(routine_address), (before ^ c.bit) & c.bit);
  EXPECT_EQ(seen & c.bit, before & c.bit);
}

INSTANTIATE_TEST_SUITE_P(
    flags, flag_change_test,
    ::testing::Values(flag_case{"carry_set", 0x1, false}, flag_case{"carry_cleared", 0x1, true},
                      flag_case{"parity_set", 0x4, false}, flag_case{"parity_cleared", 0x4, true},
                      flag_case{"adjust_set", 0x10, false}, flag_case{"adjust_cleared", 0x10, true},
                      flag_case{"zero_set", 0x40, false}, flag_case{"zero_cleared", 0x40, true},
                      flag_case{"sign_set", 0x80, false}, flag_case{"sign_cleared", 0x80, true},
                      flag_case{"direction_set", 0x400, false}, flag_case{"direction_cleared", 0x400, true},
                      flag_case{"overflow_set", 0x800, false}, flag_case{"overflow_cleared", 0x800, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(mid_hooker_test, the_callback_sees_the_stack_pointer_as_it_stands_at_the_hooked_instruction) {
  // [hooked:] mov eax, esp; add eax, 0; ret
  lay_out(routine_address, {0x89, 0xE0, 0x83, 0xC0, 0x00, 0xC3});
  routine_start_hooker hooker;
  std::uint32_t seen = 0;
  ASSERT_EQ(hooker.attach([&](mid_context& context) { seen = context.esp; }), attach_result::patched);
  EXPECT_EQ(seen, 0u);
  const std::uint32_t esp_there = run(routine_address);
  EXPECT_EQ(seen, esp_there);
}

TEST_F(mid_hooker_test, callbacks_run_in_attach_order_each_seeing_the_changes_before_it) {
  lay_out_register_routine(0);
  register_hooker first;
  register_hooker second;
  std::vector<std::string> order;
  ASSERT_EQ(first.attach([&](mid_context& context) {
    order.push_back("first");
    context.eax += 1;
  }),
            attach_result::patched);
  ASSERT_EQ(second.attach([&](mid_context& context) {
    order.push_back("second");
    context.eax *= 10;
  }),
            attach_result::patched);
  EXPECT_EQ(run(routine_address), 80u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  first.revert();
  EXPECT_EQ(run(routine_address), 70u);
  const std::vector<std::uint8_t> hooked = bytes(register_hook_at);
  second.revert();
  EXPECT_NE(bytes(register_hook_at), hooked);
  EXPECT_EQ(bytes(register_hook_at), (std::vector<std::uint8_t>{0x89, 0xC0, 0x83, 0xC0, 0x00}));
  EXPECT_EQ(run(routine_address), 7u);
}

TEST_F(mid_hooker_test, the_routine_keeps_its_fpu_and_sse_state_whatever_the_callback_does_with_them) {
  // What the routine loads and what it finds after the hooked instruction.
  const double one_and_pi[2] = {1.0, 3.141592653589793};
  const std::uint16_t routine_control_word = 0x027F;    // 53-bit precision, as games often set it
  const std::uint32_t routine_mxcsr = 0x1F80 | 0x6000;  // rounding toward zero
  const std::uint32_t xmm_in[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  const std::uint16_t default_control_word = 0x037F;
  const std::uint32_t default_mxcsr = 0x1F80;
  std::memcpy(at(data_address + 0x00), &routine_control_word, 2);
  std::memcpy(at(data_address + 0x04), &routine_mxcsr, 4);
  std::memcpy(at(data_address + 0x10), xmm_in, 16);
  std::memcpy(at(data_address + 0x60), &default_control_word, 2);
  std::memcpy(at(data_address + 0x64), &default_mxcsr, 4);
  const std::uint16_t callback_control_word = 0x0C7F;
  const std::uint32_t callback_mxcsr = 0x1F80 | 0x8040;  // flush to zero, denormals are zero
  std::memcpy(at(data_address + 0x70), &callback_control_word, 2);
  std::memcpy(at(data_address + 0x74), &callback_mxcsr, 4);

  std::vector<std::uint8_t> code;
  const auto absolute = [&](std::initializer_list<std::uint8_t> opcode, std::uint32_t offset) {
    put(code, opcode);
    put_u32(code, data(offset));
  };
  absolute({0xD9, 0x2D}, 0x00);         // fldcw
  absolute({0x0F, 0xAE, 0x15}, 0x04);   // ldmxcsr
  absolute({0x0F, 0x10, 0x05}, 0x10);   // movups xmm0
  put(code, {0xD9, 0xE8, 0xD9, 0xEB});  // fld1; fldpi
  const auto hooked_offset = static_cast<std::uint32_t>(code.size());
  absolute({0xDD, 0x1D}, 0x20);        // [hooked:] fstp qword: pi
  absolute({0xDD, 0x1D}, 0x28);        // fstp qword: 1
  absolute({0xD9, 0x3D}, 0x30);        // fnstcw
  absolute({0x0F, 0xAE, 0x1D}, 0x34);  // stmxcsr
  absolute({0x0F, 0x11, 0x05}, 0x40);  // movups xmm0 out
  absolute({0xD9, 0x2D}, 0x60);        // the defaults back, for the test's own code
  absolute({0x0F, 0xAE, 0x15}, 0x64);
  code.push_back(0xC3);
  ASSERT_EQ(hooked_offset, 0x18u);
  lay_out(routine_address, code);

  // What the callback does: empties the FPU, fills it, sets other control words, zeroes xmm0.
  std::vector<std::uint8_t> clobbering = {0xDB, 0xE3};
  for (int value = 0; value < 8; ++value)
    put(clobbering, {0xD9, 0xEE});  // fldz
  put(clobbering, {0xDB, 0xE3});
  put(clobbering, {0x0F, 0x57, 0xC0});  // xorps xmm0, xmm0
  code.clear();
  absolute({0xD9, 0x2D}, 0x70);
  absolute({0x0F, 0xAE, 0x15}, 0x74);
  clobbering.insert(clobbering.end(), code.begin(), code.end());
  clobbering.push_back(0xC3);
  lay_out(clobbering_routine_address, clobbering);

  using hooker_at_the_stores = injector::mid_hooker<routine_address + 0x18, game::image_address>;
  {
    hooker_at_the_stores hooker;
    const auto clobber = reinterpret_cast<void(INJECTOR_CDECL*)()>(at(clobbering_routine_address));
    ASSERT_EQ(hooker.attach([clobber](mid_context&) { clobber(); }), attach_result::patched);
    run(routine_address);
  }
  release<hooker_at_the_stores>();
  double stored[2];
  std::memcpy(stored, at(data_address + 0x20), sizeof stored);
  EXPECT_EQ(stored[0], one_and_pi[1]);
  EXPECT_EQ(stored[1], one_and_pi[0]);
  std::uint16_t control_word = 0;
  std::uint32_t mxcsr = 0;
  std::memcpy(&control_word, at(data_address + 0x30), 2);
  std::memcpy(&mxcsr, at(data_address + 0x34), 4);
  EXPECT_EQ(control_word, routine_control_word);
  EXPECT_EQ(mxcsr, routine_mxcsr);
  EXPECT_EQ(std::memcmp(at(data_address + 0x40), xmm_in, 16), 0);
}

// Instructions a mid-routine hook's jump may replace, each in a routine whose result shows that
// the copy of them ran as they would have: with the hook, the routine gives what it gave without
// it, and the callback ran once. rel32_at: where a relative branch's displacement stands in the
// code, to be aimed at branch_target (a game address); 0: none. cells: where the code holds the
// address of a game data word, and which.
struct displaced_case {
  const char* name;
  std::vector<std::uint8_t> code;
  bool hooked_after_two_bytes;  // else at the routine's first byte
  std::uint32_t rel32_at = 0;
  std::uint32_t branch_target = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells = {};
};

class displaced_instructions_test : public mid_hooker_test, public ::testing::WithParamInterface<displaced_case> {};

constexpr std::uint32_t seven_routine_address = 0x5F0600;  // mov eax, 7; ret
constexpr std::uint32_t tail_address = 0x5F0610;           // mov eax, 5; ret
constexpr std::uint32_t float_cell = data_address + 0x80;
constexpr std::uint32_t seven_and_a_half_cell = data_address + 0x90;
using after_two_bytes_hooker = injector::mid_hooker<routine_address + 2, game::image_address>;

TEST_P(displaced_instructions_test, run_from_the_copy_as_they_ran_in_place) {
  const displaced_case& c = GetParam();
  lay_out(seven_routine_address, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  lay_out(tail_address, {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  const float seven_and_a_half = 7.5f;
  std::memcpy(at(seven_and_a_half_cell), &seven_and_a_half, 4);
  std::vector<std::uint8_t> code = c.code;
  if (c.rel32_at != 0) {
    const std::uint32_t displacement =
        injector::address_value(at(c.branch_target)) - (injector::address_value(at(routine_address)) + c.rel32_at + 4);
    std::memcpy(code.data() + c.rel32_at, &displacement, 4);
  }
  for (const auto& [position, cell] : c.cells) {
    const std::uint32_t address = injector::address_value(at(cell));
    std::memcpy(code.data() + position, &address, 4);
  }
  lay_out(routine_address, code);
  const std::uint32_t unhooked = run(routine_address);
  int runs = 0;
  const auto count = [&runs](mid_context&) { ++runs; };
  routine_start_hooker at_the_start;
  after_two_bytes_hooker after_two_bytes;
  const attach_result attached = c.hooked_after_two_bytes ? after_two_bytes.attach(count) : at_the_start.attach(count);
  ASSERT_EQ(attached, attach_result::patched);
  EXPECT_EQ(run(routine_address), unhooked);
  EXPECT_EQ(runs, 1);
  at_the_start.revert();
  after_two_bytes.revert();
  release<after_two_bytes_hooker>();
  EXPECT_EQ(bytes(routine_address, static_cast<std::uint32_t>(code.size())), code);
}

INSTANTIATE_TEST_SUITE_P(
    instructions, displaced_instructions_test,
    ::testing::Values(
        // push 42; [hooked:] mov eax, [esp]; add esp, 4; ret
        displaced_case{"a_read_of_the_stack", {0x6A, 0x2A, 0x8B, 0x04, 0x24, 0x83, 0xC4, 0x04, 0xC3}, true},
        // [hooked:] call seven; add eax, 1; ret
        displaced_case{"a_relative_call", {0xE8, 0, 0, 0, 0, 0x83, 0xC0, 0x01, 0xC3}, false, 1, seven_routine_address},
        // [hooked:] call the next instruction; pop eax; ret: the routine's own address, as code
        // that finds where it runs does
        displaced_case{"a_call_whose_return_address_is_read", {0xE8, 0, 0, 0, 0, 0x58, 0xC3}, false},
        // xor eax, eax; [hooked:] test eax, eax; je +5; mov eax, 1; add eax, 2; ret: the branch
        // goes on the flags the routine set before the hook
        displaced_case{"a_conditional_branch_out_of_the_replaced_bytes",
                       {0x31, 0xC0, 0x85, 0xC0, 0x74, 0x05, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x02, 0xC3},
                       true},
        // [hooked:] jmp tail
        displaced_case{"a_jump_to_the_rest_of_the_routine_elsewhere", {0xE9, 0, 0, 0, 0}, false, 1, tail_address},
        // [hooked:] jmp short +6; int3 and nop padding; mov eax, 5; ret
        displaced_case{"a_short_jump_over_padding",
                       {0xEB, 0x06, 0xCC, 0xCC, 0x90, 0xCC, 0xCC, 0xCC, 0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3},
                       false},
        // [hooked:] push ebx; mov ebx, 9; mov eax, ebx; pop ebx; ret
        displaced_case{"a_push_and_a_move", {0x53, 0xBB, 0x09, 0x00, 0x00, 0x00, 0x89, 0xD8, 0x5B, 0xC3}, false},
        // [hooked:] fld1; fldz; faddp; fstp dword [cell]; mov eax, [cell]; ret
        displaced_case{"x87_arithmetic",
                       {0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xC1, 0xD9, 0x1D, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0xC3},
                       false,
                       0,
                       0,
                       {{8, float_cell}, {13, float_cell}}},
        // [hooked:] movss xmm0, [7.5]; movss [cell], xmm0; mov eax, [cell]; ret
        displaced_case{"an_sse_move",
                       {0xF3, 0x0F, 0x10, 0x05, 0, 0, 0, 0, 0xF3, 0x0F, 0x11, 0x05, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0xC3},
                       false,
                       0,
                       0,
                       {{4, seven_and_a_half_cell}, {12, float_cell}, {17, float_cell}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sites whose replaced instructions cannot run elsewhere, and what attaching answers for each.
struct refused_case {
  const char* name;
  std::vector<std::uint8_t> code;
  attach_result expected;
};

class refused_site_test : public mid_hooker_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_site_test, is_left_as_it_is) {
  const refused_case& c = GetParam();
  lay_out(routine_address, c.code);
  const std::vector<std::uint8_t> before = bytes(routine_address, static_cast<std::uint32_t>(c.code.size()));
  routine_start_hooker hooker;
  EXPECT_EQ(hooker.attach([](mid_context&) {}), c.expected);
  EXPECT_FALSE(hooker.is_attached());
  EXPECT_EQ(bytes(routine_address, static_cast<std::uint32_t>(c.code.size())), before);
}

INSTANTIATE_TEST_SUITE_P(sites, refused_site_test,
                         ::testing::Values(refused_case{"a_branch_into_the_replaced_bytes",
                                                        {0xEB, 0x01, 0x90, 0x90, 0x90, 0xC3},
                                                        attach_result::instructions_not_movable},
                                           refused_case{"an_unknown_instruction",
                                                        {0x0F, 0x0B, 0x90, 0x90, 0x90, 0xC3},
                                                        attach_result::instructions_not_movable},
                                           refused_case{"a_call_that_returns_into_the_replaced_bytes",
                                                        {0x51, 0xFF, 0xD2, 0x59, 0x01, 0xC0, 0xC3},
                                                        attach_result::instructions_not_movable},
                                           // jmp short +14; [another routine:] mov eax, 7; ret
                                           refused_case{"a_jump_followed_by_the_start_of_another_routine",
                                                        {0xEB, 0x0E, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3},
                                                        attach_result::instructions_not_movable},
                                           // jmp [eax]; [another routine:] mov eax, 7; ret
                                           refused_case{"an_indirect_jump_followed_by_the_start_of_another_routine",
                                                        {0xFF, 0x20, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3},
                                                        attach_result::instructions_not_movable}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(mid_hooker_test, an_empty_callback_is_refused) {
  lay_out_register_routine(0);
  register_hooker hooker;
  EXPECT_EQ(hooker.attach(injector::mid_callback_function{}), attach_result::empty_hook);
  EXPECT_EQ(bytes(register_hook_at), (std::vector<std::uint8_t>{0x89, 0xC0, 0x83, 0xC0, 0x00}));
}

TEST_F(mid_hooker_test, a_batch_attaches_a_mid_routine_hook_and_an_entry_hook_together) {
  lay_out_register_routine(0);
  // mov eax, [esp+4]; add eax, eax; ret
  lay_out(entry_routine_address, {0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC3});
  register_hooker mid;
  entry_hooker entry;
  injector::hook_batch batch;
  batch.attach(mid, [](mid_context& context) { context.eax = 5; });
  batch.attach(entry, [](entry_hooker::inner_call inner, int value) { return inner(value) + 1; });
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_TRUE(mid.is_attached());
  EXPECT_EQ(run(routine_address), 5u);
  EXPECT_EQ(reinterpret_cast<int(INJECTOR_CDECL*)(int)>(at(entry_routine_address))(4), 9);
  batch.detach(mid);
  batch.detach(entry);
  ASSERT_EQ(batch.apply(), attach_result::patched);
  EXPECT_EQ(run(routine_address), 7u);
  EXPECT_EQ(bytes(register_hook_at), (std::vector<std::uint8_t>{0x89, 0xC0, 0x83, 0xC0, 0x00}));
}

TEST_F(mid_hooker_test, the_forwarder_once_retired_still_runs_the_replaced_instructions) {
  lay_out_register_routine(0);
  register_hooker hooker;
  ASSERT_EQ(hooker.attach([](mid_context& context) { context.eax = 99; }), attach_result::patched);
  const injector::forwarder_record* const forwarder = test_support::forwarder_of(at(register_hook_at));
  ASSERT_NE(forwarder, nullptr);
  // Another module's jump laid over ours stays; our forwarder, retired, goes around the module.
  std::vector<std::uint8_t> over = bytes(register_hook_at);
  hooker.revert();
  ASSERT_EQ(forwarder->state, static_cast<std::uint32_t>(injector::forwarder_state::retired));
  std::memcpy(at(register_hook_at), over.data(), over.size());
  EXPECT_EQ(run(routine_address), 7u);
}

// An instruction that the jump of a hook already in place has written over is no instruction
// any more: a jump there would cut that one in two.
TEST_F(mid_hooker_test, an_instruction_under_the_jump_of_another_hook_is_refused) {
  // [start:] xor eax, eax; [+2:] mov ecx, 7; mov eax, ecx; ret
  lay_out(routine_address, {0x31, 0xC0, 0xB9, 0x07, 0x00, 0x00, 0x00, 0x89, 0xC8, 0xC3});
  routine_start_hooker first;
  after_two_bytes_hooker second;
  int first_runs = 0;
  ASSERT_EQ(first.attach([&first_runs](mid_context&) { ++first_runs; }), attach_result::patched);
  const std::vector<std::uint8_t> jumped = bytes(routine_address, 10);
  EXPECT_EQ(second.attach([](mid_context& context) { context.ecx = 9; }), attach_result::instructions_not_movable);
  EXPECT_FALSE(second.is_attached());
  using entry_under_the_jump = injector::entry_hooker<routine_address + 2, int(), game::image_address>;
  {
    entry_under_the_jump entry;
    EXPECT_EQ(entry.attach([](entry_under_the_jump::inner_call inner) { return inner(); }),
              attach_result::entry_not_movable);
  }
  release<entry_under_the_jump>();
  EXPECT_EQ(bytes(routine_address, 10), jumped);
  EXPECT_EQ(run(routine_address), 7u);
  EXPECT_EQ(first_runs, 1);
  first.revert();
  release<after_two_bytes_hooker>();
  EXPECT_EQ(bytes(routine_address, 10),
            (std::vector<std::uint8_t>{0x31, 0xC0, 0xB9, 0x07, 0x00, 0x00, 0x00, 0x89, 0xC8, 0xC3}));
}

// Compiled code keeps ESP on a word boundary, but code written by hand need not: the callback
// still gets its context on one, and the routine its ESP back to the byte.
TEST_F(mid_hooker_test, the_context_is_aligned_where_the_stack_pointer_is_not) {
  // dec esp; [hooked:] mov eax, esp; add eax, 0; inc esp; ret
  lay_out(routine_address, {0x4C, 0x89, 0xE0, 0x83, 0xC0, 0x00, 0x44, 0xC3});
  using after_the_decrement_hooker = injector::mid_hooker<routine_address + 1, game::image_address>;
  std::uintptr_t context_address = 1;
  std::uint32_t seen = 0;
  std::uint32_t esp_there = 0;
  {
    after_the_decrement_hooker hooker;
    ASSERT_EQ(hooker.attach([&](mid_context& context) {
      context_address = reinterpret_cast<std::uintptr_t>(&context);
      seen = context.esp;
    }),
              attach_result::patched);
    esp_there = run(routine_address);
  }
  release<after_the_decrement_hooker>();
  EXPECT_EQ(esp_there % 4, 3u);
  EXPECT_EQ(context_address % alignof(mid_context), 0u);
  EXPECT_EQ(seen, esp_there);
}

// An entry hook whose jump covers a mid-routine hook's inside the routine's first 5 bytes runs
// through it, and the routine runs right however the two come off. Taken off covering hook
// first, they leave the routine its bytes; in the order they came, the mid hook finds its jump
// cut by the entry's and leaves it, and the entry's backup puts that jump back, leading into the
// retired forwarder (what the README tells authors to avoid).
TEST_F(mid_hooker_test, an_entry_hook_over_a_mid_routine_hook_inside_its_bytes_comes_off_in_either_order_soundly) {
  // [entry:] xor ecx, ecx; [+2:] mov eax, ecx; add eax, 7; ret
  const std::vector<std::uint8_t> code{0x31, 0xC9, 0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3};
  using entry_over_the_mid_hooker = injector::entry_hooker<routine_address, int(), game::image_address>;
  for (const bool covering_first : {true, false}) {
    lay_out(routine_address, code);
    {
      after_two_bytes_hooker mid;
      entry_over_the_mid_hooker entry;
      ASSERT_EQ(mid.attach([](mid_context& context) { context.ecx = 9; }), attach_result::patched);
      ASSERT_EQ(entry.attach([](entry_over_the_mid_hooker::inner_call inner) { return inner() + 1; }),
                attach_result::patched);
      EXPECT_EQ(run(routine_address), 17u);
      if (covering_first) {
        entry.revert();
        EXPECT_EQ(run(routine_address), 16u);
        mid.revert();
      } else {
        mid.revert();
        EXPECT_EQ(run(routine_address), 8u);
        entry.revert();
      }
    }
    release<after_two_bytes_hooker>();
    release<entry_over_the_mid_hooker>();
    EXPECT_EQ(run(routine_address), 7u) << (covering_first ? "covering hook first" : "in attach order");
    if (covering_first) {
      EXPECT_EQ(bytes(routine_address, static_cast<std::uint32_t>(code.size())), code);
    }
  }
}

// The same place named through another translation: a hooker type of its own at one address.
struct image_address_too {
  static std::uint8_t* locate(std::uint32_t address) { return game::image_address::locate(address); }
};
using register_hooker_too = injector::mid_hooker<register_hook_at, image_address_too>;

// Two hooker types at one address each lay their own jump, the later over the earlier: the
// later's callbacks run first, and either may go first with the routine's bytes back at the end.
TEST_F(mid_hooker_test, two_hooker_types_at_one_address_run_the_later_first_and_go_in_either_order) {
  lay_out_register_routine(0);
  const std::vector<std::uint8_t> original = bytes(register_hook_at);
  for (const bool earlier_goes_first : {true, false}) {
    {
      register_hooker earlier;
      register_hooker_too later;
      std::vector<std::string> order;
      ASSERT_EQ(earlier.attach([&](mid_context& context) {
        order.push_back("earlier");
        context.eax += 1;
      }),
                attach_result::patched);
      ASSERT_EQ(later.attach([&](mid_context& context) {
        order.push_back("later");
        context.eax *= 10;
      }),
                attach_result::patched);
      EXPECT_EQ(run(routine_address), 71u);
      EXPECT_EQ(order, (std::vector<std::string>{"later", "earlier"}));
      if (earlier_goes_first) {
        earlier.revert();
        EXPECT_EQ(run(routine_address), 70u);
        later.revert();
      } else {
        later.revert();
        EXPECT_EQ(run(routine_address), 8u);
        earlier.revert();
      }
    }
    release<register_hooker>();
    release<register_hooker_too>();
    EXPECT_EQ(bytes(register_hook_at), original) << (earlier_goes_first ? "earlier first" : "later first");
    EXPECT_EQ(run(routine_address), 7u);
  }
}

}  // namespace
