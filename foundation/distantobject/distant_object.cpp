#include "foundation/distantobject/distant_object.h"

#include "foundation/distantobject/profile_data.h"
#include "platform/log/client.h"
#include "platform/runloop/serving_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavrel {

using tavrel::RunLoop;
using tavrel::ipc::Argument;
using tavrel::ipc::Arguments;
using tavrel::ipc::CallContext;
using tavrel::ipc::Connection;
using tavrel::ipc::Method;
using tavrel::ipc::Protocol;
using tavrel::ipc::ProtocolChecker;
using tavrel::ipc::Proxy;
using tavrel::notify::DistributedNotification;
using tavrel::notify::DistributedNotificationCenter;
using tavrel::notify::LocalNotification;
using tavrel::notify::LocalNotificationCenter;

namespace {

constexpr double kDefaultTimeoutSeconds = 10.0;
constexpr double kRetryingTimeoutSeconds = 60.0;
constexpr int kAttemptsWhenRetrying = 5;
constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(500);

// Written only by the retrying initialiser; read by every proxy when it connects.
std::atomic<double> processTimeoutSeconds{kDefaultTimeoutSeconds};

tavrel::ipc::Timeout timeoutFromSeconds(double seconds) {
    return std::chrono::duration_cast<tavrel::ipc::Timeout>(std::chrono::duration<double>(seconds));
}

// The program's own log, as Foundation's logging function writes it: the program's name, a copy
// on standard error. One client for the process, made on the first failure.
const log::Client& programLog() {
    static const log::Client client(program_invocation_short_name, "user", log::Options::StdErr);
    return client;
}

} // namespace

// Which connection the object holds now, and whether it was reported dead. The observer of
// NSConnectionDidDieNotification may run on any thread that finds a connection dead, so it only
// records the death here; the object drops the connection before it next uses it.
struct TavrelDistantObject::ConnectionWatch {
    std::atomic<const void*> watched{nullptr};
    std::atomic<const void*> dead{nullptr};
};

// Calls sent without waiting whose completions have not run. The connection runs a call's
// completion only while the proxy it went through lives, so a call whose connection this object
// lets go is ended from here instead; whichever side takes a call first runs its completion, the
// other finds it gone. The mutex because completions run on the caller's loop while the object
// may be in use on another thread.
struct TavrelDistantObject::OutstandingCalls {
    struct Call {
        tavrel::ipc::CallCompletion completion;
        RunLoopRef loop; // where the call was sent from, and its completion runs
    };

    std::uint64_t add(tavrel::ipc::CallCompletion completion, RunLoopRef loop) {
        std::lock_guard lock(mutex);
        calls.emplace(++lastId, Call{std::move(completion), std::move(loop)});
        return lastId;
    }
    std::optional<Call> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        const auto found = calls.find(id);
        if (found == calls.end()) {
            return std::nullopt;
        }
        Call call = std::move(found->second);
        calls.erase(found);
        return call;
    }
    std::map<std::uint64_t, Call> takeAll() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex; // guards calls and lastId
    std::map<std::uint64_t, Call> calls;
    std::uint64_t lastId = 0;
};

// ---- Making and ending -----------------------------------------------------------------

TavrelDistantObject::TavrelDistantObject()
    : TavrelDistantObject(std::nullopt, std::nullopt, std::nullopt) {}

TavrelDistantObject::TavrelDistantObject(std::optional<std::string> name,
                                         std::optional<std::string> protocolName,
                                         std::optional<std::string> startUpNotificationName) {
    configure(std::move(name), protocolName, std::move(startUpNotificationName));
}

TavrelDistantObject::TavrelDistantObject(std::optional<std::string> name,
                                         std::optional<std::string> protocolName,
                                         std::optional<std::string> startUpNotificationName,
                                         RetryAfterException retryAfterException) {
    processTimeoutSeconds.store(kRetryingTimeoutSeconds);
    retryAfterException_ = retryAfterException == RetryAfterException::Yes;
    configure(std::move(name), protocolName, std::move(startUpNotificationName));
}

TavrelDistantObject::TavrelDistantObject(std::optional<std::string> name,
                                         std::optional<std::string> protocolName,
                                         std::optional<std::string> startUpNotificationName,
                                         Form form)
    : form_(form) {
    configure(std::move(name), protocolName, std::move(startUpNotificationName));
}

void TavrelDistantObject::configure(std::optional<std::string> name,
                                    const std::optional<std::string>& protocolName,
                                    std::optional<std::string> startUpNotificationName) {
    const Protocol* protocol = protocolName ? tavrel::ipc::protocolNamed(*protocolName) : nullptr;
    if (!name || protocol == nullptr) {
        return;
    }
    if (form_ == Form::Canonical) {
        logger_ =
            LoggerReference::open(kTavrelDistantObjectLogIdentity, kTavrelDistantObjectLogFacility);
    }
    protocol_ = protocol;
    remoteProtocolString_ = *protocolName;
    remoteServerName_ = std::move(*name);
    serverDidStartNotificationName_ = std::move(startUpNotificationName);
    persistConnection_ = true;
    outstandingCalls_ = std::make_shared<OutstandingCalls>();
    delegateHandle_ = std::shared_ptr<tavrel::ipc::ConnectionDelegate>(
        std::make_shared<bool>(true), static_cast<tavrel::ipc::ConnectionDelegate*>(this));
    if (serverDidStartNotificationName_) {
        observeStartUp();
    }
    connectionWatch_ = std::make_shared<ConnectionWatch>();
    connectionDeathObservation_ = LocalNotificationCenter::defaultCenter().addObserver(
        tavrel::ipc::NSConnectionDidDieNotification, nullptr,
        [watch = connectionWatch_](const LocalNotification& notification) {
            if (notification.object != nullptr && notification.object == watch->watched.load()) {
                watch->dead.store(notification.object);
            }
        });
}

TavrelDistantObject::~TavrelDistantObject() {
    stopObservingStartUp();
    connectionDeathObservation_.reset();
    // No completion runs once the object is gone.
    outstandingCalls_.reset();
    // Released, not invalidated: a connection still shared with a caller stays usable.
    rootProxy_.reset();
    connection_.reset();
    logger_.close();
}

// ---- Start-up notification ---------------------------------------------------------------

struct TavrelDistantObject::StartUpLink {
    // Recursive: the object may be destroyed from inside its own serverDidStart (a delegate
    // replacing the client it was told about).
    std::recursive_mutex mutex; // guards owner
    TavrelDistantObject* owner = nullptr;
    std::thread::id observingThread;
};

void TavrelDistantObject::observeStartUp() {
    auto link = std::make_shared<StartUpLink>();
    link->owner = this;
    link->observingThread = std::this_thread::get_id();
    std::string errorText;
    try {
        startUpObservation_ = DistributedNotificationCenter::defaultCenter().addObserver(
            *serverDidStartNotificationName_, "",
            [link](const DistributedNotification& notification) {
                std::lock_guard lock(link->mutex);
                if (link->owner != nullptr &&
                    link->owner->isStartUpSenderTrusted(notification.senderUid) &&
                    !link->owner->isConnectedTo(notification.senderPid)) {
                    link->owner->serverDidStart();
                }
            },
            {}, &errorText);
    } catch (const std::logic_error&) {
        // Not on the main thread with its run loop: this proxy does without the notification.
        return;
    }
    if (!startUpObservation_) {
        if (const auto client = logger_.client()) {
            client->log(tavrel::log::Level::Error,
                        "Cannot observe " + *serverDidStartNotificationName_ + ": " + errorText);
        }
        return;
    }
    startUpLink_ = std::move(link);
}

void TavrelDistantObject::stopObservingStartUp() {
    if (!startUpLink_) {
        return;
    }
    {
        std::lock_guard lock(startUpLink_->mutex);
        startUpLink_->owner = nullptr;
    }
    if (startUpLink_->observingThread == std::this_thread::get_id()) {
        startUpObservation_.reset();
        return;
    }
    // A registration is dropped on its centre's thread; the link already keeps the observer
    // away from this object meanwhile.
    auto registration = std::make_shared<DistributedNotificationCenter::Registration>(
        std::move(startUpObservation_));
    if (!RunLoop::main().post([registration] { registration->reset(); })) {
        registration->reset(); // no main run loop: nothing can deliver any more
    }
}

bool TavrelDistantObject::isStartUpSenderTrusted(uid_t sender) const {
    if (trustedServerUids_.empty()) {
        return sender == 0 || sender == geteuid();
    }
    return std::ranges::find(trustedServerUids_, sender) != trustedServerUids_.end();
}

// A server announces its start once it serves, so a client may connect, and send calls, before
// the notice reaches it: the notice of the very process it is connected to is no restart, and
// dropping that connection would fail the answers on their way. A connection whose server has
// hung up is no longer one to it, even before it has read the end (a client that only waits in
// calls reads nothing between them), whatever process announces itself.
bool TavrelDistantObject::isConnectedTo(pid_t server) const {
    return server != 0 && connection_ != nullptr && connection_->isValid() &&
           !connection_->peerHasHungUp() && connection_->peerCredentials().pid == server;
}

void TavrelDistantObject::serverDidStart() {
    failOutstandingCalls(ns::Exception(ns::NSInvalidReceivePortException,
                                       remoteServerName_ + " restarted before answering"));
    dropConnection(Closing::Release);
}

// ---- Connection ------------------------------------------------------------------------

double TavrelDistantObject::processTimeout() {
    return processTimeoutSeconds.load();
}

std::shared_ptr<Proxy> TavrelDistantObject::rootProxy() {
    return rootProxy(BacklogWait::UpToTimeout);
}

std::shared_ptr<Proxy> TavrelDistantObject::rootProxy(BacklogWait wait) {
    applyConnectionDeath();
    if (rootProxy_) {
        return rootProxy_;
    }
    dropConnection(Closing::Invalidate);
    if (!isConfigured()) {
        return nullptr;
    }
    const tavrel::ipc::Timeout timeout = timeoutFromSeconds(timeout_.value_or(processTimeout()));
    tavrel::ipc::ConnectOptions options{trustedServerUids_, std::nullopt};
    if (wait == BacklogWait::Never) {
        options.connectTimeout = tavrel::ipc::Timeout::zero();
    } else if (timeout_) {
        options.connectTimeout = timeout;
    }
    std::shared_ptr<Connection> connection =
        Connection::connectWithRegisteredName(remoteServerName_, options);
    if (connection == nullptr) {
        return nullptr;
    }
    connection->setReplyTimeout(timeout);
    connection->setRequestTimeout(timeout);
    connection->setDelegate(delegateHandle_);
    keepConnection(connection);
    rootProxy_ = connection->rootProxy();
    rootProxy_->setProtocolForProxy(protocol_);
    return rootProxy_;
}

void TavrelDistantObject::setRootProxy(std::shared_ptr<Proxy> rootProxy) {
    rootProxy_ = std::move(rootProxy);
}

std::shared_ptr<Connection> TavrelDistantObject::connection() {
    applyConnectionDeath();
    return connection_;
}

bool TavrelDistantObject::adoptConnection(std::shared_ptr<Connection> connection) {
    if (!isConfigured() || connection == nullptr || !connection->isValid()) {
        return false;
    }
    if (connection != connection_) {
        failOutstandingCalls(ns::Exception(ns::NSInvalidReceivePortException,
                                           "the connection was replaced before the reply came"));
    }
    connection->setDelegate(delegateHandle_);
    keepConnection(connection);
    rootProxy_ = connection->rootProxy();
    rootProxy_->setProtocolForProxy(protocol_);
    return true;
}

void TavrelDistantObject::setConnection(std::shared_ptr<Connection> connection) {
    keepConnection(std::move(connection));
}

void TavrelDistantObject::setRecentException(std::optional<ns::Exception> exception) {
    recentException_ = std::move(exception);
}

void TavrelDistantObject::keepConnection(std::shared_ptr<Connection> connection) {
    connection_ = std::move(connection);
    if (connectionWatch_) {
        connectionWatch_->dead.store(nullptr);
        connectionWatch_->watched.store(connection_.get());
    }
}

void TavrelDistantObject::applyConnectionDeath() {
    if (connection_ && connectionWatch_ && connectionWatch_->dead.load() == connection_.get()) {
        dropConnection(Closing::Release);
    }
}

void TavrelDistantObject::dropConnection(Closing closing) {
    rootProxy_.reset();
    std::shared_ptr<Connection> connection = std::move(connection_);
    keepConnection(nullptr);
    if (connection && closing == Closing::Invalidate) {
        connection->invalidate();
    }
    std::optional<ns::Exception> death = connection ? connection->deathException() : std::nullopt;
    failOutstandingCalls(death.value_or(ns::Exception(
        ns::NSInvalidReceivePortException, "the connection was let go before the reply came")));
}

void TavrelDistantObject::failOutstandingCalls(const ns::Exception& failure) {
    if (!outstandingCalls_) {
        return;
    }
    for (auto& [id, call] : outstandingCalls_->takeAll()) {
        call.loop.post([calls = std::weak_ptr(outstandingCalls_), this,
                        completion = std::move(call.completion), failure] {
            if (calls.expired()) {
                return;
            }
            tavrel::ipc::CallOutcome outcome;
            outcome.exception = failure;
            finishCall(completion, std::move(outcome));
        });
    }
}

void TavrelDistantObject::finishCall(const tavrel::ipc::CallCompletion& completion,
                                     tavrel::ipc::CallOutcome outcome) const {
    if (outcome.exception) {
        reportFailedCall(*outcome.exception, 1);
    }
    completion(std::move(outcome));
}

// ---- Forwarding ------------------------------------------------------------------------

Argument TavrelDistantObject::forward(const std::string& selector, Arguments arguments) {
    return forwardIfAnswered(selector, std::move(arguments)).value_or(Argument());
}

std::optional<Argument> TavrelDistantObject::forwardIfAnswered(const std::string& selector,
                                                               Arguments arguments) {
    if (form_ == Form::Canonical) {
        recentException_.reset();
    }
    checkForwardable(selector, arguments);
    // A one-way call waits for nothing but room; on a thread that serves others it does not wait
    // for a full backlog either, and fails instead, as it would after the wait.
    const BacklogWait wait =
        methodSignatureForSelector(selector)->isOneWay() && servingThreadRole() != nullptr
            ? BacklogWait::Never
            : BacklogWait::UpToTimeout;
    std::optional<Argument> result;
    const int attempts = retryAfterException_ ? kAttemptsWhenRetrying : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            const std::shared_ptr<Proxy> proxy = rootProxy(wait);
            if (proxy == nullptr) {
                break; // nobody serves the name: a zero answer, and nothing to report
            }
            Arguments sent = attempt < attempts ? arguments : std::move(arguments);
            result = proxy->send(selector, std::move(sent));
            break;
        } catch (const ns::Exception& exception) {
            reportFailedCall(exception, attempt);
            // The connection may have timed out with a reply still on its way; a later call
            // must never read it, so the connection goes with the proxy.
            dropConnection(Closing::Invalidate);
            if (attempt < attempts) {
                std::this_thread::sleep_for(kPauseBetweenAttempts);
                continue;
            }
            recentException_ = exception;
        }
    }
    if (!persistConnection_) {
        dropConnection(Closing::Invalidate);
    }
    return result;
}

bool TavrelDistantObject::forwardAsync(const std::string& selector, Arguments arguments,
                                       tavrel::ipc::CallCompletion completion) {
    if (form_ == Form::Canonical) {
        recentException_.reset();
    }
    checkForwardable(selector, arguments);
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        throw std::logic_error("a call is sent without waiting only from a thread with a run loop");
    }
    try {
        // A caller that must not wait must not wait for a full backlog either: the call then
        // fails at once, as one the service could not take.
        const std::shared_ptr<Proxy> proxy = rootProxy(BacklogWait::Never);
        if (proxy == nullptr) {
            return false;
        }
        if (!proxy->connection()->isScheduled()) {
            proxy->connection()->scheduleOn(*loop);
        }
        proxy->connection()->setBatchesCallsSentWithoutWaiting(batchesCalls_);
        const std::uint64_t id = outstandingCalls_->add(std::move(completion), loop->ref());
        try {
            // The completion may name this object; it must not run once the object is gone,
            // even where another object shares the proxy.
            proxy->sendAsync(selector, std::move(arguments),
                             [calls = std::weak_ptr(outstandingCalls_), id,
                              this](tavrel::ipc::CallOutcome outcome) {
                                 const std::shared_ptr<OutstandingCalls> outstanding = calls.lock();
                                 if (!outstanding) {
                                     return;
                                 }
                                 if (std::optional<OutstandingCalls::Call> call =
                                         outstanding->take(id)) {
                                     finishCall(call->completion, std::move(outcome));
                                 }
                             });
        } catch (...) {
            // The caller hears of this failure from the answer, not from the completion.
            outstandingCalls_->take(id);
            throw;
        }
        return true;
    } catch (const ns::Exception& exception) {
        reportFailedCall(exception, 1);
        dropConnection(Closing::Invalidate);
        recentException_ = exception;
        return false;
    }
}

void TavrelDistantObject::checkForwardable(const std::string& selector,
                                           const Arguments& arguments) const {
    const Method* method = methodSignatureForSelector(selector);
    if (method == nullptr) {
        throw ns::Exception(ns::NSInvalidArgumentException, tavrel::ipc::unrecognizedSelectorReason(
                                                                "TavrelDistantObject", selector));
    }
    if (std::optional<std::string> mismatch = method->mismatch(arguments)) {
        throw ns::Exception(ns::NSInvalidArgumentException, *mismatch);
    }
}

void TavrelDistantObject::reportFailedCall(const ns::Exception& exception, int attempt) const {
    if (form_ == Form::Older) {
        programLog().log(log::Level::Warning,
                         "An exception was encountered while messaging the server: " +
                             exception.name);
        return;
    }
    tavrel_secure_log(kTavrelDistantObjectLogIdentity,
                      "An exception was encountered while messaging the server: %s. Retrying: %d "
                      "attempt(s)",
                      exception.name.c_str(), attempt);
}

Argument TavrelDistantObject::invoke(const std::string& selector, Arguments arguments,
                                     const CallContext&) {
    return forward(selector, std::move(arguments));
}

const ProtocolChecker* TavrelDistantObject::poser() const {
    if (!poser_ && protocol_ != nullptr) {
        poser_ = std::make_unique<ProtocolChecker>(nullptr, *protocol_);
    }
    return poser_.get();
}

const Method* TavrelDistantObject::methodSignatureForSelector(std::string_view selector) const {
    const ProtocolChecker* checker = poser();
    return checker != nullptr ? checker->protocol().method(selector) : nullptr;
}

bool TavrelDistantObject::respondsToSelector(std::string_view selector) const {
    return methodSignatureForSelector(selector) != nullptr;
}

// ---- Connection delegate ---------------------------------------------------------------

bool TavrelDistantObject::connectionShouldMakeNewConnection(tavrel::ipc::Server&, Connection&) {
    return false;
}

pl::Data TavrelDistantObject::authenticationDataForComponents() {
    return systemProfileData();
}

bool TavrelDistantObject::authenticateComponentsWithData(const pl::Data& data) {
    return isProfileData(KVQProfileKind::Client, data);
}

} // namespace tavrel
