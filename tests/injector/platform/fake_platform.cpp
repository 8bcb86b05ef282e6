#include "injector/platform/fake_platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#if !defined(_WIN32)
#include <thread>
#endif

#include "injector/toolchain.h"
#include "platform/platform.h"

namespace fake_platform {

namespace {

struct allocation {
  void* address;
  std::size_t size;
};

// Real memory behind the pages the double hands out: code is written and run there.
void* allocate_real(std::size_t size) {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
#else
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
#endif
}

void free_real(const allocation& block) {
#if defined(_WIN32)
  VirtualFree(block.address, 0, MEM_RELEASE);
#else
  munmap(block.address, block.size);
#endif
}

struct state {
  std::map<std::uintptr_t, std::uint32_t> pages;
  std::vector<call> calls;
  std::vector<unsigned> protection_failures;  // countdowns to the changes that fail
  std::vector<unsigned> registration_failures;
  std::vector<unsigned> allocation_failures;
  std::vector<void (*)()> exit_handlers;
  std::vector<allocation> allocations;
  std::uint8_t* module_base = reinterpret_cast<std::uint8_t*>(0x400000);
  std::uintptr_t shared_state = 0;
  std::uint32_t clock = 1000;
  // Fixed room, so that a message costs no allocation where a test counts or fails them.
  std::array<std::array<char, 256>, 32> debug_messages{};
  std::size_t debug_message_count = 0;
  std::vector<std::uint32_t> ended_threads;
  std::vector<other_thread> other_threads;
  std::vector<unsigned> holding_failures;
  bool every_holding_fails = false;
  int moves_before_refusal = -1;  // the next holding sets this many instruction pointers, then is refused one
  std::vector<const void*> pinned_modules;
  bool thread_word_refused = false;
  std::vector<unsigned> barrier_failures;
  bool own_block_lost = false;
  void (*on_flush)(const void* address) = nullptr;
  void (*around_held_work)(bool ends) = nullptr;
  void (*on_protection_change)(const void* address, std::uint32_t protection) = nullptr;
  void (*on_refused_protection_change)(const void* address) = nullptr;
};

// Created on first use, so that the library's own static initialisers can already call in.
state& the_state() {
  static state instance;
  return instance;
}

std::atomic<std::uint32_t> next_thread_id{1};
thread_local const std::uint32_t this_thread_id = next_thread_id.fetch_add(1);

void yield_processor() {
#if defined(_WIN32)
  SwitchToThread();
#else
  std::this_thread::yield();
#endif
}

#if defined(_WIN32)
std::uintptr_t real_own_block() {
  std::uintptr_t block;
  asm volatile("movl %%fs:0x18, %0" : "=r"(block));  // the block's pointer to itself
  return block;
}
// One TLS slot of the test process, within the block, taken once.
platform::thread_word real_thread_word() {
  static const platform::thread_word word = [] {
    const DWORD index = TlsAlloc();
    return platform::thread_word{0x64, index < 64 ? 0xE10 + 4 * index : 0, 0x18};
  }();
  return word;
}
#else
std::uintptr_t real_own_block() {
  std::uintptr_t block;
  asm volatile("movl %%gs:0, %0" : "=r"(block));  // the thread pointer points to itself
  return block;
}
thread_local std::uint32_t counting_word = 0;
platform::thread_word real_thread_word() {
  // Static TLS of the executable: at the same offset from every thread's pointer.
  return {0x65, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&counting_word) - real_own_block()), 0};
}
#endif

// Several test threads may call the seam at once; the double calls itself while it holds this.
class state_mutex {
 public:
  void lock() {
    if (owner_.load() == this_thread_id) {
      ++depth_;
      return;
    }
    std::uint32_t expected = 0;
    while (!owner_.compare_exchange_weak(expected, this_thread_id)) {
      expected = 0;
      yield_processor();
    }
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ == 0) owner_.store(0);
  }

 private:
  std::atomic<std::uint32_t> owner_{0};
  unsigned depth_ = 0;
};

struct state_guard {
  explicit state_guard(state_mutex& mutex) : mutex(mutex) { mutex.lock(); }
  ~state_guard() { mutex.unlock(); }
  state_mutex& mutex;
};

state_mutex& state_lock() {
  static state_mutex lock;
  return lock;
}

template <typename Visit>
bool every_page(const void* address, std::uint32_t size, Visit visit) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = begin + size;
  if (end < begin) return false;
  for (std::uintptr_t page = begin & ~std::uintptr_t{page_size - 1}; page < end; page += page_size) {
    if (!visit(page)) return false;
    if (page + page_size < page) break;
  }
  return true;
}

bool consume(std::vector<unsigned>& failures) {
  bool fail = false;
  for (unsigned& countdown : failures) {
    if (--countdown == 0) fail = true;
  }
  std::erase(failures, 0u);
  return fail;
}

bool query(call_kind kind, const void* address, std::uint32_t size, bool (*permits)(std::uint32_t)) {
  const state_guard lock(state_lock());
  auto& pages = the_state().pages;
  const bool answer = size == 0 || every_page(address, size, [&](std::uintptr_t page) {
                        const auto found = pages.find(page);
                        return found != pages.end() && permits(found->second);
                      });
  the_state().calls.push_back({kind, address, size, 0, answer, 0});
  return answer;
}

void record(const call& c) {
  const state_guard lock(state_lock());
  the_state().calls.push_back(c);
}

}  // namespace

void reset() {
  const state_guard lock(state_lock());
  for (const allocation& block : the_state().allocations)
    free_real(block);
  the_state() = state{};
  // The run-time's exit table is not the program's heap: registering takes no counted allocation.
  the_state().exit_handlers.reserve(256);
  // Nor is the log of calls, which the system does not keep: recording one takes none either.
  the_state().calls.reserve(16384);
}

void map(const void* address, std::uint32_t size, std::uint32_t protection) {
  const state_guard lock(state_lock());
  every_page(address, size, [&](std::uintptr_t page) {
    the_state().pages[page] = protection;
    return true;
  });
}

void unmap(const void* address, std::uint32_t size) {
  const state_guard lock(state_lock());
  every_page(address, size, [&](std::uintptr_t page) {
    the_state().pages.erase(page);
    return true;
  });
}

std::uint32_t protection_at(const void* address) {
  const state_guard lock(state_lock());
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{page_size - 1};
  const auto found = the_state().pages.find(page);
  return found == the_state().pages.end() ? 0 : found->second;
}

void fail_protection_change(unsigned nth) {
  const state_guard lock(state_lock());
  the_state().protection_failures.push_back(nth);
}

void forget_protection_failures() {
  const state_guard lock(state_lock());
  the_state().protection_failures.clear();
}

void fail_page_allocation(unsigned nth) {
  const state_guard lock(state_lock());
  the_state().allocation_failures.push_back(nth);
}

void fail_exit_handler_registration(unsigned nth) {
  const state_guard lock(state_lock());
  the_state().registration_failures.push_back(nth);
}

void run_exit_handlers() {
  for (;;) {
    void (*handler)() = nullptr;
    {
      const state_guard lock(state_lock());
      if (the_state().exit_handlers.empty()) return;
      handler = the_state().exit_handlers.back();
      the_state().exit_handlers.pop_back();
    }
    handler();
  }
}

std::size_t exit_handlers() {
  const state_guard lock(state_lock());
  return the_state().exit_handlers.size();
}

void set_module_base(std::uint8_t* base) {
  const state_guard lock(state_lock());
  the_state().module_base = base;
}

void advance_clock(std::uint32_t milliseconds) {
  const state_guard lock(state_lock());
  the_state().clock += milliseconds;
}

std::uint32_t clock() {
  const state_guard lock(state_lock());
  return the_state().clock;
}

void set_other_threads(const std::vector<std::uint32_t>& instruction_pointers) {
  std::vector<other_thread> threads;
  for (const std::uint32_t instruction_pointer : instruction_pointers)
    threads.push_back({instruction_pointer, {}, true});
  set_other_thread_views(threads);
}

void set_other_thread_views(const std::vector<other_thread>& threads) {
  const state_guard lock(state_lock());
  the_state().other_threads = threads;
}

std::vector<std::uint32_t> other_threads() {
  const state_guard lock(state_lock());
  std::vector<std::uint32_t> instruction_pointers;
  for (const other_thread& thread : the_state().other_threads)
    instruction_pointers.push_back(thread.instruction_pointer);
  return instruction_pointers;
}

void on_instruction_cache_flush(void (*run)(const void* address)) {
  const state_guard lock(state_lock());
  the_state().on_flush = run;
}

void on_protection_change(void (*run)(const void* address, std::uint32_t protection)) {
  const state_guard lock(state_lock());
  the_state().on_protection_change = run;
}

void on_refused_protection_change(void (*run)(const void* address)) {
  const state_guard lock(state_lock());
  the_state().on_refused_protection_change = run;
}

void around_held_work(void (*run)(bool ends)) {
  const state_guard lock(state_lock());
  the_state().around_held_work = run;
}

void lose_own_block() {
  const state_guard lock(state_lock());
  the_state().own_block_lost = true;
}

void refuse_thread_word() {
  const state_guard lock(state_lock());
  the_state().thread_word_refused = true;
}

std::uintptr_t block_holding(std::uint32_t& word) {
  return reinterpret_cast<std::uintptr_t>(&word) - real_thread_word().offset;
}

void fail_barrier(unsigned nth) {
  const state_guard lock(state_lock());
  the_state().barrier_failures.push_back(nth);
}

void fail_thread_holding(unsigned nth) {
  const state_guard lock(state_lock());
  the_state().holding_failures.push_back(nth);
}

void fail_every_thread_holding() {
  const state_guard lock(state_lock());
  the_state().every_holding_fails = true;
}

void refuse_a_move_after(unsigned moves) {
  const state_guard lock(state_lock());
  the_state().moves_before_refusal = static_cast<int>(moves);
}

void reset_thread_holding() {
  const state_guard lock(state_lock());
  the_state().every_holding_fails = false;
  the_state().holding_failures.clear();
}

std::vector<const void*> pinned_modules() {
  const state_guard lock(state_lock());
  return the_state().pinned_modules;
}

void end_thread(std::uint32_t thread_id) {
  const state_guard lock(state_lock());
  the_state().ended_threads.push_back(thread_id);
}

std::vector<std::string> debug_messages() {
  const state_guard lock(state_lock());
  const std::size_t kept = std::min(the_state().debug_message_count, the_state().debug_messages.size());
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < kept; ++at)
    messages.emplace_back(the_state().debug_messages[at].data());
  return messages;
}

std::vector<call> calls() {
  const state_guard lock(state_lock());
  return the_state().calls;
}

std::size_t count(call_kind kind) {
  const state_guard lock(state_lock());
  const auto& all = the_state().calls;
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [kind](const call& c) { return c.kind == kind; }));
}

void clear_calls() {
  const state_guard lock(state_lock());
  the_state().calls.clear();
}

}  // namespace fake_platform

namespace platform {

protection_change change_protection(void* address, std::uint32_t size, std::uint32_t protection) {
  using namespace fake_platform;
  call made{};
  void (*observer)(const void*, std::uint32_t) = nullptr;
  void (*refusal_observer)(const void*) = nullptr;
  {
    const state_guard lock(state_lock());
    auto& pages = the_state().pages;
    const bool fails = consume(the_state().protection_failures);
    // Like the real call: every page must be committed, and the first one reports the previous value.
    const bool known =
        size != 0 && every_page(address, size, [&](std::uintptr_t page) { return pages.count(page) != 0; });
    const bool succeeded = !fails && known;
    const std::uint32_t previous = succeeded ? protection_at(address) : 0;
    if (succeeded) map(address, size, protection);
    made = {call_kind::change_protection, address, size, protection, succeeded, previous};
    the_state().calls.push_back(made);
    observer = the_state().on_protection_change;
    refusal_observer = the_state().on_refused_protection_change;
  }
  if (observer != nullptr && made.succeeded) observer(address, protection);
  if (refusal_observer != nullptr && !made.succeeded) refusal_observer(address);
  return {made.succeeded, made.previous};
}

std::uint8_t* main_module_base() {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  the_state().calls.push_back({call_kind::main_module_base, nullptr, 0, 0, true, 0});
  return the_state().module_base;
}

std::uint32_t page_protection(const void* address) {
  return fake_platform::protection_at(address);
}

bool is_committed(const void* address, std::uint32_t size) {
  return fake_platform::query(fake_platform::call_kind::is_committed, address, size,
                              [](std::uint32_t) { return true; });
}

bool is_readable(const void* address, std::uint32_t size) {
  return fake_platform::query(fake_platform::call_kind::is_readable, address, size, &protection_permits_read);
}

bool is_writable(const void* address, std::uint32_t size) {
  return fake_platform::query(fake_platform::call_kind::is_writable, address, size, &protection_permits_write);
}

bool is_private_read_write_allocation(const void* address, std::uint32_t size) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  bool allocated = false;
  for (const allocation& block : the_state().allocations)
    allocated = allocated || block.address == address;
  auto& pages = the_state().pages;
  const bool read_write = every_page(address, size, [&](std::uintptr_t page) {
    const auto found = pages.find(page);
    return found != pages.end() && found->second == page_readwrite;
  });
  return allocated && read_write;
}

void* allocate_pages(std::uint32_t size, std::uint32_t protection) {
  using namespace fake_platform;
  bool fails = false;
  {
    const state_guard lock(state_lock());
    fails = consume(the_state().allocation_failures);
  }
  void* const pages = fails ? nullptr : allocate_real(size);
  const state_guard lock(state_lock());
  if (pages != nullptr) {
    the_state().allocations.push_back({pages, size});
    map(pages, size, protection);
  }
  the_state().calls.push_back({call_kind::allocate_pages, pages, size, protection, pages != nullptr, 0});
  return pages;
}

void flush_instruction_cache(const void* address, std::uint32_t size) {
  fake_platform::record({fake_platform::call_kind::flush_instruction_cache, address, size, 0, true, 0});
  void (*on_flush)(const void*) = nullptr;
  {
    const fake_platform::state_guard lock(fake_platform::state_lock());
    on_flush = fake_platform::the_state().on_flush;
  }
  if (on_flush != nullptr) on_flush(address);
}

void debug_message(const char* text) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  state& current = the_state();
  if (current.debug_message_count < current.debug_messages.size()) {
    std::array<char, 256>& slot = current.debug_messages[current.debug_message_count];
    std::strncpy(slot.data(), text, slot.size() - 1);
  }
  ++current.debug_message_count;
}

const void* allocation_base(const void* address) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (const allocation& block : the_state().allocations) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block.address);
    if (at - begin < block.size) return block.address;
  }
  return nullptr;
}

bool pin_module(const void* address) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  the_state().pinned_modules.push_back(address);
  return true;
}

bool register_exit_handler(void (*handler)()) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  const bool succeeded = !consume(the_state().registration_failures);
  if (succeeded) the_state().exit_handlers.push_back(handler);
  return succeeded;
}

std::uintptr_t shared_state_address() {
  const fake_platform::state_guard lock(fake_platform::state_lock());
  return fake_platform::the_state().shared_state;
}

void publish_shared_state_address(std::uintptr_t address) {
  const fake_platform::state_guard lock(fake_platform::state_lock());
  fake_platform::the_state().shared_state = address;
}

std::uint32_t current_thread_id() {
  return fake_platform::this_thread_id;
}

bool take_thread_word(thread_word& word) {
  const fake_platform::state_guard lock(fake_platform::state_lock());
  const thread_word real = fake_platform::real_thread_word();
  if (fake_platform::the_state().thread_word_refused || real.offset == 0) return false;
  word = real;
  return true;
}

bool exception_chain_word(thread_word& word) {
#if defined(_WIN32)
  word = {0x64, 0, 0x18};  // the test process's own chain: its frames are real
  return true;
#else
  (void)word;
  return false;
#endif
}

std::uintptr_t own_thread_block() {
  {
    const fake_platform::state_guard lock(fake_platform::state_lock());
    if (fake_platform::the_state().own_block_lost) return 0;
  }
  return fake_platform::real_own_block();
}

namespace {

// The stack as it stands, copied word by word past the sanitizer's red zones between frames; one
// thread at a time copies (the reclaim holds the code lock).
__attribute__((no_sanitize_address)) void copy_own_stack(const volatile std::uint8_t* from, std::uint32_t bytes,
                                                         std::uint8_t* into) {
  for (std::uint32_t at = 0; at < bytes; ++at)
    into[at] = from[at];
}
std::array<std::uint8_t, 1 << 20> own_stack_copy;

}  // namespace

// The test thread's real stack, from here to its end, as a copy: where it would not fit, it is
// not known.
INJECTOR_NOINLINE held_thread own_thread_view() {
  held_thread view{0, nullptr, 0, false, own_thread_block(), true};
  const volatile std::uint32_t here = 0;
  const auto from = reinterpret_cast<std::uintptr_t>(&here);
  std::uintptr_t end = 0;
#if defined(_WIN32)
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(reinterpret_cast<const void*>(from), &region, sizeof region) == 0) return view;
  end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
#else
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return view;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return view;
  end = reinterpret_cast<std::uintptr_t>(base) + size;
#endif
  if (end - from > own_stack_copy.size()) return view;
  copy_own_stack(reinterpret_cast<const volatile std::uint8_t*>(from), static_cast<std::uint32_t>(end - from),
                 own_stack_copy.data());
  view.stack = own_stack_copy.data();
  view.stack_bytes = static_cast<std::uint32_t>(end - from);
  view.stack_known = true;
  return view;
}

namespace {

platform::held_thread view_of(const fake_platform::other_thread& thread) {
  const auto* const stack = reinterpret_cast<const std::uint8_t*>(thread.stack.data());
  const auto bytes = static_cast<std::uint32_t>(4 * thread.stack.size());
  const std::uint32_t skipped = std::min(thread.skipped_stack_bytes, bytes);
  platform::held_thread view{thread.instruction_pointer, stack + skipped, bytes - skipped,
                             thread.stack_known,         thread.block,    thread.block_known};
  for (std::size_t index = 0; index < thread.registers.size() && index < std::size(view.registers); ++index)
    view.registers[index] = thread.registers[index];
  return view;
}

// The threads a holding shows, recorded as a call of that kind; false when it is to fail.
bool begin_holding(fake_platform::call_kind kind, std::uint32_t asked_for,
                   std::vector<fake_platform::other_thread>& threads) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  const bool fails = consume(the_state().holding_failures) || the_state().every_holding_fails;
  threads = the_state().other_threads;
  the_state().calls.push_back({kind, nullptr, asked_for, 0, !fails, 0});
  return !fails;
}

}  // namespace

bool with_other_threads_held(void (*work)(void* context), held_thread_inspector inspect, void* context) {
  using namespace fake_platform;
  std::vector<other_thread> threads;
  if (!begin_holding(call_kind::hold_threads, 0, threads)) return false;
  int moves_left = -1;
  {
    const state_guard lock(state_lock());
    moves_left = std::exchange(the_state().moves_before_refusal, -1);
  }
  // As the kernel's holding does: a refused move leaves that thread where it stood, the others
  // are still seen and moved, and the work is not run.
  bool refused = false;
  for (other_thread& thread : threads) {
    held_thread view = view_of(thread);
    inspect(view, context);
    if (view.instruction_pointer == thread.instruction_pointer) continue;
    if (moves_left-- == 0) {
      refused = true;
      continue;
    }
    thread.instruction_pointer = view.instruction_pointer;
  }
  {
    const state_guard lock(state_lock());
    the_state().other_threads = threads;
  }
  if (refused) return false;
  void (*around)(bool ends) = nullptr;
  {
    const state_guard lock(state_lock());
    around = the_state().around_held_work;
  }
  if (around != nullptr) around(false);
  work(context);
  if (around != nullptr) around(true);
  return true;
}

namespace {

// The identifier the double gives the nth other thread where the test gives it none.
std::uint32_t identifier_of(const fake_platform::other_thread& thread, std::size_t nth) {
  return thread.thread_id != 0 ? thread.thread_id : 0x10000 + static_cast<std::uint32_t>(nth);
}

}  // namespace

bool with_threads_held(const std::uint32_t* thread_ids, std::uint32_t count, held_thread_inspector inspect,
                       void* context) {
  using namespace fake_platform;
  std::vector<other_thread> threads;
  if (!begin_holding(call_kind::hold_listed_threads, count, threads)) return false;
  // Threads the double does not show (the test's own, which ran forwarders) are passed by, as
  // ended ones are.
  for (std::size_t nth = 0; nth < threads.size(); ++nth) {
    if (std::find(thread_ids, thread_ids + count, identifier_of(threads[nth], nth)) == thread_ids + count) continue;
    held_thread view = view_of(threads[nth]);
    inspect(view, context);
  }
  return true;
}

bool make_other_threads_stores_visible(void*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  using namespace fake_platform;
  const state_guard lock(state_lock());
  const bool fails = consume(the_state().barrier_failures);
  the_state().calls.push_back({call_kind::barrier, nullptr, 0, 0, !fails, 0});
  return !fails;
}

block_read read_thread_block(std::uintptr_t block, std::uint32_t offset, std::uint32_t& word,
                             std::uint32_t& thread_id) {
  using namespace fake_platform;
  // Only the blocks of the threads it shows can be read: any other, the test's own threads'
  // included, is as gone as that of a thread that has ended.
  const state_guard lock(state_lock());
  const auto& threads = the_state().other_threads;
  for (std::size_t nth = 0; nth < threads.size(); ++nth) {
    if (threads[nth].block != block || threads[nth].block_gone) continue;
    if (threads[nth].block_unreadable) return block_read::unreadable;
    thread_id = identifier_of(threads[nth], nth);
    word = *reinterpret_cast<const volatile std::uint32_t*>(block + offset);
    return block_read::read;
  }
  return block_read::gone;
}

bool thread_is_running(std::uint32_t thread_id) {
  using namespace fake_platform;
  const state_guard lock(state_lock());
  const auto& ended = the_state().ended_threads;
  if (thread_id == 0 || std::find(ended.begin(), ended.end(), thread_id) != ended.end()) return false;
  const auto& shown = the_state().other_threads;
  for (std::size_t nth = 0; nth < shown.size(); ++nth) {
    if (identifier_of(shown[nth], nth) == thread_id) return true;
  }
  return thread_id < next_thread_id.load();
}

void yield_thread() {
  fake_platform::yield_processor();
}

void sleep_one_millisecond() {
  fake_platform::advance_clock(1);
  fake_platform::yield_processor();
}

}  // namespace platform
