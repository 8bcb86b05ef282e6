// The few compiler-specific spellings the project needs, for GCC and for clang (which takes
// GCC's spellings except where it has its own branch). Another compiler gets its own branch
// here; nothing else in the tree spells these out.
#pragma once

#include <atomic>
#include <cstdlib>

#if defined(__GNUC__)  // GCC, and clang, which defines it too

// The game's member calls: object pointer in ECX, stack arguments removed by the callee.
#define INJECTOR_THISCALL __attribute__((thiscall))
// The platform's C convention: arguments pushed last first and removed by the caller.
#define INJECTOR_CDECL __attribute__((cdecl))
// The convention of the library entry point and of most system routines: arguments removed by
// the callee.
#define INJECTOR_STDCALL __attribute__((stdcall))
// The first two register-sized arguments in ECX and EDX, the rest removed by the callee.
#define INJECTOR_FASTCALL __attribute__((fastcall))
// A function the optimiser must leave as a call of its own (benchmarks measure the call).
#define INJECTOR_NOINLINE __attribute__((noinline))
// A small per-site function that must not stand as a function of its own, even unoptimised (a
// hook's share of the objects and of their sections).
#define INJECTOR_ALWAYS_INLINE inline __attribute__((always_inline))
// A function on a hooked call's path that the optimiser must run in place in its caller; built
// unoptimised, it stays one function that every site shares (a hook's share of the DLL).
#if defined(__OPTIMIZE__)
#define INJECTOR_INLINE_WHEN_OPTIMISING inline __attribute__((always_inline))
#else
#define INJECTOR_INLINE_WHEN_OPTIMISING inline
#endif
// Where the running function returns to: what a trampoline that many forwarders share finds
// its forwarder by (tests tell their callers apart by it too).
#define INJECTOR_RETURN_ADDRESS() __builtin_return_address(0)
// Code that machine code enters with the stack aligned to 4 only realigns it first.
#define INJECTOR_REALIGNS_STACK __attribute__((force_align_arg_pointer))
// Static initialisers that must run before the default-priority ones (lower runs first).
#define INJECTOR_INIT_EARLY __attribute__((init_priority(1000)))
// Static initialisers that must run before every other one of the library, the run-time's
// included (101 is the first priority left to programs).
#define INJECTOR_INIT_FIRST __attribute__((init_priority(101)))
// The library entry point, under the name the run-time's start-up code calls.
#define INJECTOR_LIBRARY_ENTRY_POINT(name, module, reason, reserved) \
  extern "C" int INJECTOR_STDCALL name(void* module, unsigned long reason, void* reserved)

// The C++ run-time linked into the library keeps a few buffers for the life of the process (its
// emergency exception pool among them); a library that is loaded and unloaded again must give
// them back. The entry point (injector/plugin_entry.h) registers it from the library's first
// static initialiser, before the exit handler of any other object, the run-time's included, so
// that it runs after all of them; a later use registers nothing more, so the buffers go back
// once. A pinned module (see injector/module_patches.h) keeps them for a thread that may still
// run.
namespace __gnu_cxx {
void __freeres() noexcept;
}
namespace injector::toolchain {
// One per library, as each links its own copy of the run-time. Constant-initialised: it reads
// false before any initialiser runs.
inline std::atomic<bool> runtime_release_registered{false};
}  // namespace injector::toolchain
#define INJECTOR_RELEASE_RUNTIME_AT_UNLOAD()                                 \
  do {                                                                       \
    if (!::injector::toolchain::runtime_release_registered.exchange(true)) { \
      std::atexit([] {                                                       \
        if (::injector::module_patches::pinned()) return;                    \
        __gnu_cxx::__freeres();                                              \
        ::injector::toolchain::runtime_locks_off_at_unload();                \
      });                                                                    \
    }                                                                        \
  } while (false)

// The statically linked GCC run-time takes the locks of its threads layer only while the MinGW
// run-time's flag _CRT_MT is set. The lock of its unwinder's table of frames makes, on first
// use, a semaphore that nothing closes; its first uses are the registration of the library's
// frames (the first static initialiser) and their deregistration (the last exit handler). No
// other thread can be inside the library at either, so the flag is clear for both: the lock is
// never made unless the library throws meanwhile, and a load and unload leave no handle. The
// MinGW start-up calls DllEntryPoint after it has set the flag and before the initialisers; the
// flag is set again by the library's first initialiser of its own, and cleared by the exit
// handler that runs just before the deregistration (below), once the run-time's other locks,
// which it closes only while the flag is set, are gone.
#if defined(_WIN32)
extern "C" int _CRT_MT;
namespace injector::toolchain {
// The flag as the run-time set it; -1 until the start-up has put it aside.
inline int runtime_threads_flag = -1;
inline void runtime_locks_off_at_load() {
  if (runtime_threads_flag != -1) return;
  runtime_threads_flag = _CRT_MT;
  _CRT_MT = 0;
}
inline void runtime_locks_back_on() {
  if (runtime_threads_flag != -1) _CRT_MT = runtime_threads_flag;
}
inline void runtime_locks_off_at_unload() {
  _CRT_MT = 0;
}
}  // namespace injector::toolchain
#define INJECTOR_RUNTIME_LOCKS_OFF_AT_LOAD()                                                        \
  extern "C" int INJECTOR_STDCALL DllEntryPoint(void*, unsigned long reason, void*) {               \
    if (reason == 1) ::injector::toolchain::runtime_locks_off_at_load(); /* the process attaches */ \
    return 1;                                                                                       \
  }
#else
namespace injector::toolchain {
inline void runtime_locks_back_on() {}
inline void runtime_locks_off_at_unload() {}
}  // namespace injector::toolchain
#define INJECTOR_RUNTIME_LOCKS_OFF_AT_LOAD()
#endif

// The assembler's name of a C-linkage symbol (32-bit Windows prefixes an underscore).
#if defined(_WIN32)
#define INJECTOR_ASM_NAME(name) "_" #name
#else
#define INJECTOR_ASM_NAME(name) #name
#endif

// Places an uninitialised object in a named section that takes no room in the image file.
// GCC would make any named section initialised data, so its flags go to the assembler, with a
// comment sign to drop GCC's own; clang gives a zero-initialised object's section those flags.
#if defined(_WIN32) && defined(__clang__)
#define INJECTOR_UNINITIALISED_SECTION(name) __attribute__((section(name)))
#elif defined(_WIN32)
#define INJECTOR_UNINITIALISED_SECTION(name) __attribute__((section(name ",\"bw\" #")))
#endif

// The run-time's default terminate handler prints the exception's demangled type, which links
// the whole demangler into the library; this one ends the process as plainly as abort() does.
// (Declared as the run-time's own header declares it, which some translation units include.)
#define INJECTOR_PLAIN_TERMINATE_HANDLER() \
  namespace __gnu_cxx {                    \
  void __verbose_terminate_handler() {     \
    std::abort();                          \
  }                                        \
  }

#else
#error "Add this compiler's spellings to toolchain.h"
#endif
