// The Win32 implementation of the platform seam: the only file that includes windows.h.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <iterator>

#include "injector/toolchain.h"
#include "platform/platform.h"

namespace platform {

protection_change change_protection(void* address, std::uint32_t size, std::uint32_t protection) {
  DWORD previous = 0;
  const BOOL ok = VirtualProtect(address, size, protection, &previous);
  return {ok != FALSE, static_cast<std::uint32_t>(previous)};
}

std::uint32_t page_protection(const void* address) {
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(address, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return 0;
  return region.Protect;
}

std::uint8_t* main_module_base() {
  return reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr));
}

namespace {

template <typename Permits>
bool every_region_permits(const void* address, std::uint32_t size, Permits permits) {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = at + size;
  if (end < at) return false;  // the range wraps around the address space
  if (size == 0) return true;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT || !permits(region.Protect)) return false;
    const auto region_end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (region_end <= at) return false;
    at = region_end;
  }
  return true;
}

// Upper-case hex digits of value, NUL-terminated, at text; returns the end.
char* put_hex(char* text, std::uint32_t value) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0)
    *text++ = digits[--count];
  *text = '\0';
  return text;
}

// Named per process, so that a child process, which inherits the environment, never takes the
// parent's address for its own.
struct shared_state_name {
  char text[40] = "INJECTOR_SHARED_STATE_";
  shared_state_name() { put_hex(text + sizeof "INJECTOR_SHARED_STATE_" - 1, GetCurrentProcessId()); }
};

}  // namespace

bool is_private_read_write_allocation(const void* address, std::uint32_t size) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) == 0) return false;
  return region.AllocationBase == address && region.BaseAddress == address && region.Type == MEM_PRIVATE &&
         region.State == MEM_COMMIT && region.Protect == PAGE_READWRITE && region.RegionSize >= size;
}

bool is_committed(const void* address, std::uint32_t size) {
  return every_region_permits(address, size, [](DWORD) { return true; });
}

bool is_readable(const void* address, std::uint32_t size) {
  return every_region_permits(address, size, [](DWORD p) { return protection_permits_read(p); });
}

bool is_writable(const void* address, std::uint32_t size) {
  return every_region_permits(address, size, [](DWORD p) { return protection_permits_write(p); });
}

const void* allocation_base(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) == 0 || region.State == MEM_FREE) return nullptr;
  return region.AllocationBase;
}

void* allocate_pages(std::uint32_t size, std::uint32_t protection) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, protection);
}

void flush_instruction_cache(const void* address, std::uint32_t size) {
  FlushInstructionCache(GetCurrentProcess(), address, size);
}

void debug_message(const char* text) {
  OutputDebugStringA(text);
}

bool pin_module(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            static_cast<LPCSTR>(address), &module) != FALSE;
}

bool register_exit_handler(void (*handler)()) {
  return std::atexit(handler) == 0;
}

std::uintptr_t shared_state_address() {
  const shared_state_name name;
  char value[16] = {};
  const DWORD length = GetEnvironmentVariableA(name.text, value, sizeof value);
  if (length == 0 || length >= sizeof value) return 0;
  return static_cast<std::uintptr_t>(std::strtoul(value, nullptr, 16));
}

void publish_shared_state_address(std::uintptr_t address) {
  const shared_state_name name;
  char value[16];
  put_hex(value, static_cast<std::uint32_t>(address));
  SetEnvironmentVariableA(name.text, value);
}

std::uint32_t current_thread_id() {
  return GetCurrentThreadId();
}

namespace {

// Where a thread's block keeps its first 64 TLS values; a higher index lives in an array that
// the system allocates per thread on first use, which a plain instruction cannot reach.
constexpr std::uint32_t tls_slots_offset = 0xE10;
constexpr DWORD tls_slots_in_block = 64;
constexpr std::uint8_t fs_prefix = 0x64;
// A 32-bit thread block's own address, and the identifier of its thread (its client id's second half).
constexpr std::uint32_t block_self_offset = 0x18;
constexpr std::uint32_t block_thread_id_offset = 0x24;

}  // namespace

bool take_thread_word(thread_word& word) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  if (index >= tls_slots_in_block) {
    TlsFree(index);  // nothing has touched it yet
    return false;
  }
  word = {fs_prefix, tls_slots_offset + 4 * index, block_self_offset};
  return true;
}

bool exception_chain_word(thread_word& word) {
  word = {fs_prefix, 0, block_self_offset};  // the block's first word: the innermost frame
  return true;
}

namespace {

// The thread's block, asked of ntdll, found by name so that the DLL imports only KERNEL32.
struct basic_thread_information {
  LONG exit_status;
  void* block;
  void* client_id[2];
  ULONG_PTR affinity;
  LONG priority;
  LONG base_priority;
};
using query_thread_routine = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constexpr int thread_basic_information = 0;

void* ntdll_routine(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name));
}

// The ntdll routines a hold uses, looked up while the library loads. Looking them up takes the
// loader lock; the first hold may come in a game call that holds the code lock while another
// thread unloads a library, holding the loader lock and waiting for the code lock. Nor is it a
// function-local static: a thread held or ended inside its guarded initialisation would keep
// every later caller waiting.
struct ntdll_routines {
  void* query_thread = ntdll_routine("NtQueryInformationThread");
  void* next_thread = ntdll_routine("NtGetNextThread");
};
INJECTOR_INIT_EARLY const ntdll_routines ntdll;

query_thread_routine thread_query() {
  return reinterpret_cast<query_thread_routine>(ntdll.query_thread);
}

// The thread's basic information, asked of ntdll; false where it cannot be had.
bool basic_information_of(HANDLE thread, basic_thread_information& information) {
  const query_thread_routine query = thread_query();
  return query != nullptr && query(thread, thread_basic_information, &information, sizeof information, nullptr) >= 0;
}

// Whether the thread has ended: its handle is signalled. Its exit code cannot tell, since a
// thread may end with STILL_ACTIVE's value.
bool has_ended(HANDLE thread) {
  return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// A held thread's block: unknown where it cannot be asked for; none for a thread that ended
// (its stale block stays mapped) or that has not run yet.
void find_block(HANDLE thread, held_thread& view) {
  view.block = 0;
  view.block_known = false;
  if (has_ended(thread)) {
    view.block_known = true;
    return;
  }
  basic_thread_information information = {};
  if (!basic_information_of(thread, information)) return;
  view.block = reinterpret_cast<std::uintptr_t>(information.block);
  view.block_known = true;
}

// The held thread's view: its instruction pointer, and its stack from the stack pointer up to
// the end of the committed read-write region that holds it, which is the stack's end. Code that
// pushes 16-bit values leaves the pointer at any even address: it is taken as it stands.
held_thread view_of(const CONTEXT& context) {
  held_thread view{static_cast<std::uint32_t>(context.Eip), nullptr, 0, false, 0, false};
  const DWORD registers[] = {context.Eax, context.Ecx, context.Edx, context.Ebx, context.Ebp, context.Esi, context.Edi};
  for (std::size_t index = 0; index < std::size(registers); ++index)
    view.registers[index] = static_cast<std::uint32_t>(registers[index]);
  const std::uintptr_t stack_pointer = context.Esp & ~std::uintptr_t{1};
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(reinterpret_cast<const void*>(stack_pointer), &region, sizeof region) == 0) return view;
  if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
      (region.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) == 0) {
    return view;
  }
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  view.stack = reinterpret_cast<const std::uint8_t*>(stack_pointer);
  view.stack_bytes = static_cast<std::uint32_t>(end - stack_pointer);
  view.stack_known = true;
  return view;
}

constexpr DWORD inspection_access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;

}  // namespace

std::uintptr_t own_thread_block() {
  // The system header's own reading of the block: no compiler's spelling here, and no kernel
  // call, which every unload and chain change would pay twice over.
  return reinterpret_cast<std::uintptr_t>(NtCurrentTeb());
}

INJECTOR_NOINLINE held_thread own_thread_view() {
  // The caller's frame lies above this one: from here up, every frame that will return is seen.
  CONTEXT context = {};
  const volatile std::uint32_t here = 0;
  context.Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&here));
  held_thread view = view_of(context);
  view.instruction_pointer = 0;
  view.block = own_thread_block();
  view.block_known = view.block != 0;
  return view;
}

namespace {

using next_thread_routine = LONG(WINAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                          ULONG flags, HANDLE* next);

constexpr LONG no_more_entries = static_cast<LONG>(0x8000001A);  // STATUS_NO_MORE_ENTRIES

next_thread_routine next_thread() {
  return reinterpret_cast<next_thread_routine>(ntdll.next_thread);
}

DWORD identifier_of(HANDLE thread) {
  basic_thread_information information = {};
  if (!basic_information_of(thread, information)) return 0;
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(information.client_id[1]));
}

// What a visit did with a thread's handle: kept it (the visit closes it later), passed it by
// (the iteration closes it), or stopped the iteration.
enum class visited { kept, passed, stop };

// Hands visit a handle to every other thread of the process, with access to hold and inspect
// it. The kernel's own iteration where there is one: a snapshot of every process costs
// milliseconds under Wine. False when the threads could not be listed.
template <typename Visit>
bool each_other_thread(Visit visit) {
  constexpr DWORD access = inspection_access | THREAD_SET_CONTEXT;
  const DWORD self = GetCurrentThreadId();
  if (const next_thread_routine next = next_thread()) {
    HANDLE thread = nullptr;  // where the iteration stands
    visited what = visited::passed;
    for (;;) {
      HANDLE following = nullptr;
      const LONG status = next(GetCurrentProcess(), thread, access, 0, 0, &following);
      if (thread != nullptr && what != visited::kept) CloseHandle(thread);
      if (status == no_more_entries) return true;
      if (status < 0) return false;  // a thread it could not open may be anywhere
      thread = following;
      const DWORD identifier = identifier_of(thread);
      if (identifier == 0) {  // not even known by name: it might be this thread, which cannot be held
        CloseHandle(thread);
        return false;
      }
      what = identifier == self ? visited::passed : visit(thread);
      if (what == visited::stop) {
        CloseHandle(thread);
        return true;
      }
    }
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(access, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;  // ended since the snapshot
    const visited what = visit(thread);
    if (what != visited::kept) CloseHandle(thread);
    if (what == visited::stop) break;
  }
  CloseHandle(snapshot);
  return true;
}

}  // namespace

namespace {

// A thread held by one attempt, with what is needed to set its instruction pointer again.
struct held_entry {
  HANDLE thread;
  CONTEXT context;
  held_thread view;
  bool runs;  // it has a context: it has started and not ended
};

// The held threads of one attempt, in pages of their own: nothing is taken from the heap while
// a held thread may hold its lock, and there is room for any number of threads.
class held_list {
 public:
  held_list() = default;
  held_list(const held_list&) = delete;
  held_list& operator=(const held_list&) = delete;
  ~held_list() {
    release();
    if (entries_ != nullptr) VirtualFree(entries_, 0, MEM_RELEASE);
  }
  std::size_t size() const { return count_; }
  held_entry& operator[](std::size_t at) { return entries_[at]; }

  bool add(HANDLE thread) {
    if (count_ == capacity_ && !grow()) return false;
    entries_[count_] = {};
    entries_[count_++].thread = thread;
    return true;
  }
  // Lets every held thread go on, and closes its handle.
  void release() {
    for (std::size_t at = 0; at < count_; ++at) {
      ResumeThread(entries_[at].thread);
      CloseHandle(entries_[at].thread);
    }
    count_ = 0;
  }

 private:
  bool grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    auto* const entries = static_cast<held_entry*>(
        VirtualAlloc(nullptr, capacity * sizeof(held_entry), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (entries == nullptr) return false;
    for (std::size_t at = 0; at < count_; ++at)
      entries[at] = entries_[at];
    if (entries_ != nullptr) VirtualFree(entries_, 0, MEM_RELEASE);
    entries_ = entries;
    capacity_ = capacity;
    return true;
  }

  held_entry* entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// A thread seen to stand nowhere: it has run nothing yet, or has ended.
constexpr held_thread standing_nowhere{0, nullptr, 0, true, 0, true};

// Holds every other thread and reads where each stands; false, with none held, when one that
// has not ended could not be held or seen.
bool hold_and_see_all(held_list& held) {
  bool unheld = false;
  const bool listed = each_other_thread([&](HANDLE thread) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      unheld = !has_ended(thread);
      return unheld ? visited::stop : visited::passed;
    }
    if (!held.add(thread)) {
      ResumeThread(thread);
      unheld = true;
      return visited::stop;
    }
    return visited::kept;
  });
  for (std::size_t at = 0; listed && !unheld && at < held.size(); ++at) {
    held_entry& entry = held[at];
    find_block(entry.thread, entry.view);
    if (entry.view.block_known && entry.view.block == 0) {
      // Under Wine a thread's context cannot be had until it starts, which a held creator may
      // never let it do.
      entry.view = standing_nowhere;
      continue;
    }
    entry.context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (GetThreadContext(entry.thread, &entry.context) == 0) {
      if (has_ended(entry.thread)) {
        entry.view = standing_nowhere;
        continue;
      }
      unheld = true;
      break;
    }
    const held_thread blocks = entry.view;
    entry.view = view_of(entry.context);
    entry.view.block = blocks.block;
    entry.view.block_known = blocks.block_known;
    entry.runs = true;
  }
  if (listed && !unheld) return true;
  held.release();
  return false;
}

// How often a hold is tried before it is given up: a thread that cannot be held is most often
// one that is starting or ending, which takes moments.
constexpr DWORD hold_attempts = 8;

}  // namespace

bool with_other_threads_held(void (*work)(void* context), held_thread_inspector inspect, void* context) {
  held_list held;
  bool holding = false;
  for (DWORD attempt = 0; attempt < hold_attempts && !holding; ++attempt) {
    if (attempt != 0) Sleep(attempt - 1);  // Sleep(0) first: a yield
    holding = hold_and_see_all(held);
  }
  if (!holding) return false;
  for (std::size_t at = 0; at < held.size(); ++at) {
    held_entry& entry = held[at];
    inspect(entry.view, context);
    if (!entry.runs || entry.view.instruction_pointer == entry.context.Eip) continue;
    entry.context.Eip = entry.view.instruction_pointer;
    if (SetThreadContext(entry.thread, &entry.context) == 0) holding = false;
  }
  if (holding) work(context);
  return holding;
}

namespace {

// Holds the listed threads and reads where each stands; false, with none held, when one that
// has not ended could not be held or seen.
bool hold_and_see_listed(const std::uint32_t* thread_ids, std::uint32_t count, held_list& held) {
  bool unheld = false;
  const DWORD self = GetCurrentThreadId();
  for (std::uint32_t at = 0; at < count && !unheld; ++at) {
    if (thread_ids[at] == self) continue;
    HANDLE thread = OpenThread(inspection_access, FALSE, thread_ids[at]);
    if (thread == nullptr) {
      unheld = GetLastError() != ERROR_INVALID_PARAMETER;  // else no such thread any more
      continue;
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      unheld = !has_ended(thread);
      CloseHandle(thread);
      continue;
    }
    if (!held.add(thread)) {
      ResumeThread(thread);
      CloseHandle(thread);
      unheld = true;
    }
  }
  for (std::size_t at = 0; !unheld && at < held.size(); ++at) {
    held_entry& entry = held[at];
    find_block(entry.thread, entry.view);
    entry.context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (entry.view.block_known && entry.view.block == 0) {
      entry.view = standing_nowhere;
    } else if (GetThreadContext(entry.thread, &entry.context) == 0) {
      if (!has_ended(entry.thread)) unheld = true;
      entry.view = standing_nowhere;
    } else {
      const held_thread blocks = entry.view;
      entry.view = view_of(entry.context);
      entry.view.block = blocks.block;
      entry.view.block_known = blocks.block_known;
    }
  }
  if (!unheld) return true;
  held.release();
  return false;
}

}  // namespace

bool with_threads_held(const std::uint32_t* thread_ids, std::uint32_t count, held_thread_inspector inspect,
                       void* context) {
  held_list held;
  bool holding = false;
  for (DWORD attempt = 0; attempt < hold_attempts && !holding; ++attempt) {
    if (attempt != 0) Sleep(attempt - 1);
    holding = hold_and_see_listed(thread_ids, count, held);
  }
  if (!holding) return false;
  for (std::size_t at = 0; at < held.size(); ++at)
    inspect(held[at].view, context);
  return true;
}

bool make_other_threads_stores_visible(void* spare_page) {
  // FlushProcessWriteBuffers is Windows' documented process-wide barrier: it interrupts every
  // processor that runs a thread of the process and drains its store buffer. Wine 8 answers it
  // with a stub, so a protection change of a page of our own follows: taking the access away
  // from a page that is present makes the kernel (Windows, and Linux under Wine) flush that
  // page's translations on every processor that may run a thread of the process, by an
  // interrupt that serialises each of them. The two together cost the same for any number of
  // threads.
  FlushProcessWriteBuffers();
  DWORD previous = 0;
  // A barrier before whose giving back was refused left the page out of reach: it is given
  // back first, or there is no barrier.
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(spare_page, &region, sizeof region) == 0) return false;
  if (region.Protect != PAGE_READWRITE && VirtualProtect(spare_page, 1, PAGE_READWRITE, &previous) == FALSE) {
    return false;
  }
  *static_cast<volatile std::uint8_t*>(spare_page) = 1;  // present, so that taking the access away must flush it
  if (VirtualProtect(spare_page, 1, PAGE_NOACCESS, &previous) == FALSE) return false;
  return VirtualProtect(spare_page, 1, PAGE_READWRITE, &previous) != FALSE;
}

namespace {

// Read by the kernel: a block whose thread has ended may be gone at any moment, and a read of it
// fails instead of faulting. A refused read of a block still committed is not taken for gone.
block_read read_block_word(std::uintptr_t address, std::uint32_t& value) {
  SIZE_T read = 0;
  if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), &value, sizeof value, &read) !=
          FALSE &&
      read == sizeof value) {
    return block_read::read;
  }
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) != 0 && region.State != MEM_COMMIT) {
    return block_read::gone;
  }
  return block_read::unreadable;
}

}  // namespace

block_read read_thread_block(std::uintptr_t block, std::uint32_t offset, std::uint32_t& word,
                             std::uint32_t& thread_id) {
  const block_read counted = read_block_word(block + offset, word);
  if (counted != block_read::read) return counted;
  return read_block_word(block + block_thread_id_offset, thread_id);
}

bool thread_is_running(std::uint32_t thread_id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
  if (thread == nullptr) return false;
  const bool running = !has_ended(thread);
  CloseHandle(thread);
  return running;
}

void yield_thread() {
  SwitchToThread();
}

void sleep_one_millisecond() {
  Sleep(1);
}

}  // namespace platform
