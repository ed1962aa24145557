#include "platform/runloop/accept_watch.h"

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

} // namespace

struct AcceptWatch::State {
    int listeningSocket = -1;
    int acceptFlags = 0;
    int acceptsPerPass = 1;
    Callbacks callbacks;
    FdSource source;
    Timer resume;
    Clock::Duration nextPause = kAcceptPauseFirst;
    // From a failed accept until no connection waits: one report per episode, however many
    // attempts and however many connections are taken meanwhile.
    bool failing = false;
    bool removed = false;

    static void acceptWaiting(const std::shared_ptr<State>& state);
    void rest(int error);
};

void AcceptWatch::State::acceptWaiting(const std::shared_ptr<State>& state) {
    for (int taken = 0; taken < state->acceptsPerPass; ++taken) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const bool wantsPeer = static_cast<bool>(state->callbacks.acceptedFrom);
        UniqueFd socket(::accept4(state->listeningSocket,
                                  wantsPeer ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                                  wantsPeer ? &length : nullptr, state->acceptFlags));
        if (socket) {
            state->nextPause = kAcceptPauseFirst;
            if (wantsPeer) {
                state->callbacks.acceptedFrom(std::move(socket), peer);
            } else {
                state->callbacks.accepted(std::move(socket));
            }
            if (state->removed) {
                return;
            }
            // A pass of one connection may not meet the end of the queue: the episode ends
            // when nobody waits.
            if (state->failing && !connectionWaits(state->listeningSocket)) {
                state->failing = false;
            }
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED: // the caller left while waiting: the next one may be there
        case EPROTO:
            continue;
        case EAGAIN:
            state->failing = false;
            return;
        default:
            // EMFILE, ENFILE, ENOBUFS, ENOMEM, and whatever else would fail again at once.
            // The kernel takes the descriptor before it looks at the queue, so a daemon that
            // has just used its last one fails here though nobody waits: that holds nobody up,
            // and the socket will not be readable again to end an episode begun by it.
            if (!connectionWaits(state->listeningSocket)) {
                state->failing = false;
                return;
            }
            state->rest(errno);
            return;
        }
    }
}

void AcceptWatch::State::rest(int error) {
    if (!failing) {
        failing = true;
        if (callbacks.cannotAccept) {
            callbacks.cannotAccept(error);
        }
        if (removed) {
            return;
        }
    }
    source.setEvents(IoEvents::None);
    resume.setNextFire(nextPause);
    nextPause = std::min(2 * nextPause, kAcceptPauseLongest);
}

AcceptWatch::AcceptWatch(RunLoop& loop, int listeningSocket, int acceptFlags, int acceptsPerPass,
                         Callbacks callbacks)
    : state_(std::make_shared<State>()) {
    state_->acceptsPerPass = std::max(acceptsPerPass, 1);
    state_->listeningSocket = listeningSocket;
    state_->acceptFlags = acceptFlags;
    state_->callbacks = std::move(callbacks);
    std::weak_ptr<State> weak = state_;
    // Made now, not when out of descriptors or memory; the state owns it, so it never fires
    // after the state is gone.
    State* raw = state_.get();
    state_->resume = loop.addTimer(kAcceptPauseFirst, [raw] {
        // Whoever waited may have gone meanwhile: then the episode is over.
        if (!connectionWaits(raw->listeningSocket)) {
            raw->failing = false;
        }
        raw->source.setEvents(IoEvents::Readable);
    });
    state_->resume.cancel();
    state_->source = loop.watchFd(listeningSocket, IoEvents::Readable, [weak](IoEvents) {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            State::acceptWaiting(alive);
        }
    });
}

AcceptWatch& AcceptWatch::operator=(AcceptWatch&& other) noexcept {
    if (this != &other) {
        remove();
        state_ = std::move(other.state_);
    }
    return *this;
}

AcceptWatch::~AcceptWatch() {
    remove();
}

void AcceptWatch::retryNow() {
    if (state_ == nullptr || !state_->resume.isArmed()) {
        return;
    }
    state_->resume.cancel();
    state_->source.setEvents(IoEvents::Readable);
}

void AcceptWatch::remove() {
    if (state_ == nullptr) {
        return;
    }
    state_->removed = true;
    state_->source.remove();
    state_->resume.remove();
    state_.reset();
}

} // namespace tavrel
