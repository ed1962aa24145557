// TavrelDistantObject: the suite's client of one distributed-objects service. It stands in for the
// service's root object: callers send it the selectors of the service's protocol (forward, or the
// typed methods of a subclass), and it looks the service up by its registered name when first
// needed, forwards only what the protocol declares, swallows the failures of a dead or absent
// server (zero result, the exception kept in recentException, one secure-log record per attempt)
// and connects again on the next call after the server has died or restarted.
//
// Peer checks: the client sends systemProfileData with every request and accepts only replies
// carrying clientProfileData (profile_data.h); and, what actually counts, it connects only to a
// server running as one of trustedServerUids (the kernel's word; by default root or this
// process's effective user), and hears the start-up notification only from those users.
//
// Threads: a proxy is not locked; use it from one thread at a time. Its start-up notification is
// heard on the main run loop, so a proxy made on the main thread while that thread has its run
// loop observes it, and then belongs to the main thread (use and destroy it there). A proxy made
// anywhere else does not observe it: it still works, and reconnects after a failed call or once
// its connection has died.
//
// Not for: serving (see connection_authenticator.h for the server's delegate), nor deciding what
// the peer may do.
#pragma once

#include "foundation/logger/logger.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/proxy.h"
#include "platform/notify/distributed_center.h"
#include "platform/notify/local_center.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrel {

// Sender identity of the proxies' logger and of their secure-log records.
inline constexpr const char* kTavrelDistantObjectLogIdentity = "Tavrel Distant Object";
inline constexpr const char* kTavrelDistantObjectLogFacility =
    "com.tavrel.tervola.libTavrelDistantObject";

class TavrelDistantObject : public tavrel::ipc::DistantObject,
                            public tavrel::ipc::ConnectionDelegate {
  public:
    enum class RetryAfterException { No, Yes };
    // The form of the class a program carries. Older, the form of the update daemon, Kinbolt
    // and Tollmark: one attempt per call; a failed call is written through the program's own
    // log (its name, a copy on standard error) without an attempt count; no logger reference
    // is kept; and recentException stays until the next failed call.
    enum class Form { Canonical, Older };

    // init: an unconfigured object; every forwarded selector is unrecognised.
    TavrelDistantObject();
    // initWithName:protocolName:startUpNotificationName: (the designated initialiser). When the
    // service name is missing or the protocol name names no protocol registered in the process,
    // the object stays unconfigured (no logger, no observers). Does not connect.
    TavrelDistantObject(std::optional<std::string> name, std::optional<std::string> protocolName,
                        std::optional<std::string> startUpNotificationName);
    // ...withRetryAfterException: also sets the process-wide time-out to 60 s for every
    // connection any proxy makes from now on, and retries failed calls (5 attempts, 0.5 s apart).
    TavrelDistantObject(std::optional<std::string> name, std::optional<std::string> protocolName,
                        std::optional<std::string> startUpNotificationName,
                        RetryAfterException retryAfterException);
    // initWithName:protocolName:startUpNotificationName: of the given form.
    TavrelDistantObject(std::optional<std::string> name, std::optional<std::string> protocolName,
                        std::optional<std::string> startUpNotificationName, Form form);
    ~TavrelDistantObject() override;
    TavrelDistantObject(const TavrelDistantObject&) = delete;
    TavrelDistantObject& operator=(const TavrelDistantObject&) = delete;

    // ---- Forwarding ----------------------------------------------------------------------
    // forwardInvocation: sends a selector of the protocol to the service. On a thread that
    // serves others (serving_thread.h) a one-way call never waits for a full backlog: it fails.
    // Clears recentException (the canonical form); raises ns::Exception NSInvalidArgumentException
    // (nothing sent) for a selector the protocol does not declare, or arguments that do not fit its
    // declaration. Answers nil when the service is absent (no log, no exception) or when the call
    // failed (then recentException holds why); nil for one-way methods.
    tavrel::ipc::Argument forward(const std::string& selector, tavrel::ipc::Arguments arguments);
    // The same, but nullopt when the service did not answer (absent, or the call failed), so
    // that a caller can tell that from a zero answer.
    std::optional<tavrel::ipc::Argument> forwardIfAnswered(const std::string& selector,
                                                           tavrel::ipc::Arguments arguments);
    // Sends a two-way selector of the protocol without waiting for its reply, for a caller that
    // must not hold its run loop: the connection is scheduled on the calling thread's run loop
    // (which must exist, and keep it), and `completion` runs once, later, on that loop with the
    // result or with the exception that ended the call (NSPortTimeoutException after the reply
    // time-out; the connection's death; or, as soon as this object lets the connection go while
    // the reply is due, the reason it did: the connection's death, such as another call's
    // time-out that closed it, or NSInvalidReceivePortException when the service restarted),
    // never after this object is gone. True when the call went out;
    // false when the service is absent (nothing to report) or sending failed (recentException
    // holds why, as for forward); the completion then never runs. One attempt, also for a
    // retrying object; a connection with calls outstanding stays whatever
    // shouldPersistConnection says. Raises as forward does for an undeclared selector.
    bool forwardAsync(const std::string& selector, tavrel::ipc::Arguments arguments,
                      tavrel::ipc::CallCompletion completion);
    // forward(), so that the proxy can be handed on as the service's object.
    tavrel::ipc::Argument invoke(const std::string& selector, tavrel::ipc::Arguments arguments,
                                 const tavrel::ipc::CallContext& context) override;

    // YES for every selector the protocol declares.
    bool respondsToSelector(std::string_view selector) const;
    // The protocol's declaration of the selector, or nullptr.
    const tavrel::ipc::Method* methodSignatureForSelector(std::string_view selector) const;
    // A protocol checker over no target and the named protocol, built on first use; nullptr for
    // an unconfigured object.
    const tavrel::ipc::ProtocolChecker* poser() const;

    // ---- Properties ----------------------------------------------------------------------
    // The remote root proxy, connecting first when none is held: nullptr when the service is
    // not registered. Raises ns::Exception when connecting fails otherwise (for example
    // NSFailedAuthenticationException for a server of an untrusted user).
    std::shared_ptr<tavrel::ipc::Proxy> rootProxy();
    void setRootProxy(std::shared_ptr<tavrel::ipc::Proxy> rootProxy);
    const std::string& remoteServerName() const { return remoteServerName_; }
    const std::string& protocolName() const { return remoteProtocolString_; }
    const std::optional<std::string>& serverDidStartNotificationName() const {
        return serverDidStartNotificationName_;
    }
    // The current connection, or nullptr.
    std::shared_ptr<tavrel::ipc::Connection> connection();
    // Takes over `connection`, a live connection to this proxy's service that another proxy
    // made (as distributed objects share one connection per service in a process, so that calls
    // through several proxies stay in order): this proxy becomes its delegate and calls through
    // its root object. False (nothing changed) for an unconfigured proxy or a dead connection.
    bool adoptConnection(std::shared_ptr<tavrel::ipc::Connection> connection);
    void setConnection(std::shared_ptr<tavrel::ipc::Connection> connection);
    // The exception that ended the most recent forwarded call, or nullopt.
    const std::optional<ns::Exception>& recentException() const { return recentException_; }
    void setRecentException(std::optional<ns::Exception> exception);
    // Keep the connection between calls (true after construction); false: one connection per
    // call, invalidated when the call ends.
    bool shouldPersistConnection() const { return persistConnection_; }
    void setPersistConnection(bool persist) { persistConnection_ = persist; }
    bool retryAfterException() const { return retryAfterException_; }
    bool isConfigured() const { return protocol_ != nullptr; }
    Form form() const { return form_; }

    // Users the server may run as, for the next connection and for start-up notifications.
    // Empty (the default): root or this process's effective user.
    const std::vector<uid_t>& trustedServerUids() const { return trustedServerUids_; }
    void setTrustedServerUids(std::vector<uid_t> uids) { trustedServerUids_ = std::move(uids); }

    // The process-wide request and reply time-out, in seconds, of every connection a proxy makes:
    // 10 until a retrying proxy is made, 60 after.
    static double processTimeout();
    // This proxy's own time-out (connect, request and reply), in seconds, for its next
    // connection; nullopt (the default): the process-wide one. For callers that must not wait
    // the process-wide time-out, such as a GUI thread.
    const std::optional<double>& timeout() const { return timeout_; }
    void setTimeout(std::optional<double> seconds) { timeout_ = seconds; }
    // Whether the calls forwarded without waiting in one pass of the run loop go out together
    // at its end (ipc::Connection::setBatchesCallsSentWithoutWaiting); false by default.
    void setBatchesCallsSentWithoutWaiting(bool batches) { batchesCalls_ = batches; }

    // ---- Notifications -------------------------------------------------------------------
    // serverDidStart: the service has (re)started: drops the proxy and the connection, so that
    // the next call reaches the new instance, and fails the calls sent without waiting that are
    // still due (their replies cannot come any more). Subclasses that override it call this first.
    // Not called for a start-up notice posted by the process this object is connected to now.
    virtual void serverDidStart();

    // ---- Connection delegate -------------------------------------------------------------
    // A client never accepts connections: NO.
    bool connectionShouldMakeNewConnection(tavrel::ipc::Server& parent,
                                           tavrel::ipc::Connection& newConnection) override;
    // systemProfileData().
    pl::Data authenticationDataForComponents() override;
    // Whether data equals clientProfileData() byte for byte.
    bool authenticateComponentsWithData(const pl::Data& data) override;

  private:
    // Whether connecting may wait while the service's backlog is full.
    enum class BacklogWait { UpToTimeout, Never };
    std::shared_ptr<tavrel::ipc::Proxy> rootProxy(BacklogWait wait);
    struct ConnectionWatch;
    struct StartUpLink;
    struct OutstandingCalls;
    enum class Closing { Release, Invalidate };

    void configure(std::optional<std::string> name, const std::optional<std::string>& protocolName,
                   std::optional<std::string> startUpNotificationName);
    void observeStartUp();
    void stopObservingStartUp();
    bool isStartUpSenderTrusted(uid_t sender) const;
    bool isConnectedTo(pid_t server) const;
    void applyConnectionDeath();
    // Raises NSInvalidArgumentException unless the protocol declares `selector` for `arguments`.
    void checkForwardable(const std::string& selector,
                          const tavrel::ipc::Arguments& arguments) const;
    void reportFailedCall(const ns::Exception& exception, int attempt) const;
    void dropConnection(Closing closing);
    void keepConnection(std::shared_ptr<tavrel::ipc::Connection> connection);
    // Ends every call sent without waiting that is still due with `failure`, on the loop each was
    // sent from and never inside this call: their replies went with the connection let go.
    void failOutstandingCalls(const ns::Exception& failure);
    void finishCall(const tavrel::ipc::CallCompletion& completion,
                    tavrel::ipc::CallOutcome outcome) const;

    // Fields of the design, in its order.
    std::shared_ptr<tavrel::ipc::Proxy> rootProxy_;
    std::string remoteServerName_;
    std::string remoteProtocolString_;
    std::optional<std::string> serverDidStartNotificationName_;
    std::shared_ptr<tavrel::ipc::Connection> connection_;
    std::optional<ns::Exception> recentException_;
    bool persistConnection_ = false;
    bool retryAfterException_ = false;

    // Ours.
    const tavrel::ipc::Protocol* protocol_ = nullptr; // null: unconfigured
    mutable std::unique_ptr<tavrel::ipc::ProtocolChecker> poser_;
    std::vector<uid_t> trustedServerUids_;
    bool batchesCalls_ = false;
    std::optional<double> timeout_;
    Form form_ = Form::Canonical;
    LoggerReference logger_; // the canonical form's
    // Connections hold their delegate weakly: this handle shares nothing but its lifetime with
    // the object, so a connection that outlives the object finds its delegate gone.
    std::shared_ptr<tavrel::ipc::ConnectionDelegate> delegateHandle_;
    // Shared with the observer of connection deaths, which other threads may run.
    std::shared_ptr<ConnectionWatch> connectionWatch_;
    tavrel::notify::LocalNotificationCenter::Registration connectionDeathObservation_;
    std::shared_ptr<StartUpLink> startUpLink_;
    // Shared with the completions handed to the connection, which find it gone with the object.
    std::shared_ptr<OutstandingCalls> outstandingCalls_;
    tavrel::notify::DistributedNotificationCenter::Registration startUpObservation_;
};

} // namespace tavrel
