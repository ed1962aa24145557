#include "platform/runloop/accept_shortage.h"

#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace tavrel {
namespace {

bool connectionWaits(int listeningSocket) {
    pollfd ready{listeningSocket, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// Whether the next accept could be served: a socket of our own takes what an accepted one takes
// (a descriptor, an open file, a socket), and is given back at once.
bool acceptCouldBeServed() {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return static_cast<bool>(probe);
}

constexpr uid_t kShortageKey = 0;

} // namespace

std::size_t AcceptShortage::accepted(Clock::TimePoint now) {
    nextPause_ = kAcceptPauseFirst;
    return endIfOver(now);
}

AcceptShortage::Next AcceptShortage::failed(int error, Clock::TimePoint now) {
    switch (error) {
    case EINTR:
    case ECONNABORTED: // the caller left while waiting: the next one may be there
    case EPROTO:
        return Next::AcceptAgain;
    case EAGAIN:
        // The kernel found a descriptor before it found the queue empty: the shortage ends with
        // the next connection taken or rest, once it has lasted long enough.
        return Next::WaitForCallers;
    default:
        // EMFILE, ENFILE, ENOBUFS, ENOMEM, and whatever else would fail again at once. With
        // nobody waiting the failure holds nobody up, and the socket will not be readable again
        // to retry it: neither a rest nor a shortage of its own.
        if (!connectionWaits(listeningSocket_)) {
            return Next::WaitForCallers;
        }
        if (!failures_.refused(kShortageKey, now)) {
            return Next::Rest;
        }
        short_ = true;
        return Next::ReportAndRest;
    }
}

Clock::Duration AcceptShortage::restPause() {
    const Clock::Duration pause = nextPause_;
    nextPause_ = std::min(2 * nextPause_, kAcceptPauseLongest);
    return pause;
}

std::size_t AcceptShortage::restOver(Clock::TimePoint now) {
    return endIfOver(now);
}

// Over once the server has caught up with its callers and has a descriptor left (while callers
// wait, the descriptors that come back go to them), and the shortest episode has passed.
std::size_t AcceptShortage::endIfOver(Clock::TimePoint now) {
    if (!short_ || connectionWaits(listeningSocket_) || !acceptCouldBeServed()) {
        return 0;
    }
    const std::size_t failed = failures_.connectionEnded(kShortageKey, now);
    short_ = failed == 0;
    return failed;
}

} // namespace tavrel
