/*
 * Runs authorization checks on a worker thread and turns their results into a lock with two
 * states. AuthorizationLock queues each check with its AuthorizationAsker, whose worker takes them
 * in order, calls the backend and posts the answer to the run loop; there the lock updates itself
 * and tells its delegate. mutex_ guards the queue and stopping_, while alive_ tells answers still
 * waiting in the loop that the asker is gone.
 */
#include "app/common/authorization_lock.h"

#include <unistd.h>

namespace tavrel::app {

using security::AuthorizationStatus;
using security::Interaction;

AuthorizationAsker::AuthorizationAsker(RunLoop& loop,
                                       std::shared_ptr<security::AuthorizationBackend> backend)
    : loop_(loop.ref()), backend_(std::move(backend)), worker_([this] { work(); }) {}

// Answers already posted are dropped through alive_, and checks not yet begun are dropped with the
// queue; neither calls its Answer. This belongs on the loop's thread, or an answer could be
// running meanwhile.
AuthorizationAsker::~AuthorizationAsker() {
    *alive_ = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        requests_.clear();
    }
    wake_.notify_all();
    // A check under way (a dialog open) ends with its own time-out; joining waits for it.
    worker_.join();
}

void AuthorizationAsker::ask(std::string right, security::AuthorizationCaller caller,
                             Interaction interaction, Answer answer) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::move(right), caller, interaction, std::move(answer)});
    }
    wake_.notify_one();
}

void AuthorizationAsker::work() {
    while (true) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                return;
            }
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        // mutex_ is free during the check, so ask() does not block while a dialog is open.
        const AuthorizationStatus status =
            backend_->checkRight(request.right, request.caller, request.interaction);
        // The task captures what it needs instead of this, since it may run after the asker is
        // destroyed.
        loop_.post([alive = alive_, answer = std::move(request.answer), status] {
            if (*alive && answer) {
                answer(status);
            }
        });
    }
}

AuthorizationLock::AuthorizationLock(RunLoop& loop,
                                     std::shared_ptr<security::AuthorizationBackend> backend,
                                     std::string right, Delegate delegate)
    : loop_(loop), asker_(loop, std::move(backend)), right_(std::move(right)),
      delegate_(std::move(delegate)), self_{::getpid(), ::getuid(), ::getgid()} {}

void AuthorizationLock::start() {
    recheck();
    recheckTimer_ = loop_.addRepeatingTimer(kRecheckInterval, [this] { recheck(); });
}

void AuthorizationLock::recheck() {
    asker_.ask(right_, self_, Interaction::NotAllowed, [this](AuthorizationStatus status) {
        // The asker drops answers once it (and this lock) is gone.
        if (asking_) {
            return;
        }
        // A re-check never unlocks a lock the user locked; it only finds a loss.
        const bool held = status == AuthorizationStatus::Success;
        // The first answer is reported whichever way it went, so the delegate learns the starting
        // state.
        if (!reported_) {
            setAuthorized(held);
        } else if (authorized_ && !held) {
            setAuthorized(false);
        }
    });
}

void AuthorizationLock::click() {
    if (asking_) {
        return;
    }
    if (authorized_) {
        setAuthorized(false);
        return;
    }
    // Set before asking: until the answer comes, further clicks and re-check answers are ignored.
    asking_ = true;
    asker_.ask(right_, self_, Interaction::Allowed, [this](AuthorizationStatus status) {
        asking_ = false;
        setAuthorized(status == AuthorizationStatus::Success);
    });
}

void AuthorizationLock::setAuthorized(bool authorized) {
    const bool first = !reported_;
    reported_ = true;
    // The first report passes even when it equals authorized_, so an initial denial still calls
    // didDeauthorize.
    if (!first && authorized == authorized_) {
        return;
    }
    authorized_ = authorized;
    const std::function<void()>& call =
        authorized ? delegate_.didAuthorize : delegate_.didDeauthorize;
    if (call) {
        call();
    }
}

} // namespace tavrel::app
