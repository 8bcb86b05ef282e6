// The Win32 seam against real pages of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "injector/toolchain.h"
#include "platform/platform.h"
#include "support/idle_threads.h"

namespace {

class real_pages : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
  }
  void* pages = nullptr;
};

TEST_F(real_pages, an_execute_read_page_is_lifted_and_put_back) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ);
  ASSERT_NE(pages, nullptr);
  auto* byte = static_cast<std::uint8_t*>(pages) + 0x10;

  const auto lift = platform::change_protection(byte, 5, platform::page_execute_readwrite);
  ASSERT_TRUE(lift.succeeded);
  EXPECT_EQ(lift.previous_protection, platform::page_execute_read);
  EXPECT_TRUE(platform::is_writable(byte, 5));
  *byte = 0xE8;

  const auto restore = platform::change_protection(byte, 5, lift.previous_protection);
  EXPECT_TRUE(restore.succeeded);
  EXPECT_EQ(restore.previous_protection, platform::page_execute_readwrite);
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(byte, &region, sizeof region), 0u);
  EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_TRUE(platform::is_readable(byte, 5));
  EXPECT_FALSE(platform::is_writable(byte, 5));
  EXPECT_EQ(*byte, 0xE8);
}

TEST_F(real_pages, reserved_memory_is_neither_readable_nor_protectable) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  EXPECT_FALSE(platform::is_readable(pages, 4));
  EXPECT_FALSE(platform::is_writable(pages, 4));
  EXPECT_FALSE(platform::change_protection(pages, 4, platform::page_execute_readwrite).succeeded);
}

TEST_F(real_pages, a_range_that_runs_into_reserved_memory_is_not_readable) {
  pages = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  ASSERT_NE(VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  auto* last_bytes = static_cast<std::uint8_t*>(pages) + 0xFFE;
  EXPECT_TRUE(platform::is_readable(last_bytes, 2));
  EXPECT_FALSE(platform::is_readable(last_bytes, 4));
}

TEST_F(real_pages, a_no_access_page_is_committed_but_not_readable) {
  pages = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(pages, nullptr);
  EXPECT_FALSE(platform::is_readable(pages, 1));
}

TEST(main_module, is_the_executable_image) {
  EXPECT_EQ(platform::main_module_base(), reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr)));
}

// A thread that stands in a frame holding a word that points into `code` (as a return address
// into it would), then leaves the frame and spins above it, where that word is no longer live.
struct thread_with_a_frame {
  static inline unsigned char code[64];
  std::atomic<int> stage{0};  // 1: in the frame; 2: let it leave; 3: out of it; 4: let it end

  static INJECTOR_NOINLINE void frame(thread_with_a_frame& self) {
    volatile std::uintptr_t into_code = reinterpret_cast<std::uintptr_t>(&code[20]);
    self.stage = 1;
    while (self.stage.load() != 2)
      YieldProcessor();
    (void)into_code;
  }
  static DWORD WINAPI run(void* context) {
    auto& self = *static_cast<thread_with_a_frame*>(context);
    frame(self);
    self.stage = 3;
    while (self.stage.load() != 4)
      YieldProcessor();
    return 0;
  }
  void wait_for(int wanted) const {
    while (stage.load() != wanted)
      SwitchToThread();
  }
};

struct shown {
  bool in_code = false;
  bool stack_known = false;
};

shown held_view_of_the_other_thread() {
  shown seen;
  EXPECT_TRUE(platform::with_other_threads_held([](void*) {},
                                                [](platform::held_thread& thread, void* context) {
                                                  auto& s = *static_cast<shown*>(context);
                                                  s.in_code = s.in_code || platform::shows_itself_in(
                                                                               thread, thread_with_a_frame::code,
                                                                               sizeof thread_with_a_frame::code);
                                                  s.stack_known = s.stack_known || thread.stack_known;
                                                },
                                                &seen));
  return seen;
}

TEST(other_threads, a_thread_shows_itself_by_a_live_word_of_its_stack_and_not_by_a_dead_one) {
  thread_with_a_frame other;
  HANDLE thread = CreateThread(nullptr, 0, thread_with_a_frame::run, &other, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  other.wait_for(1);
  const shown inside = held_view_of_the_other_thread();
  EXPECT_TRUE(inside.in_code);
  EXPECT_TRUE(inside.stack_known);
  other.stage = 2;
  other.wait_for(3);
  EXPECT_FALSE(held_view_of_the_other_thread().in_code);
  other.stage = 4;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

DWORD WINAPI ends_with_the_still_active_code(void*) {
  return STILL_ACTIVE;  // as a thread that returns GetLastError() may
}

struct threads_seen_by_a_holding {
  int threads = 0;
  bool worked = false;
};

threads_seen_by_a_holding hold_every_other_thread() {
  threads_seen_by_a_holding seen;
  seen.worked = platform::with_other_threads_held(
      [](void* context) { static_cast<threads_seen_by_a_holding*>(context)->worked = true; },
      [](platform::held_thread&, void* context) { ++static_cast<threads_seen_by_a_holding*>(context)->threads; },
      &seen);
  return seen;
}

TEST(other_threads, a_thread_that_ended_with_the_still_active_code_stands_in_no_holdings_way) {
  DWORD identifier = 0;
  HANDLE thread = CreateThread(nullptr, 0, ends_with_the_still_active_code, nullptr, 0, &identifier);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  ASSERT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(hold_every_other_thread().worked);
  EXPECT_FALSE(platform::thread_is_running(identifier));
  CloseHandle(thread);
}

// A listed holding: the threads named, the ended and the unknown passed by.
struct listed_view {
  int seen = 0;
  bool in_code = false;
};

TEST(other_threads, a_listed_holding_sees_the_threads_named_and_passes_by_those_that_are_gone) {
  thread_with_a_frame other;
  DWORD running = 0;
  HANDLE thread = CreateThread(nullptr, 0, thread_with_a_frame::run, &other, 0, &running);
  ASSERT_NE(thread, nullptr);
  other.wait_for(1);
  DWORD ended = 0;
  HANDLE gone = CreateThread(nullptr, 0, ends_with_the_still_active_code, nullptr, 0, &ended);
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(WaitForSingleObject(gone, INFINITE), WAIT_OBJECT_0);
  const std::uint32_t listed[] = {ended, running, GetCurrentThreadId(), 0xFFFFFFF0};
  listed_view view;
  EXPECT_TRUE(platform::with_threads_held(
      listed, 4,
      [](platform::held_thread& held, void* context) {
        auto& v = *static_cast<listed_view*>(context);
        ++v.seen;
        v.in_code =
            v.in_code || platform::shows_itself_in(held, thread_with_a_frame::code, sizeof thread_with_a_frame::code);
      },
      &view));
  EXPECT_TRUE(view.in_code);
  // The ended thread, whose handle is open, is seen standing nowhere or not at all; this thread
  // and the unknown identifier not at all.
  EXPECT_GE(view.seen, 1);
  EXPECT_LE(view.seen, 2);
  other.stage = 2;
  other.wait_for(3);
  other.stage = 4;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(gone);
}

TEST(other_threads, a_holding_holds_every_one_of_more_than_a_thousand_idle_threads) {
  constexpr int idle = 1100;
  // Not waited for: the first of them are idle by now, the last still starting.
  const test_support::idle_threads threads(idle, test_support::idle_threads::start::not_awaited);
  ASSERT_EQ(threads.count(), static_cast<std::size_t>(idle));
  const threads_seen_by_a_holding seen = hold_every_other_thread();
  EXPECT_TRUE(seen.worked);
  EXPECT_GE(seen.threads, idle);
}

// A thread's word, as the forwarders count in it: written by the thread alone, plainly.
std::uint32_t& own_word(const platform::thread_word& word) {
  return *reinterpret_cast<std::uint32_t*>(platform::own_thread_block() + word.offset);
}

platform::thread_word taken_word() {
  static const platform::thread_word word = [] {
    platform::thread_word taken{};
    EXPECT_TRUE(platform::take_thread_word(taken));
    return taken;
  }();
  return word;
}

// What a holding saw of the other threads' words: the values, in the order it held them.
struct words_seen {
  std::uint32_t offset;
  std::uint32_t values[8];
  bool known[8];
  std::uint32_t count;
};

words_seen hold_and_read_words(std::uint32_t offset) {
  words_seen seen{offset, {}, {}, 0};
  EXPECT_TRUE(platform::with_other_threads_held(
      [](void*) {},
      [](platform::held_thread& thread, void* context) {
        auto& s = *static_cast<words_seen*>(context);
        if (s.count == 8) return;
        s.known[s.count] = thread.block_known;
        s.values[s.count++] =
            thread.block == 0 ? 0 : *reinterpret_cast<const volatile std::uint32_t*>(thread.block + s.offset);
      },
      &seen));
  return seen;
}

struct word_writer {
  platform::thread_word word;
  std::uint32_t value;
  std::atomic<int> stage{0};  // 1: written; 2: let it end
  static DWORD WINAPI run(void* context) {
    auto& self = *static_cast<word_writer*>(context);
    own_word(self.word) = self.value;
    self.stage = 1;
    while (self.stage.load() != 2)
      SwitchToThread();
    return 0;
  }
};

TEST(thread_words, each_thread_has_its_own_and_a_holding_reads_another_threads) {
  const platform::thread_word word = taken_word();
  EXPECT_EQ(word.segment_prefix, 0x64);
  EXPECT_EQ(own_word(word), 0u);
  own_word(word) = 5;
  word_writer writer{word, 9};
  HANDLE thread = CreateThread(nullptr, 0, word_writer::run, &writer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (writer.stage.load() != 1)
    SwitchToThread();
  const words_seen seen = hold_and_read_words(word.offset);
  bool found = false;
  for (std::uint32_t at = 0; at < seen.count; ++at)
    found = found || (seen.known[at] && seen.values[at] == 9);
  EXPECT_TRUE(found) << "the other thread's word was not seen";
  EXPECT_EQ(own_word(word), 5u);  // not written by the other thread
  own_word(word) = 0;
  writer.stage = 2;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

TEST(thread_words, none_is_taken_once_the_slots_within_the_block_are_gone) {
  // Takes the process's TLS slots until the next would live outside the thread block.
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
    taken.push_back(index);
    if (index == 63) break;
  }
  ASSERT_FALSE(taken.empty());
  const DWORD first_outside = TlsAlloc();  // the lowest free index, which lies beyond the block
  ASSERT_GE(first_outside, 64u);
  TlsFree(first_outside);
  platform::thread_word word{};
  EXPECT_FALSE(platform::take_thread_word(word));
  // The slot it was offered and refused is free again: the next taker gets it.
  const DWORD next = TlsAlloc();
  EXPECT_EQ(next, first_outside);
  TlsFree(next);
  for (const DWORD index : taken)
    TlsFree(index);
  // With room in the block again, one is taken.
  EXPECT_TRUE(platform::take_thread_word(word));
  EXPECT_LT(word.offset, 0xE10u + 4 * 64);
}

DWORD WINAPI returns_at_once(void*) {
  return 0;
}

TEST(thread_words, a_thread_that_has_not_run_yet_counts_nothing) {
  const platform::thread_word word = taken_word();
  HANDLE thread = CreateThread(nullptr, 0, returns_at_once, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  const words_seen seen = hold_and_read_words(word.offset);
  for (std::uint32_t at = 0; at < seen.count; ++at)
    EXPECT_EQ(seen.values[at], 0u);
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

TEST(thread_words, a_block_that_is_gone_reads_as_gone_and_faults_nothing) {
  void* const page = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
  std::uint32_t word = 0;
  std::uint32_t thread_id = 0;
  // Windows refuses the read; Wine reads the released range as zeros. Neither faults.
  const platform::block_read released =
      platform::read_thread_block(reinterpret_cast<std::uintptr_t>(page), 0xE10, word, thread_id);
  EXPECT_NE(released, platform::block_read::unreadable);
  if (released == platform::block_read::read) {
    EXPECT_EQ(word, 0u);
  }
  // This thread's own block reads its word and names it.
  const platform::thread_word taken = taken_word();
  own_word(taken) = 0x80000002;
  ASSERT_EQ(platform::read_thread_block(platform::own_thread_block(), taken.offset, word, thread_id),
            platform::block_read::read);
  EXPECT_EQ(word, 0x80000002u);
  EXPECT_EQ(thread_id, GetCurrentThreadId());
  own_word(taken) = 0;
}

// A barrier whose giving back of its page was refused leaves the page out of reach; the next
// barrier gives it back before it touches it.
TEST(barrier, a_page_left_out_of_reach_by_a_refused_change_is_given_back_before_it_is_touched) {
  void* const page = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(page, nullptr);
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(page, 1, PAGE_NOACCESS, &previous));
  EXPECT_TRUE(platform::make_other_threads_stores_visible(page));
  EXPECT_EQ(platform::page_protection(page), static_cast<std::uint32_t>(PAGE_READWRITE));
  VirtualFree(page, 0, MEM_RELEASE);
}

// The store-buffering litmus of a forwarder against an unload. The game thread stores 1 to its
// word, then loads the gate plainly, and goes in when it is still open; the unloader closes the
// gate with a full barrier and then reads the thread's word. Without more, a thread can go in
// while the unloader reads 0: its store still sat in its processor's buffer. Holding the thread
// first (suspending it and reading its context), or the process-wide barrier, makes every store
// it made visible.
struct litmus {
  platform::thread_word word;
  std::atomic<long> round{0};
  std::atomic<long> answered{0};
  std::atomic<long> cleared{0};
  volatile long gate = 0;
  std::atomic<bool> went_in{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uintptr_t> block{0};  // the game thread's own, where the unloader reads its word

  static DWORD WINAPI game_thread(void* context) {
    auto& self = *static_cast<litmus*>(context);
    volatile std::uint32_t& counted = own_word(self.word);
    self.block.store(platform::own_thread_block());
    for (long round = 1;; ++round) {
      while (self.round.load() != round)
        if (self.stop.load()) return 0;
      counted = 1;
      const bool open = self.gate == 0;
      self.went_in.store(open);
      self.answered.store(round);
      while (self.cleared.load() != round)
        if (self.stop.load()) return 0;
      counted = 0;
    }
  }
};

// How the unloader reads the word: plainly; after holding the thread; after the barrier; or,
// as a control, through the kernel without a barrier, which takes about as long as the barrier.
enum class unloader_reads { plainly, after_holding, after_the_barrier, through_the_kernel };
constexpr int read_kinds = 4;

struct litmus_result {
  long went_in[read_kinds] = {};
  long missed[read_kinds] = {};
};

// Rounds of each kind interleaved: one in every holding_every with the holding; of the rest, one
// in every barrier_every with the barrier and the next with the control; the others plainly.
litmus_result run_litmus(long rounds, long holding_every, long barrier_every) {
  litmus test;
  test.word = taken_word();
  HANDLE thread = CreateThread(nullptr, 0, litmus::game_thread, &test, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  litmus_result result;
  // Known from the thread itself once it runs: a holding before that sees it stand nowhere.
  while (test.block.load() == 0)
    SwitchToThread();
  const std::uintptr_t block = test.block.load();
  void* const spare_page = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  EXPECT_NE(spare_page, nullptr);
  for (long round = 1; round <= rounds; ++round) {
    const unloader_reads how = round % holding_every == 0   ? unloader_reads::after_holding
                               : round % barrier_every == 0 ? unloader_reads::after_the_barrier
                               : round % barrier_every == 1 ? unloader_reads::through_the_kernel
                                                            : unloader_reads::plainly;
    test.gate = 0;
    test.round.store(round);
    for (long spin = round % 17; spin > 0; --spin)
      YieldProcessor();
    InterlockedExchange(&test.gate, 1);
    std::uint32_t seen = 0;
    if (how == unloader_reads::after_holding) {
      const words_seen held = hold_and_read_words(test.word.offset);
      for (std::uint32_t at = 0; at < held.count; ++at)
        seen |= held.values[at];
    } else if (how == unloader_reads::after_the_barrier) {
      EXPECT_TRUE(platform::make_other_threads_stores_visible(spare_page));
      seen = *reinterpret_cast<const volatile std::uint32_t*>(block + test.word.offset);
    } else if (how == unloader_reads::through_the_kernel) {
      std::uint32_t thread_id = 0;
      EXPECT_EQ(platform::read_thread_block(block, test.word.offset, seen, thread_id), platform::block_read::read);
    } else {
      seen = *reinterpret_cast<const volatile std::uint32_t*>(block + test.word.offset);
    }
    while (test.answered.load() != round)
      YieldProcessor();
    if (test.went_in.load()) {
      ++result.went_in[static_cast<int>(how)];
      if (seen == 0) ++result.missed[static_cast<int>(how)];
    }
    test.cleared.store(round);
  }
  test.stop = true;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  VirtualFree(spare_page, 0, MEM_RELEASE);
  return result;
}

// How likely rounds of the barrier's number would have missed at least once at the rate the
// plain rounds show: what the litmus can tell of a barrier that did nothing and cost nothing.
double chance_of_a_miss_at_the_plain_rate(const litmus_result& result, unloader_reads how) {
  const long plain_rounds = result.went_in[static_cast<int>(unloader_reads::plainly)];
  if (plain_rounds == 0) return 0;
  const double rate =
      static_cast<double>(result.missed[static_cast<int>(unloader_reads::plainly)]) / static_cast<double>(plain_rounds);
  return 1 - std::pow(1 - rate, static_cast<double>(result.went_in[static_cast<int>(how)]));
}

TEST(thread_words, a_holding_or_the_barrier_sees_the_count_of_every_thread_that_went_in_past_a_closed_gate) {
  const litmus_result result = run_litmus(600000, 300, 4);
  EXPECT_EQ(result.missed[static_cast<int>(unloader_reads::after_holding)], 0);
  EXPECT_EQ(result.missed[static_cast<int>(unloader_reads::after_the_barrier)], 0);
  // Figures, not conditions: a machine may show no reordering at all; and a read as slow as the
  // barrier, without it, may miss nothing either, which the litmus cannot tell from a barrier.
  const auto figure = [&](unloader_reads how, const char* name) {
    std::printf("%s: missed %ld of %ld rounds in which the thread went in\n", name,
                result.missed[static_cast<int>(how)], result.went_in[static_cast<int>(how)]);
  };
  figure(unloader_reads::plainly, "read plainly");
  figure(unloader_reads::after_holding, "after holding the thread");
  figure(unloader_reads::after_the_barrier, "after the barrier");
  figure(unloader_reads::through_the_kernel, "through the kernel, no barrier (as slow)");
  std::printf("at the plain rate, the barrier's rounds would have missed at least once with a chance of %.6f\n",
              chance_of_a_miss_at_the_plain_rate(result, unloader_reads::after_the_barrier));
  RecordProperty("missed_plainly", static_cast<int>(result.missed[static_cast<int>(unloader_reads::plainly)]));
  RecordProperty("missed_through_the_kernel",
                 static_cast<int>(result.missed[static_cast<int>(unloader_reads::through_the_kernel)]));
}

}  // namespace
