/*
 * Opens a socket by service name, checks who is at the other end and wraps it in a shared object
 * whose changing state is mostly guarded by mutex_. A connection ends in die(), which flips valid_
 * once and then releases, wakes and notifies with the mutex free. The loop's sources are touched
 * on the home thread set by scheduleOn; other threads hand work over through postToLoop, whose
 * tasks hold weak references and so do not prolong a connection's life. refreshLoopEvents derives
 * what the loop watches from the current state, and is called again when that state changes.
 */
#include "platform/ipc/connection.h"

#include "platform/ipc/exception.h"
#include "platform/ipc/loop_attachment.h"
#include "platform/ipc/name_registry.h"
#include "platform/ipc/proxy.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/serving_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Making, ending and configuring connections, and their place on a run loop. Sending is in
// connection_outgoing.cpp, receiving and dispatching in connection_incoming.cpp.

namespace tavrel::ipc {
namespace {

// A list given by the caller replaces the default instead of adding to it: with {501}, a server
// running as root is refused.
bool isTrusted(uid_t uid, const ConnectOptions& options) {
    if (options.trustedServerUids.empty()) {
        return uid == 0 || uid == geteuid();
    }
    return std::find(options.trustedServerUids.begin(), options.trustedServerUids.end(), uid) !=
           options.trustedServerUids.end();
}

} // namespace

// ---- Making and ending -------------------------------------------------------------------

std::shared_ptr<Connection> Connection::connectWithRegisteredName(std::string_view name,
                                                                  const ConnectOptions& options) {
    const Timeout timeout = options.connectTimeout.value_or(defaultRequestTimeout());
    // A zero time-out means the connect does not wait, so the check for blocking calls is skipped.
    if (timeout > Timeout::zero()) {
        checkBlockingCall("connect", name, timeout);
    }
    ConnectedSocket connected = connectToRegisteredName(name, timeout);
    switch (connected.status) {
    case ConnectStatus::Connected:
        break;
    case ConnectStatus::Absent:
        return nullptr;
    case ConnectStatus::TimedOut:
        throw ns::Exception(ns::NSPortTimeoutException, connected.error);
    case ConnectStatus::Failed:
        throw ns::Exception(ns::NSInvalidSendPortException, connected.error);
    }
    std::string error;
    std::shared_ptr<Connection> connection = withSocket(std::move(connected.socket), &error);
    if (connection == nullptr) {
        throw ns::Exception(ns::NSInvalidSendPortException, error);
    }
    // Checked before the caller sees the connection; on a throw the local reference is the last
    // one, and the socket closes with it.
    if (!isTrusted(connection->peer_.uid, options)) {
        throw ns::Exception(ns::NSFailedAuthenticationException,
                            "the service \"" + std::string(name) + "\" runs as uid " +
                                std::to_string(connection->peer_.uid) + ", which is not trusted");
    }
    return connection;
}

std::shared_ptr<Connection> Connection::withSocket(UniqueFd socket, std::string* error) {
    // The present flags are read first so that O_NONBLOCK is added to them and clears none. Reads
    // and writes must not block, as waiting is done by poll under a time-out.
    const int flags = fcntl(socket.get(), F_GETFL);
    if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        if (error != nullptr) {
            *error = std::string("cannot make the socket non-blocking: ") + std::strerror(errno);
        }
        return nullptr;
    }
    std::optional<PeerCredentials> peer = ipc::peerCredentials(socket.get(), error);
    if (!peer) {
        return nullptr;
    }
    return std::make_shared<Connection>(PrivateTag{}, std::move(socket), *peer);
}

// The process-wide time-outs are copied here, so a later change of the defaults does not reach
// connections already made.
Connection::Connection(PrivateTag, UniqueFd socket, PeerCredentials peer)
    : socket_(std::move(socket)), peer_(peer), requestTimeout_(defaultRequestTimeout().count()),
      replyTimeout_(defaultReplyTimeout().count()) {}

Connection::~Connection() {
    // Loop sources have to be removed on the loop's thread. The socket moves into the attachment
    // so that its descriptor stays open until then; closed earlier, its number could be reused
    // while the loop still watched it. On the home thread the member order is enough: attachment_
    // is declared last and therefore destroyed before socket_.
    if (attachment_ && !onHomeThread()) {
        attachment_->socket = std::move(socket_);
        std::shared_ptr<LoopAttachment> detached(std::move(attachment_));
        // When the loop is gone its sources are inert and the socket simply closes here.
        home_.post([detached] { detached->source.remove(); });
    }
}

bool Connection::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void Connection::invalidate() {
    die("the connection was invalidated");
}

// May be called from any thread and more than once. State changes under mutex_, while whatever
// could run foreign code is collected there and run after the unlock.
void Connection::die(std::string reason, const char* exceptionName) {
    // Observers of the notification may drop the last reference to this connection.
    const std::shared_ptr<Connection> self = weak_from_this().lock();
    std::vector<std::shared_ptr<DistantObject>> released;
    std::function<void()> hook;
    bool failedCalls = false;
    {
        std::lock_guard lock(mutex_);
        // The first death wins: a later one changes neither the reason nor the exception name, and
        // posts no second notification.
        if (!valid_) {
            return;
        }
        valid_ = false;
        deathReason_ = std::move(reason);
        deathName_ = exceptionName;
        // The table hands its objects over, so that their destructors do not run under mutex_.
        released = exports_.clear();
        imports_.clear();
        // Takes deathReason_, since `reason` has been moved from by now.
        failAsyncCallsLocked(exceptionName, deathReason_);
        failedCalls = !finishedCalls_.empty();
        // The root stays until the calls that came before the death are served.
        if (incoming_.empty()) {
            released.push_back(std::move(root_));
        }
        // Moved out so that it runs without the lock and at most once.
        hook = std::move(onDeath_);
        changed_.notify_all();
    }
    // Wakes every thread polling the socket and makes the peer see the end.
    shutdown(socket_.get(), SHUT_RDWR);
    // refreshLoopEvents insists on the home thread, so a death found on another thread is passed
    // to the loop as a task.
    if (isScheduled()) {
        if (onHomeThread()) {
            refreshLoopEvents();
        } else {
            postToLoop([](Connection& connection) { connection.serveOnePass(); });
        }
        if (failedCalls) {
            // Never inside whatever call found the death.
            postToLoop([](Connection& connection) { connection.completeFinishedCalls(); });
        }
    }
    // Last references may go here, and the objects' destructors are free to use the connection
    // because mutex_ is not held.
    released.clear();
    if (hook) {
        hook();
    }
    notify::LocalNotificationCenter::defaultCenter().post(NSConnectionDidDieNotification, this);
}

std::optional<ns::Exception> Connection::deathException() const {
    std::lock_guard lock(mutex_);
    if (valid_) {
        return std::nullopt;
    }
    return ns::Exception(deathName_ != nullptr ? deathName_ : ns::NSInvalidReceivePortException,
                         deathReason_);
}

void Connection::throwDeath() const {
    // The fallback serves a connection that is still valid, for which deathException() answers
    // nothing.
    throw deathException().value_or(
        ns::Exception(ns::NSInvalidReceivePortException, "the connection is dead"));
}

void Connection::setDeathHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onDeath_ = std::move(hook);
}

// ---- Settings ----------------------------------------------------------------------------

std::shared_ptr<Proxy> Connection::rootProxy() {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<Proxy> proxy = rootProxy_.lock()) {
        return proxy;
    }
    auto proxy = std::make_shared<Proxy>(Proxy::Key{}, shared_from_this(), 0);
    // Kept as a weak reference, so the connection does not hold its proxy alive. Callers share one
    // proxy while somebody keeps it, and the next call after that makes a new one.
    rootProxy_ = proxy;
    return proxy;
}

void Connection::setRootObject(std::shared_ptr<DistantObject> root) {
    std::lock_guard lock(mutex_);
    // The swap leaves the old root in the parameter, which outlives the lock guard, so its
    // destructor runs after mutex_ is released.
    root_.swap(root);
}

std::shared_ptr<DistantObject> Connection::rootObject() const {
    std::lock_guard lock(mutex_);
    return root_;
}

void Connection::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    // Remembers that a delegate was set, so that authenticate() can tell one that has since gone,
    // which refuses, from none at all, which accepts.
    hasDelegate_ = !delegate.expired();
    delegate_ = std::move(delegate);
}

std::weak_ptr<ConnectionDelegate> Connection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void Connection::setRequestTimeout(Timeout timeout) {
    // Stored as a bare count in an atomic, so calls on other threads can read it without mutex_.
    requestTimeout_.store(timeout.count());
}

Timeout Connection::requestTimeout() const {
    return Timeout(requestTimeout_.load());
}

void Connection::setReplyTimeout(Timeout timeout) {
    replyTimeout_.store(timeout.count());
}

Timeout Connection::replyTimeout() const {
    return Timeout(replyTimeout_.load());
}

// ---- Authentication ----------------------------------------------------------------------

bool Connection::authenticate(const pl::Data& token) {
    std::shared_ptr<ConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (!hasDelegate_) {
            return true;
        }
        // Locked into a strong reference so that the delegate survives the call below, which is
        // made without mutex_.
        delegate = delegate_.lock();
    }
    if (delegate == nullptr) {
        return false;
    }
    try {
        return delegate->authenticateComponentsWithData(token);
    } catch (const std::exception& error) {
        // A delegate that throws counts as a refusal, and the exception does not reach the code
        // reading the message.
        std::fprintf(stderr, "ipc: connection delegate failed: %s\n", error.what());
        return false;
    }
}

pl::Data Connection::outgoingToken() {
    std::shared_ptr<ConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    return delegate == nullptr ? pl::Data{} : delegate->authenticationDataForComponents();
}

// ---- Run loop ----------------------------------------------------------------------------

void Connection::scheduleOn(RunLoop& loop) {
    if (isScheduled()) {
        throw std::logic_error("connection is already scheduled on a run loop");
    }
    // Must precede homeThread_: isScheduled() reads that one, and a thread that sees it set may
    // post through home_ at once.
    home_ = loop.ref();
    loopAffinity_.bindToCurrentThread();
    homeThread_.store(std::this_thread::get_id());
    attachment_ = std::make_unique<LoopAttachment>();
    std::weak_ptr<Connection> weak = weak_from_this();
    // The callback holds a weak reference, as a strong one would let the loop keep the connection
    // alive; locking it keeps the connection in place while the event is handled.
    attachment_->source = loop.watchFd(socket_.get(), IoEvents::Readable, [weak](IoEvents events) {
        if (const std::shared_ptr<Connection> connection = weak.lock()) {
            connection->onLoopEvents(events);
        }
    });
    attachment_->frameDeadline = loop.addTimer(Clock::Duration::zero(), [weak] {
        if (const std::shared_ptr<Connection> connection = weak.lock()) {
            connection->watchFrameDeadline();
        }
    });
    // The timer is only created here and stays unarmed until a frame deadline is needed.
    attachment_->frameDeadline.cancel();
    refreshLoopEvents();
}

void Connection::setMaxIncomingFrame(std::size_t bytes) {
    reader_.setMaxPayload(bytes);
}

void Connection::postQueuedCallsFlush() {
    // One flush serves the whole pass: fifty calls queued in it post a single task.
    if (attachment_->queuedCallsFlushPosted) {
        return;
    }
    attachment_->queuedCallsFlushPosted = true;
    postToLoop([](Connection& connection) { connection.flushQueuedCalls(); });
}

void Connection::flushQueuedCalls() {
    loopAffinity_.check();
    if (!attachment_) {
        return;
    }
    // Cleared before writing, so that a call queued from here on posts a flush of its own.
    attachment_->queuedCallsFlushPosted = false;
    if (output_.flush(socket_.get()) == OutputQueue::Status::Failed) {
        die(output_.error());
        return;
    }
    // If the socket took just part of the output, this asks for Writable so that the loop sends
    // the rest.
    refreshLoopEvents();
}

void Connection::postToLoop(std::function<void(Connection&)> task) {
    // A task whose connection has gone by the time the loop reaches it is dropped silently.
    home_.post([weak = weak_from_this(), task = std::move(task)] {
        if (const std::shared_ptr<Connection> connection = weak.lock()) {
            task(*connection);
        }
    });
}

void Connection::refreshLoopEvents() {
    if (!attachment_) {
        return;
    }
    loopAffinity_.check();
    bool valid = false;
    bool readPaused = false;
    {
        // The flags are copied so that the loop's sources are changed without holding mutex_.
        std::lock_guard lock(mutex_);
        valid = valid_;
        readPaused = loopReadPaused_;
    }
    if (!valid) {
        attachment_->source.remove();
        attachment_->frameDeadline.remove();
        attachment_->asyncDeadline.remove();
        return;
    }
    // While reading is paused or a continuation is due, further input stays in the socket, which
    // keeps one peer's burst from filling memory here. Pending output still adds Writable: paused
    // with output waiting gives Writable alone.
    IoEvents events =
        readPaused || attachment_->continuationPosted ? IoEvents::None : IoEvents::Readable;
    if (output_.hasPending()) {
        events = events | IoEvents::Writable;
    }
    // The source is touched just when the set differs from the one last applied, so calling this
    // often costs little.
    if (events != attachment_->events) {
        attachment_->source.setEvents(events);
        attachment_->events = events;
    }
}

} // namespace tavrel::ipc
