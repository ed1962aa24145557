// ServingThread: turns "no thread that serves others waits on another daemon" from a rule into a
// check. A thread that serves others (a daemon's main run loop, the web proxy's loop, a desktop
// program's GUI thread) is marked while it serves; each blocking call to a peer (a two-way call
// that waits for its reply, a synchronous settings read, a blocking connect) calls
// checkBlockingCall first. In debug builds a blocking call on a marked thread aborts, naming the
// call and the thread, unless the caller declared one of the waits the design bounds on purpose
// (BoundedWait, an entry of the one allow-list in serving_thread.cpp) and the call waits no
// longer than that entry's bound. In optimised builds (NDEBUG) the check costs nothing.
//
// For: finding a new blocking call in a test run instead of in a user's frozen window. Not for:
// bounding or timing calls; the calls keep their own time-outs.
//
// Threads: every function acts on the calling thread's own mark.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <string_view>

namespace tavrel {

// The waits the design bounds on purpose; each has its bound in the allow-list.
enum class BoundedWaitKind {
    // The scan server's pokes of the on-access and update daemons (three 2 s steps at most).
    SettingsPoke,
    // The root daemons' polkit question (1 s of silence denies).
    PolkitCheck,
    // The desktop programs' settings calls, each bounded at 0.25 s and shown when unanswered.
    GuiSettingsCall,
};

// Marks the constructing thread as one that serves others, until destroyed. Nests: the inner
// mark's role is named while it lives.
class ServingThreadMark {
  public:
    explicit ServingThreadMark(const char* role) noexcept;
    ~ServingThreadMark();
    ServingThreadMark(const ServingThreadMark&) = delete;
    ServingThreadMark& operator=(const ServingThreadMark&) = delete;

  private:
    const char* previous_;
};

// Declares, for the calls the constructing thread makes while it lives, the bounded wait they
// are. Nests like ServingThreadMark.
class BoundedWait {
  public:
    explicit BoundedWait(BoundedWaitKind kind) noexcept;
    ~BoundedWait();
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

  private:
    const void* previous_;
};

// Set in a debug build's environment, RunLoop::run() makes a blocking call on its first pass:
// the process aborts when its loop serves under a mark (how tests see each daemon's mark).
inline constexpr const char* kServingThreadProbeVariable = "TAVREL_SERVING_THREAD_PROBE";

// The role of the calling thread's mark; nullptr when it serves nobody.
const char* servingThreadRole() noexcept;

// The allow-list's bound of a kind.
std::chrono::milliseconds boundOfWait(BoundedWaitKind kind) noexcept;

// `call` names the call ("forward", "connect", "boolForKey"), `detail` what it waits on (a
// selector, a service); `wait` is the longest the call may wait.
#ifdef NDEBUG
inline void checkBlockingCall(const char*, std::string_view, std::chrono::milliseconds,
                              CallSite = CallSite::current()) noexcept {}
#else
void checkBlockingCall(const char* call, std::string_view detail, std::chrono::milliseconds wait,
                       CallSite where = CallSite::current()) noexcept;
#endif

} // namespace tavrel
