// The barrier on the host side of the engine interface: the engine calls the host's functions
// as C, so no exception may leave one (it would unwind through the engine's frames). A host
// function whose body builds strings or containers runs it behind this barrier, the mirror of
// the engine's own barrier at its entry points.
//
// Not for: functions made only of system calls (nothing in them throws).
// Threads: any; the barrier holds no state.
#pragma once

#include <cerrno>
#include <new>

namespace tavrel::engineplatform {

// body(), or `failure` when it throws; errno says why (ENOMEM for a failed allocation, EIO for
// anything else), as a failing system call would.
template <class Result, class Body> Result hostBarrier(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
    return failure;
}

} // namespace tavrel::engineplatform
