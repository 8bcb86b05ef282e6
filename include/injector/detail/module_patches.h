// The patches this module has in place, so that its unload can withdraw them all at once and
// then wait for the game threads inside the module to leave it.
#pragma once

#include <cstdint>

namespace injector {

class forwarded_patch;

class module_patches {
 public:
  static void add(forwarded_patch& patch);
  static void remove(forwarded_patch& patch);

  // Whether a thread, the calling one included, may be inside the module's forwarders (live or
  // retired): false once no thread that is still running is counted in, or after the unload has
  // waited for them all. It holds no thread unless asked to look closer: then the threads
  // counted in are held, and those that show themselves in none of the module's forwarders are
  // not inside.
  static bool threads_may_be_inside(bool look_closer = false);

  // This module's identity among the holders of forwarders.
  static std::uint32_t key();

  // Set once the module has begun to unload: from then on nothing is patched any more.
  static bool closing();

  // The library's unload, before any exit handler runs: withdraws every patch, so that no game
  // thread can enter the module any more, then waits until none is inside, with no time limit;
  // a count left up by a thread that will not come back holds it up not at all. Where the
  // threads cannot be held to see that, again and again, it says so in the debug output and
  // pins the module instead (see pinned).
  // At process termination the other threads are gone: it takes no lock, puts nothing back and
  // waits for nothing, and from then on no patch is put back and no lock is taken.
  static void unload(bool process_terminating);

  // Set when the unload could not see that no thread is inside: the module stays mapped until
  // the process ends, and the framework's process-wide objects stay as they are for a thread
  // that may still run them.
  static bool pinned();

  // Lets the module patch again, as a freshly loaded one would (tests only).
  static void reopen();
};

}  // namespace injector
