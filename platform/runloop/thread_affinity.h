// ThreadAffinity: turns "this object lives on one thread" from a comment into a check. An
// object holds one, made on (or bound to) its thread, and calls check() where the rule is
// claimed; in debug builds a call from another thread aborts with the place named, in optimised
// builds (NDEBUG) the check costs nothing.
//
// For: run-loop-bound objects and other single-thread classes. Not for: synchronisation; it
// proves nothing about objects shared on purpose.
//
// Threads: check() and isOnOwnerThread() from any thread; bindToCurrentThread() before the
// object is shared.
#pragma once

#include <thread>

namespace tavrel {

// Where a check was made: std::source_location's three fields, from the builtins it is made of,
// because clang 14 (the fuzz build and clang-tidy) has no std::source_location with libstdc++ 12.
struct CallSite {
    const char* file;
    unsigned line;
    const char* function;

    static constexpr CallSite current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION()) noexcept {
        return CallSite{file, line, function};
    }
};

class ThreadAffinity {
  public:
    // Bound to the constructing thread.
    ThreadAffinity() noexcept = default;

    // For an object made on one thread and handed, before first use, to the one it lives on.
    void bindToCurrentThread() noexcept { owner_ = std::this_thread::get_id(); }

    bool isOnOwnerThread() const noexcept { return std::this_thread::get_id() == owner_; }

#ifdef NDEBUG
    void check(CallSite = CallSite::current()) const noexcept {}
#else
    // Aborts, naming `where` and both threads, when called off the owner thread.
    void check(CallSite where = CallSite::current()) const noexcept {
        if (!isOnOwnerThread()) {
            fail(where);
        }
    }
#endif

  private:
    [[noreturn]] void fail(const CallSite& where) const noexcept;

    std::thread::id owner_ = std::this_thread::get_id();
};

} // namespace tavrel
