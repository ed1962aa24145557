/*
 * Finds out whether this process holds a right without blocking the run loop, and keeps a lock's
 * state in step with the answers. ask() queues a request, a worker thread takes it to the backend,
 * and the answer is posted back to the loop, where the lock changes state and calls its delegate.
 * A mutex guards the queue and the stop flag; the lock's own state stays on the loop's thread and
 * needs none. start() begins the silent re-checks, while click() asks with interaction allowed.
 */
#include "desktop/common/authorization_lock.h"

#include <thread>
#include <unistd.h>

namespace tavrel::app {

using security::AuthorizationStatus;
using security::Interaction;

AuthorizationAsker::AuthorizationAsker(RunLoop& loop,
                                       std::shared_ptr<security::AuthorizationBackend> backend)
    : shared_(std::make_shared<Shared>(loop.ref(), std::move(backend))) {
    // The worker holds Shared by its own pointer and not through this, because a check still
    // waiting in the backend may outlast the asker.
    std::thread([shared = shared_] { work(shared); }).detach();
}

AuthorizationAsker::~AuthorizationAsker() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->requests.clear();
    }
    // Answers already posted find this cleared on the loop's thread, which is this thread.
    *shared_->alive = false;
    shared_->wake.notify_all();
}

void AuthorizationAsker::ask(std::string right, security::AuthorizationCaller caller,
                             Interaction interaction, Answer answer) {
    affinity_.check();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->requests.push_back({std::move(right), caller, interaction, std::move(answer)});
    }
    shared_->wake.notify_one();
}

void AuthorizationAsker::work(const std::shared_ptr<Shared>& shared) {
    while (true) {
        Request request;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->requests.empty(); });
            if (shared->stopping) {
                return;
            }
            request = std::move(shared->requests.front());
            shared->requests.pop_front();
        }
        // The mutex is free during the check, so a slow one holds up neither ask() nor the
        // destructor.
        const AuthorizationStatus status =
            shared->backend->checkRight(request.right, request.caller, request.interaction);
        shared->loop.post([alive = shared->alive, answer = std::move(request.answer), status] {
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
    affinity_.check();
    recheck();
    recheckTimer_ = loop_.addRepeatingTimer(kRecheckInterval, [this] { recheck(); });
}

void AuthorizationLock::recheck() {
    asker_.ask(right_, self_, Interaction::NotAllowed, [this](AuthorizationStatus status) {
        // The asker drops answers once it (and this lock) is gone.
        if (asking_) {
            // A re-check queued around a click may be answered while the click's own question is
            // still open; that question decides.
            return;
        }
        // A re-check never unlocks a lock the user locked; it only finds a loss.
        const bool held = status == AuthorizationStatus::Success;
        if (!reported_) {
            setAuthorized(held);
        } else if (authorized_ && !held) {
            setAuthorized(false);
        }
    });
}

void AuthorizationLock::click() {
    affinity_.check();
    if (asking_) {
        return;
    }
    if (authorized_) {
        setAuthorized(false);
        return;
    }
    asking_ = true;
    asker_.ask(right_, self_, Interaction::Allowed, [this](AuthorizationStatus status) {
        // Cleared before the delegate is called, so a callback may click again at once.
        asking_ = false;
        setAuthorized(status == AuthorizationStatus::Success);
        // Other failures leave the lock closed without this call.
        if (status == AuthorizationStatus::Denied && delegate_.wasRefused) {
            delegate_.wasRefused();
        }
    });
}

void AuthorizationLock::setAuthorized(bool authorized) {
    // The first report goes out even when it matches the initial value: a first false calls
    // didDeauthorize, a second false is silent.
    const bool first = !reported_;
    reported_ = true;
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
