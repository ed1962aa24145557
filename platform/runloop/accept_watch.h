// AcceptWatch: takes the connections that wait on a listening socket, on a run loop's thread,
// for daemons that serve others there.
//
// Out of descriptors (or kernel memory) the watch rests instead of spinning the loop, and the
// owner hears of each shortage at its start and at its end, as platform/runloop/accept_shortage.h
// rules (on the loop's clock).
//
// Not for: what becomes of an accepted connection (credentials, per-user bounds): the owner's
// callback decides. Nor for opening the socket (platform/posix/unix_listener.h).
// Threads: made, used and destroyed on the thread of the loop it is given; callbacks run there.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/accept_shortage.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <sys/socket.h>

namespace tavrel {

// Connections taken in one pass of a loop that serves bursts, few enough that a flood of
// connects cannot hold the loop.
inline constexpr int kAcceptBurst = 64;

class AcceptWatch {
  public:
    struct Callbacks {
        // Each accepted connection. It may remove the watch.
        std::function<void(UniqueFd socket)> accepted;
        // The errno of the failure that began a shortage; accepting resumes by itself. Optional.
        std::function<void(int error)> cannotAccept;
        // In place of `accepted`, for an owner that needs the peer's address (an internet
        // listener's): each accepted connection with the address accept4 gave. It may remove
        // the watch. Defaulted, so that owners that list only the two above stay as they are.
        std::function<void(UniqueFd socket, const sockaddr_storage& peer)> acceptedFrom = {};
        // A shortage told of by cannotAccept ended: how many accepts failed in it. Optional.
        std::function<void(std::size_t failedAccepts)> acceptingAgain = {};
    };

    AcceptWatch() noexcept = default;
    // Watches `listeningSocket` (not owned; non-blocking) on `loop`. Accepted sockets get
    // `acceptFlags` (SOCK_NONBLOCK, SOCK_CLOEXEC), as accept4 gives them. Each time the socket is
    // readable at most `acceptsPerPass` connections are taken (at least one): one lets the loop
    // read each connection before the next is taken, so connections are served in the order
    // they came; more take a burst sooner.
    AcceptWatch(RunLoop& loop, int listeningSocket, int acceptFlags, int acceptsPerPass,
                Callbacks callbacks);
    AcceptWatch(AcceptWatch&& other) noexcept = default;
    AcceptWatch& operator=(AcceptWatch&& other) noexcept;
    ~AcceptWatch();

    // While resting, tries again at once instead of at the end of the pause: for an owner that
    // has just given descriptors back (closed a connection), so that a caller who waits is
    // served then, not up to a pause later. Does nothing while the watch is not resting.
    void retryNow();

    // Stops watching; no callback runs after it, also when called from inside one. Idempotent.
    void remove();
    bool isValid() const { return state_ != nullptr; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tavrel
