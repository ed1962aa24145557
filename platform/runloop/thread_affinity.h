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

#include <source_location>
#include <thread>

namespace tavrel {

class ThreadAffinity {
  public:
    // Bound to the constructing thread.
    ThreadAffinity() noexcept = default;

    // For an object made on one thread and handed, before first use, to the one it lives on.
    void bindToCurrentThread() noexcept { owner_ = std::this_thread::get_id(); }

    bool isOnOwnerThread() const noexcept { return std::this_thread::get_id() == owner_; }

#ifdef NDEBUG
    void check(std::source_location = std::source_location::current()) const noexcept {}
#else
    // Aborts, naming `where` and both threads, when called off the owner thread.
    void check(std::source_location where = std::source_location::current()) const noexcept {
        if (!isOnOwnerThread()) {
            fail(where);
        }
    }
#endif

  private:
    [[noreturn]] void fail(const std::source_location& where) const noexcept;

    std::thread::id owner_ = std::this_thread::get_id();
};

} // namespace tavrel
