/*
 * Takes waiting connections when the loop finds the listening socket readable, and pauses when
 * accepting fails for a while. The fd source leads to acceptWaiting(), which tells AcceptShortage
 * of each success and failure; its answer to a failure decides between another try, waiting for
 * readability, and a rest. In a rest the source watches no events and the resume timer is armed,
 * until that timer or retryNow() switches the source back. Both loop callbacks hold the state
 * weakly and lock it while they run.
 */
#include "platform/runloop/accept_watch.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace tavrel {

struct AcceptWatch::State {
    State(RunLoop& owner, int listening)
        : loop(&owner), listeningSocket(listening), shortage(listening) {}

    RunLoop* loop;
    int listeningSocket;
    int acceptFlags = 0;
    int acceptsPerPass = 1;
    Callbacks callbacks;
    FdSource source;
    Timer resume;
    AcceptShortage shortage;
    // Set by remove() for code still running on a locked state, which checks it after an owner's
    // callback and before it touches the source, timer or callbacks again.
    bool removed = false;

    static void acceptWaiting(const std::shared_ptr<State>& state);
    void rest(AcceptShortage::Next next, int error);
    void shortageEnded(std::size_t failedAccepts);
};

void AcceptWatch::State::shortageEnded(std::size_t failedAccepts) {
    if (failedAccepts > 0 && callbacks.acceptingAgain) {
        callbacks.acceptingAgain(failedAccepts);
    }
}

void AcceptWatch::State::acceptWaiting(const std::shared_ptr<State>& state) {
    for (int taken = 0; taken < state->acceptsPerPass; ++taken) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const bool wantsPeer = static_cast<bool>(state->callbacks.acceptedFrom);
        UniqueFd socket(::accept4(state->listeningSocket,
                                  wantsPeer ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                                  wantsPeer ? &length : nullptr, state->acceptFlags));
        if (socket) {
            // The owner's callback run here may remove the watch; the new socket then goes out of
            // scope unused.
            state->shortageEnded(state->shortage.accepted(state->loop->now()));
            if (state->removed) {
                return;
            }
            if (wantsPeer) {
                state->callbacks.acceptedFrom(std::move(socket), peer);
            } else {
                state->callbacks.accepted(std::move(socket));
            }
            if (state->removed) {
                return;
            }
            continue;
        }
        // Saved before another call can overwrite errno.
        const int error = errno;
        switch (const AcceptShortage::Next next =
                    state->shortage.failed(error, state->loop->now())) {
        case AcceptShortage::Next::AcceptAgain:
            // Continues the for loop, so a failed accept also uses up one of the acceptsPerPass
            // tries.
            continue;
        case AcceptShortage::Next::WaitForCallers:
            return;
        case AcceptShortage::Next::Rest:
        case AcceptShortage::Next::ReportAndRest:
            state->rest(next, error);
            return;
        }
    }
}

void AcceptWatch::State::rest(AcceptShortage::Next next, int error) {
    if (next == AcceptShortage::Next::ReportAndRest && callbacks.cannotAccept) {
        callbacks.cannotAccept(error);
        if (removed) {
            return;
        }
    }
    // A waiting connection keeps the socket readable, so without this the loop would wake again at
    // once throughout the rest.
    source.setEvents(IoEvents::None);
    resume.setNextFire(shortage.restPause());
}

AcceptWatch::AcceptWatch(RunLoop& loop, int listeningSocket, int acceptFlags, int acceptsPerPass,
                         Callbacks callbacks)
    : state_(std::make_shared<State>(loop, listeningSocket)) {
    // With 0 a pass would accept nothing while the socket stayed readable, and the loop would
    // spin.
    state_->acceptsPerPass = std::max(acceptsPerPass, 1);
    state_->acceptFlags = acceptFlags;
    state_->callbacks = std::move(callbacks);
    std::weak_ptr<State> weak = state_;
    // Made now, not when out of descriptors or memory; the state owns it, so it never fires
    // after the state is gone. Held while it runs: the owner's callback may remove the watch.
    state_->resume = loop.addTimer(kAcceptPauseFirst, [weak] {
        const std::shared_ptr<State> alive = weak.lock();
        if (alive == nullptr) {
            return;
        }
        alive->shortageEnded(alive->shortage.restOver(alive->loop->now()));
        if (!alive->removed) {
            alive->source.setEvents(IoEvents::Readable);
        }
    });
    // The timer must stay idle until rest() sets it, because retryNow() takes an armed timer to
    // mean a rest.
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
        // The state keeps its address, so the callbacks registered with the loop go on working for
        // the new owner.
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
    // Set before the reset, since a pass further up the stack may hold the state and go on after
    // this returns.
    state_->removed = true;
    state_->source.remove();
    state_->resume.remove();
    state_.reset();
}

} // namespace tavrel
