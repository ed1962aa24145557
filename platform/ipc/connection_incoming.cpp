#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/loop_attachment.h"
#include "platform/ipc/proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>

// Receiving: waiting for replies (reply mode), reading on the run loop, routing what arrives,
// and dispatching incoming calls to local objects.

namespace tavrel::ipc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes read per pass, so that one chatty peer cannot keep a run loop from its other sources.
constexpr std::size_t kReadBudget = 256 * 1024;
// Calls of one connection dispatched per pass of its loop: one, so that the loop's clients take
// turns call by call and nobody waits behind more than one call of each other client. A
// pipelining client still moves along: its next call runs in the next pass, a few microseconds
// later when nobody else is waiting.
constexpr std::size_t kCallsPerPass = 1;
// Messages whose room the loop's read list keeps between passes, some 60 KiB: more than the
// replies a busy pass reads, far less than a flood's.
constexpr std::size_t kKeptReadMessages = 256;
// poll() takes an int of milliseconds; longer waits are done in slices.
constexpr long long kLongestPoll = 60 * 1000;

// Exceptions of one-way calls have nobody to go to.
void reportOneWayFailure(const std::string& selector, const std::string& name,
                         const std::string& reason) {
    std::fprintf(stderr, "ipc: one-way %s raised %s: %s\n", selector.c_str(), name.c_str(),
                 reason.c_str());
}

} // namespace

bool Connection::mayDispatchHereLocked() const {
    return !isScheduled() || onHomeThread();
}

Message Connection::waitForReply(PendingReply& slot) {
    // Fixed here: a peer that keeps calling while it withholds the reply cannot hold the caller.
    const auto deadline = SteadyClock::now() + replyTimeout();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Calls and releases that came before the reply are served before the caller goes on.
        if (!incoming_.empty() && mayDispatchHereLocked()) {
            Message call = std::move(incoming_.front());
            incoming_.pop_front();
            lock.unlock();
            dispatch(std::move(call));
            flushPendingOutput();
            lock.lock();
            continue;
        }
        if (slot.reply) {
            return std::move(*slot.reply);
        }
        if (!valid_) {
            lock.unlock();
            throwDeath();
        }
        bool timedOut = false;
        if (!readerActive_) {
            readerActive_ = true;
            lock.unlock();
            timedOut = !readAsWaiter(deadline);
            lock.lock();
        } else {
            timedOut = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
        }
        if (timedOut && !slot.reply && valid_) {
            lock.unlock();
            const std::string reason =
                "no reply within " + timeoutText(replyTimeout()) + "; connection closed";
            die(reason, ns::NSPortTimeoutException);
            throw ns::Exception(ns::NSPortTimeoutException, reason);
        }
    }
}

// Holds the reader role on entry and gives it up before returning. False when the deadline
// passed with nothing to read.
bool Connection::readAsWaiter(SteadyClock::time_point deadline) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The loop takes only a few messages per pass: whole messages it left in the reader are
    // read at once, as the socket may have nothing more to wake a poll for.
    int ready = 1;
    int pollError = 0;
    if (!reader_.hasBufferedMessage()) {
        pollfd watch{socket_.get(), POLLIN, 0};
        ready = poll(&watch, 1,
                     static_cast<int>(std::clamp<long long>(remaining.count(), 0, kLongestPoll)));
        pollError = errno;
    }
    std::vector<Message> messages;
    FrameReader::Status status = FrameReader::Status::Drained;
    std::string readError;
    if (ready > 0) {
        status = reader_.read(socket_.get(), kReadBudget, &messages);
        readError = reader_.error();
    }
    Routed routed;
    bool resumeLoop = false;
    std::optional<std::string> protocolError;
    {
        std::lock_guard lock(mutex_);
        protocolError = routeLocked(messages, &routed);
        readerActive_ = false;
        resumeLoop = std::exchange(loopReadPaused_, false);
        changed_.notify_all();
    }
    if (isScheduled() && !onHomeThread() && (routed.queuedCalls || resumeLoop)) {
        postToLoop([](Connection& connection) { connection.serveOnePass(); });
    }
    if (routed.finishedCalls) {
        // Not inside the waiting call, whichever thread it is on.
        postToLoop([](Connection& connection) { connection.completeFinishedCalls(); });
    }
    if (protocolError) {
        die(*protocolError);
    } else if (ready < 0 && pollError != EINTR) {
        die(std::string("cannot wait for the peer: ") + std::strerror(pollError));
    } else if (status == FrameReader::Status::Closed || status == FrameReader::Status::Malformed ||
               status == FrameReader::Status::Failed) {
        die(readError);
    }
    return ready != 0 || SteadyClock::now() < deadline;
}

std::optional<std::string> Connection::routeLocked(std::vector<Message>& messages, Routed* routed) {
    for (Message& message : messages) {
        if (message.kind != MessageKind::Reply && message.kind != MessageKind::ExceptionReply) {
            incoming_.push_back(std::move(message));
            routed->queuedCalls = true;
            continue;
        }
        if (const auto waiting = pending_.find(message.sequence); waiting != pending_.end()) {
            waiting->second->reply = std::move(message);
            pending_.erase(waiting);
            continue;
        }
        const auto sent = asyncCalls_.find(message.sequence);
        if (sent == asyncCalls_.end()) {
            return "the peer answered call " + std::to_string(message.sequence) +
                   ", which is not waiting";
        }
        if (sent->second.completion) {
            finishedCalls_.push_back(
                FinishedCall{sent->second.owner, std::move(sent->second.selector),
                             std::move(sent->second.completion), std::move(message), std::nullopt});
            routed->finishedCalls = true;
        } else {
            --unansweredCalls_;
        }
        asyncCalls_.erase(sent);
    }
    if (!messages.empty()) {
        changed_.notify_all();
    }
    return std::nullopt;
}

Argument Connection::resultOfReply(Message& reply, const std::string& selector) {
    if (!authenticate(reply.token)) {
        die("the connection delegate refused a reply");
        throw ns::Exception(ns::NSFailedAuthenticationException,
                            "the reply to " + selector + " was refused by the connection delegate");
    }
    if (reply.kind == MessageKind::ExceptionReply) {
        throw ns::Exception(reply.exceptionName, reply.exceptionReason);
    }
    try {
        return decodeOperandToArgument(reply.result);
    } catch (const ns::Exception& malformed) {
        die("malformed reply: " + malformed.reason);
        throw ns::Exception(ns::NSInvalidReceivePortException,
                            "malformed reply to " + selector + ": " + malformed.reason);
    }
}

// ---- Calls sent without waiting ------------------------------------------------------------

void Connection::completeFinishedCalls() {
    loopAffinity_.check();
    const std::shared_ptr<Connection> self = shared_from_this();
    for (;;) {
        FinishedCall finished;
        {
            std::lock_guard lock(mutex_);
            if (finishedCalls_.empty()) {
                return;
            }
            finished = std::move(finishedCalls_.front());
            finishedCalls_.pop_front();
            completingOwner_ = finished.owner;
            completingThread_ = std::this_thread::get_id();
        }
        CallOutcome outcome;
        if (finished.failure) {
            outcome.exception = std::move(finished.failure);
        } else {
            try {
                outcome.result = resultOfReply(*finished.reply, finished.selector);
            } catch (const ns::Exception& exception) {
                outcome.exception = exception;
            }
        }
        try {
            finished.completion(std::move(outcome));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ipc: the completion of %s failed: %s\n",
                         finished.selector.c_str(), error.what());
        }
        // Whatever the completion holds goes before its owner may go.
        finished.completion = nullptr;
        std::lock_guard lock(mutex_);
        completingOwner_ = nullptr;
        changed_.notify_all();
    }
}

void Connection::abandonCallsOf(const void* owner) {
    std::vector<CallCompletion> dropped;
    std::unique_lock lock(mutex_);
    for (auto& [sequence, call] : asyncCalls_) {
        if (call.owner == owner && call.completion) {
            dropped.push_back(std::move(call.completion));
            call.completion = nullptr;
            ++unansweredCalls_;
        }
    }
    for (auto finished = finishedCalls_.begin(); finished != finishedCalls_.end();) {
        if (finished->owner != owner) {
            ++finished;
            continue;
        }
        dropped.push_back(std::move(finished->completion));
        finished = finishedCalls_.erase(finished);
    }
    changed_.wait(lock, [&] {
        return completingOwner_ != owner || completingThread_ == std::this_thread::get_id();
    });
    const bool tooMany = valid_ && unansweredCalls_ > kMaxUnansweredCalls;
    lock.unlock();
    dropped.clear();
    if (tooMany) {
        die("the peer leaves too many calls unanswered");
    }
}

void Connection::failAsyncCallsLocked(const char* name, const std::string& reason) {
    for (auto& [sequence, call] : asyncCalls_) {
        if (call.completion) {
            finishedCalls_.push_back(FinishedCall{call.owner, std::move(call.selector),
                                                  std::move(call.completion), std::nullopt,
                                                  ns::Exception(name, reason)});
        }
    }
    asyncCalls_.clear();
    unansweredCalls_ = 0;
}

void Connection::armAsyncDeadline(Clock::TimePoint deadline) {
    loopAffinity_.check();
    if (!attachment_) {
        return;
    }
    Timer& timer = attachment_->asyncDeadline;
    if (timer.isArmed() && attachment_->asyncDeadlineArmedFor <= deadline) {
        return;
    }
    if (!timer.isValid()) {
        timer = RunLoop::current()->addTimer(Clock::Duration::zero(), [weak = weak_from_this()] {
            if (const auto connection = weak.lock()) {
                connection->expireAsyncCalls();
            }
        });
    }
    timer.setFireTime(deadline);
    attachment_->asyncDeadlineArmedFor = deadline;
}

void Connection::expireAsyncCalls() {
    loopAffinity_.check();
    const Clock::TimePoint now = RunLoop::current()->now();
    std::optional<Clock::TimePoint> next;
    bool tooMany = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [sequence, call] : asyncCalls_) {
            if (!call.completion) {
                continue;
            }
            if (call.deadline > now) {
                next = next ? std::min(*next, call.deadline) : call.deadline;
                continue;
            }
            finishedCalls_.push_back(
                FinishedCall{call.owner, call.selector, std::move(call.completion), std::nullopt,
                             ns::Exception(ns::NSPortTimeoutException,
                                           "no reply to " + call.selector + " within " +
                                               timeoutText(call.timeout))});
            call.completion = nullptr;
            ++unansweredCalls_;
        }
        tooMany = valid_ && unansweredCalls_ > kMaxUnansweredCalls;
    }
    if (next) {
        armAsyncDeadline(*next);
    }
    completeFinishedCalls();
    if (tooMany) {
        die("the peer leaves too many calls unanswered");
    }
}

void Connection::dispatch(Message message) {
    if (message.kind == MessageKind::Call && (peerHungUp_.load() || !isValid())) {
        // Nobody is left to take the answer; serving it would only cost the other clients.
        return;
    }
    if (message.kind == MessageKind::Release) {
        if (!authenticate(message.token)) {
            return;
        }
        const std::uint64_t references =
            message.arguments.size() == 1 ? message.arguments[0].ifUnsigned().value_or(0) : 0;
        std::shared_ptr<DistantObject> released;
        {
            std::lock_guard lock(mutex_);
            released = exports_.release(message.target, references);
        }
        return;
    }
    dispatchCall(message);
}

void Connection::dispatchCall(Message& message) {
    const std::shared_ptr<Connection> self = shared_from_this();
    const bool twoWay = message.kind == MessageKind::Call;
    std::string failureName;
    std::string failureReason;
    Argument result;
    CallContext::Deferral deferral{message.sequence, message.selector, false};
    if (!authenticate(message.token)) {
        failureName = ns::NSFailedAuthenticationException;
        failureReason = "the authentication data of " + message.selector +
                        " was refused by the connection delegate";
    } else {
        try {
            std::shared_ptr<DistantObject> target;
            {
                std::lock_guard lock(mutex_);
                target = message.target == 0 ? root_ : exports_.find(message.target);
            }
            if (target == nullptr) {
                throw ns::Exception(ns::NSInvalidArgumentException,
                                    message.target == 0
                                        ? "the connection vends no root object"
                                        : "no object " + std::to_string(message.target));
            }
            Arguments arguments = decodeArguments(message.arguments);
            result = target->invoke(message.selector, std::move(arguments),
                                    CallContext{peer_, self, twoWay ? &deferral : nullptr});
        } catch (const ns::Exception& exception) {
            failureName = exception.name;
            failureReason = exception.reason;
        } catch (const std::exception& exception) {
            failureName = ns::NSGenericException;
            failureReason = exception.what();
        } catch (...) {
            failureName = ns::NSGenericException;
            failureReason = "unknown exception";
        }
    }
    if (!twoWay || deferral.deferred) {
        if (!failureName.empty()) {
            reportOneWayFailure(message.selector, failureName, failureReason);
        }
        return;
    }
    if (!failureName.empty()) {
        sendExceptionReply(message.sequence, failureName, failureReason);
    } else {
        sendReply(message.sequence, message.selector, std::move(result));
    }
}

Arguments Connection::decodeArguments(pl::Array& encoded) {
    Arguments arguments;
    arguments.reserve(encoded.size());
    for (pl::Value& operand : encoded) {
        arguments.push_back(decodeOperandToArgument(operand));
    }
    return arguments;
}

Argument Connection::decodeOperandToArgument(pl::Value& encoded) {
    std::string error;
    std::optional<Operand> operand = decodeOperand(std::move(encoded), &error);
    if (!operand) {
        throw ns::Exception(ns::NSInvalidArgumentException, error);
    }
    switch (operand->kind) {
    case Operand::Kind::Nil:
        return {};
    case Operand::Kind::Value:
        return Argument(std::move(operand->value));
    case Operand::Kind::SenderObject: {
        if (operand->objectId == 0) {
            return Argument(rootProxy());
        }
        std::lock_guard lock(mutex_);
        std::shared_ptr<Proxy> proxy = imports_.acquire(operand->objectId);
        if (proxy == nullptr) {
            proxy = std::make_shared<Proxy>(Proxy::Key{}, shared_from_this(), operand->objectId);
            imports_.adopt(operand->objectId, proxy);
        }
        return Argument(std::move(proxy));
    }
    case Operand::Kind::ReceiverObject: {
        std::shared_ptr<DistantObject> object;
        {
            std::lock_guard lock(mutex_);
            object = operand->objectId == 0 ? root_ : exports_.find(operand->objectId);
        }
        if (object == nullptr) {
            throw ns::Exception(ns::NSInvalidArgumentException,
                                "no object " + std::to_string(operand->objectId));
        }
        return Argument(std::move(object));
    }
    }
    return {};
}

void Connection::onLoopEvents(IoEvents events) {
    loopAffinity_.check();
    if (has(events, IoEvents::Writable) &&
        output_.flush(socket_.get()) == OutputQueue::Status::Failed) {
        die(output_.error());
    }
    if (has(events, IoEvents::Readable)) {
        serveOnePass();
    } else {
        refreshLoopEvents();
    }
}

// One pass of the loop over this connection: reads while no calls wait, dispatches at most
// kCallsPerPass of them, and leaves the rest for a later pass behind the loop's other sources.
void Connection::serveOnePass() {
    loopAffinity_.check();
    if (attachment_) {
        attachment_->continuationPosted = false;
    }
    std::size_t queued = 0;
    {
        std::lock_guard lock(mutex_);
        queued = incoming_.size();
    }
    if (queued == 0) {
        readOnLoop(kCallsPerPass);
    }
    noticeHangUp();
    dispatchQueued(kCallsPerPass);
    continueNextPass();
    refreshLoopEvents();
}

void Connection::readOnLoop(std::size_t maxCalls) {
    loopAffinity_.check();
    {
        std::lock_guard lock(mutex_);
        if (readerActive_) {
            // A waiting thread reads for everyone; it resumes us when it is done.
            loopReadPaused_ = true;
            return;
        }
        if (!valid_) {
            return;
        }
        readerActive_ = true;
    }
    // Taken, not borrowed: a completion that runs the loop again reads into a list of its own.
    std::vector<Message> messages = std::move(loopReadMessages_);
    messages.clear();
    const FrameReader::Status status =
        reader_.read(socket_.get(), kReadBudget, &messages, maxCalls);
    const std::string readError = reader_.error();
    Routed routed;
    std::optional<std::string> protocolError;
    {
        std::lock_guard lock(mutex_);
        protocolError = routeLocked(messages, &routed);
        readerActive_ = false;
        changed_.notify_all();
    }
    // Every message has moved on (routeLocked): only the room is kept, and not that of a flood.
    messages.clear();
    if (messages.capacity() <= kKeptReadMessages) {
        loopReadMessages_ = std::move(messages);
    }
    if (routed.finishedCalls) {
        completeFinishedCalls();
    }
    if (protocolError) {
        die(*protocolError);
    } else if (status == FrameReader::Status::Closed || status == FrameReader::Status::Malformed ||
               status == FrameReader::Status::Failed) {
        die(readError);
    } else {
        watchFrameDeadline();
    }
}

// Only with a backlog: a peer that writes a burst of calls and leaves must not have them served.
// A single call per pass (the usual round trip) costs no extra system call.
void Connection::noticeHangUp() {
    loopAffinity_.check();
    if (peerHungUp_.load()) {
        return;
    }
    std::size_t queued = 0;
    bool buffered = false;
    {
        std::lock_guard lock(mutex_);
        queued = incoming_.size();
        // The reader's buffer belongs to whichever thread holds the reader role: a thread
        // waiting in a call may be reading it right now.
        buffered = !readerActive_ && reader_.hasBufferedMessage();
    }
    if (queued <= 1 && !buffered) {
        return;
    }
    peerHasHungUp();
}

bool Connection::peerHasHungUp() const {
    if (peerHungUp_.load()) {
        return true;
    }
    pollfd watch{socket_.get(), POLLRDHUP, 0};
    if (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP)) != 0) {
        peerHungUp_.store(true);
    }
    return peerHungUp_.load();
}

std::size_t Connection::dispatchQueued(std::size_t limit) {
    loopAffinity_.check();
    std::size_t served = 0;
    for (;;) {
        Message call;
        std::shared_ptr<DistantObject> released;
        {
            std::lock_guard lock(mutex_);
            if (!mayDispatchHereLocked()) {
                return served;
            }
            if (incoming_.empty()) {
                // A dead connection lets its root go once it has served what came before the
                // death, which breaks cycles through proxies the root may hold.
                if (!valid_) {
                    released = std::move(root_);
                }
                return served;
            }
            if (served == limit) {
                return served;
            }
            call = std::move(incoming_.front());
            incoming_.pop_front();
        }
        dispatch(std::move(call));
        ++served;
    }
}

void Connection::continueNextPass() {
    loopAffinity_.check();
    if (!attachment_ || attachment_->continuationPosted) {
        return;
    }
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        more = !incoming_.empty() || (valid_ && !readerActive_ && reader_.hasBufferedMessage());
    }
    if (!more) {
        return;
    }
    attachment_->continuationPosted = true;
    postToLoop([](Connection& connection) { connection.serveOnePass(); });
}

void Connection::watchFrameDeadline() {
    loopAffinity_.check();
    if (!attachment_ || !isValid()) {
        return;
    }
    std::optional<SteadyClock::time_point> since;
    {
        std::lock_guard lock(mutex_);
        if (readerActive_) {
            return; // the thread reading now owns the buffer; a later pass looks again
        }
        since = reader_.partialFrameSince();
    }
    if (!since) {
        if (attachment_->frameDeadline.isArmed()) {
            attachment_->frameDeadline.cancel();
        }
        return;
    }
    const auto left = *since + requestTimeout() - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
        die("the peer did not finish a message within " + timeoutText(requestTimeout()),
            ns::NSPortTimeoutException);
        return;
    }
    if (!attachment_->frameDeadline.isArmed()) {
        attachment_->frameDeadline.setNextFire(std::chrono::duration_cast<RunLoop::Duration>(left));
    }
}

} // namespace tavrel::ipc
