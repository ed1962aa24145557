// One distributed-objects connection: a stream socket to a peer process over which each side
// calls the other side's objects. A client gets one with connectWithRegisteredName and talks to
// the service's root object through rootProxy(); a Server (server.h) makes one per accepted
// client and vends its root object on it.
//
// Threads
// - Calls (Proxy::invoke) may be made from any thread, with or without a run loop. A two-way
//   call writes its request, then waits on the socket (poll, with the reply time-out) for its
//   reply. While it waits it serves the peer: calls that arrive on this connection meanwhile are
//   dispatched (reply mode), so the peer may call back into objects passed to it, and those
//   callbacks may call the peer again, to any depth. One-way calls return once written.
// - A connection scheduled on a run loop (scheduleOn; every server-side connection is) is read by
//   that loop when no thread waits on it, and every incoming call is dispatched on the loop's
//   thread: by the loop, or by that thread itself while it waits in a call (nested callbacks).
//   Another thread waiting on it reads for everyone but leaves the dispatching to the loop thread.
// - A connection not scheduled dispatches incoming calls only on threads waiting in a call on it;
//   at other times they wait in the socket.
// - A loop serves each connection a bounded share per pass: it dispatches at most a few calls,
//   and reads no more from the socket while calls it has read wait, so one peer's burst delays
//   the loop's other clients by a few calls at most. Frames are decoded one at a time.
// - Connection death (peer closed, read or write error, malformed or oversized frame, a frame not
//   finished within the request time-out, time-out, invalidate()) posts
//   NSConnectionDidDieNotification on LocalNotificationCenter::defaultCenter() with the
//   connection as object, once, on the thread that found it; every waiting call then raises.
//   One-way calls that arrived before the death are still dispatched (a one-way write followed
//   by a close is not lost); two-way calls of a peer that is gone or has hung up are dropped,
//   as nobody is left to take their answers.
// - Every other member function may be called from any thread, except scheduleOn (the loop's).
//
// - A handler may answer a two-way call later, from any thread (CallContext::deferReply): the
//   dispatching thread goes on with other calls meanwhile, and the caller waits as for any reply.
// - A call may also be sent without waiting (sendInvocationAsync, through Proxy::sendAsync), on
//   the thread of the loop the connection is scheduled on: it returns once the request is
//   written or queued (the loop writes the rest; a batching connection writes the calls of one
//   pass together at its end, see setBatchesCallsSentWithoutWaiting), any number may be
//   outstanding, and each reply is matched to its call by sequence number, in whatever order
//   the peer answers. Its completion runs once, on the loop, never inside the call that sent it:
//   with the result, with the remote exception, with NSPortTimeoutException when no reply came
//   within the call's time-out (the connection stays: a late reply is recognised by its number
//   and dropped), or with the death's exception when the connection dies. A completion whose owner
//   abandoned it (abandonCallsOf, as a proxy does when it goes) never runs; its reply is dropped
//   when it comes. A peer that leaves more than kMaxUnansweredCalls abandoned calls unanswered
//   loses the connection.
//
// Failures raise ns::Exception: NSPortTimeoutException (time-out; the connection is closed, so a
// late reply can never be taken for a later call's), NSInvalidSendPortException (the connection
// is dead, or died while writing), NSInvalidReceivePortException (it died while waiting for the
// reply), NSFailedAuthenticationException (the delegate refused the reply), and whatever
// exception the remote handler raised, with its name and reason.
//
// Not for: the meaning of any call; services check their callers through CallContext::caller.
#pragma once

#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/frame_reader.h"
#include "platform/ipc/object_table.h"
#include "platform/ipc/output_queue.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/ipc/protocol.h"
#include "platform/ipc/timeouts.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel::ipc {

class Proxy;

// Posted on the process's local notification centre when a connection dies.
inline constexpr const char* NSConnectionDidDieNotification = "NSConnectionDidDieNotification";

// Calls sent without waiting that timed out or were abandoned and whose replies are still due;
// beyond this the peer is taken for one that no longer answers.
inline constexpr std::size_t kMaxUnansweredCalls = 1024;

struct ConnectOptions {
    // Users the server may run as. Empty: root or this process's effective user.
    std::vector<uid_t> trustedServerUids;
    // How long a full backlog may hold the connect. Unset: the default request time-out; zero:
    // no wait at all, for a thread that must not wait (a full backlog then times out at once).
    std::optional<Timeout> connectTimeout = std::nullopt;
};

class Connection : public std::enable_shared_from_this<Connection> {
    struct PrivateTag {};

  public:
    // The connection to the service registered under name on this machine, with the
    // process-wide time-outs; nullptr when no such service is registered or listening (no
    // exception: an absent service is an ordinary answer). Raises
    // NSFailedAuthenticationException when the server runs as a user the options do not trust,
    // NSPortTimeoutException when the server's backlog stays full for the request time-out.
    static std::shared_ptr<Connection>
    connectWithRegisteredName(std::string_view name, const ConnectOptions& options = {});
    // Wraps a connected AF_UNIX stream socket (made non-blocking here); nullptr and *error when
    // the peer's credentials cannot be read.
    static std::shared_ptr<Connection> withSocket(UniqueFd socket, std::string* error = nullptr);

    Connection(PrivateTag, UniqueFd socket, PeerCredentials peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A proxy for the peer's root object (object 0). Give it the protocol
    // (Proxy::setProtocolForProxy) to have undeclared selectors refused before any traffic.
    std::shared_ptr<Proxy> rootProxy();

    // The object this side answers as its root; nullptr (the default) answers every call to the
    // root with NSInvalidArgumentException.
    void setRootObject(std::shared_ptr<DistantObject> root);
    std::shared_ptr<DistantObject> rootObject() const;

    void setDelegate(std::weak_ptr<ConnectionDelegate> delegate);
    std::weak_ptr<ConnectionDelegate> delegate() const;

    void setRequestTimeout(Timeout timeout);
    Timeout requestTimeout() const;
    void setReplyTimeout(Timeout timeout);
    Timeout replyTimeout() const;

    // The peer process as the kernel saw it when the socket was connected (for a client: the
    // server as it was when it started listening).
    const PeerCredentials& peerCredentials() const { return peer_; }

    bool isValid() const;
    // Closes the connection (see the top of this file); idempotent.
    void invalidate();
    // Whether the peer has shut its end, as the kernel knows it now, even before the connection
    // has read that end: nothing more, no reply either, will come from it. Any thread.
    bool peerHasHungUp() const;
    // What calls on the connection raise now that it is dead, with the reason it died; nullopt
    // while it lives.
    std::optional<ns::Exception> deathException() const;

    // Lets `loop` read the connection and dispatch its incoming calls when no thread waits in a
    // call on it. Call on the loop's thread, at most once.
    void scheduleOn(RunLoop& loop);

    // Incoming frames longer than this end the connection (kMaxFramePayload unless set). Call
    // before the connection is scheduled or used.
    void setMaxIncomingFrame(std::size_t bytes);

    // Sends `selector` to the peer's object `target` and answers the result (nil for one-way).
    // Used by Proxy, which checks the protocol first.
    Argument sendInvocation(std::uint64_t target, const std::string& selector, Arguments arguments,
                            Delivery delivery);
    // Sends each of `calls` as a two-way call to `target`, all before waiting for any reply, and
    // answers their outcomes in order (see Proxy::sendAll). Used by Proxy, which checks the
    // protocol first.
    std::vector<CallOutcome> sendInvocations(std::uint64_t target, std::vector<Invocation> calls);
    // Sends `selector` as a two-way call without waiting for its reply (see the top of this
    // file); `completion` belongs to `owner` until it has run. Loop thread only (std::logic_error
    // elsewhere, or when the connection is not scheduled). Raises what the waiting call raises
    // while sending (NSInvalidSendPortException on a dead connection or one that dies while
    // writing, NSInvalidArgumentException for arguments that cannot be encoded); the completion
    // then never runs. Used by Proxy.
    void sendInvocationAsync(std::uint64_t target, const std::string& selector, Arguments arguments,
                             Timeout timeout, const void* owner, CallCompletion completion);
    // Batching (off by default): the calls sent without waiting in one pass of the loop are
    // written together at the end of the pass, or once 64 KiB of them wait, instead of one
    // write each. For a connection that carries many small calls at once; a program that quits
    // right after sending must not batch, as its calls would not go out. Loop thread only.
    void setBatchesCallsSentWithoutWaiting(bool batches) {
        loopAffinity_.check();
        batchesCallsSentWithoutWaiting_ = batches;
    }
    // Forgets the completions of `owner`'s outstanding calls: none of them runs after this
    // returns (one running on another thread meanwhile is waited for). Any thread.
    void abandonCallsOf(const void* owner);
    bool isScheduled() const { return homeThread_.load() != std::thread::id{}; }

  private:
    friend class Proxy;
    friend class Server;
    friend class DeferredReply;

    struct PendingReply {
        std::optional<Message> reply;
    };
    // A call sent without waiting. Its completion is empty once it was abandoned or timed out;
    // the entry stays until the reply comes, so that the reply is known for one and dropped.
    struct AsyncCall {
        const void* owner = nullptr;
        std::string selector;
        CallCompletion completion;
        Timeout timeout;
        Clock::TimePoint deadline;
    };
    // A completion due to run on the loop, with the reply, or with the failure.
    struct FinishedCall {
        const void* owner = nullptr;
        std::string selector;
        CallCompletion completion;
        std::optional<Message> reply;
        std::optional<ns::Exception> failure;
    };
    struct LoopAttachment;

    // Outgoing.
    // The call's frame is written into `frame`, replacing what it held.
    void encodeCall(std::uint64_t target, const std::string& selector, Arguments& arguments,
                    Delivery delivery, std::uint64_t* sequence, std::vector<std::uint8_t>& frame);
    // Into `encoded`, whose earlier operands are written over (see encodeOperandInto).
    void encodeArgumentsInto(Arguments& arguments, pl::Array& encoded,
                             std::vector<std::uint64_t>* exported);
    Operand operandFor(Argument& argument, std::vector<std::uint64_t>* exported);
    void forgetExports(const std::vector<std::uint64_t>& exported);
    // Both take the frame as OutputQueue::push does.
    // `selector` names the call for the serving-thread check of a wait for room.
    void sendRequestFrame(std::vector<std::uint8_t>& frame, const std::string& selector);
    void sendResponseFrame(std::vector<std::uint8_t>& frame);
    void sendReply(std::uint64_t sequence, const std::string& selector, Argument result);
    void sendExceptionReply(std::uint64_t sequence, const std::string& name,
                            const std::string& reason);
    void flushPendingOutput();

    // Incoming.
    Message waitForReply(PendingReply& slot);
    // The result a reply carries, or raises what it means (refused, remote exception,
    // malformed).
    Argument resultOfReply(Message& reply, const std::string& selector);
    // Runs the completions of finished calls (loop thread, from a loop callback).
    void completeFinishedCalls();
    void failAsyncCallsLocked(const char* name, const std::string& reason);
    void expireAsyncCalls();
    void armAsyncDeadline(Clock::TimePoint deadline);
    bool readAsWaiter(std::chrono::steady_clock::time_point deadline);
    bool mayDispatchHereLocked() const;
    void dispatch(Message message);
    void dispatchCall(Message& message);
    Arguments decodeArguments(pl::Array& encoded);
    Argument decodeOperandToArgument(pl::Value& encoded);
    bool authenticate(const pl::Data& token);
    pl::Data outgoingToken();

    // Proxies.
    void proxyDropped(std::uint64_t id);

    // Death.
    void die(std::string reason, const char* exceptionName = ns::NSInvalidReceivePortException);
    [[noreturn]] void throwDeath() const;
    // Routes what was read: replies to their waiters or finished calls, calls to incoming_.
    struct Routed {
        bool queuedCalls = false;
        bool finishedCalls = false;
    };
    std::optional<std::string> routeLocked(std::vector<Message>& messages, Routed* routed);
    void setDeathHook(std::function<void()> hook);

    // Run loop (loop thread only, except postToLoop).
    void onLoopEvents(IoEvents events);
    void serveOnePass();
    void readOnLoop(std::size_t maxCalls);
    std::size_t dispatchQueued(std::size_t limit);
    void noticeHangUp();
    void continueNextPass();
    void watchFrameDeadline();
    void refreshLoopEvents();
    // Writes the calls sent without waiting in this pass once the pass is over, in one write.
    void postQueuedCallsFlush();
    void flushQueuedCalls();
    void postToLoop(std::function<void(Connection&)> task);
    bool onHomeThread() const { return homeThread_.load() == std::this_thread::get_id(); }

    UniqueFd socket_;
    const PeerCredentials peer_;
    std::atomic<Timeout::rep> requestTimeout_;
    std::atomic<Timeout::rep> replyTimeout_;
    std::atomic<std::uint64_t> nextSequence_{1};
    OutputQueue output_;
    // Touched only by the thread that holds the reader role (readerActive_).
    FrameReader reader_;
    // The loop's list of messages read in one pass, kept with its room for the next pass: a busy
    // client reads dozens of replies a pass, and growing the list anew each time costs more than
    // the messages. A server's holds one call a pass, and replies come only to calls of ours, so
    // no peer makes it grow on its own. Only readOnLoop touches it, on the loop's thread.
    std::vector<Message> loopReadMessages_;
    // Set once by scheduleOn (home_ first): the loop's thread, or the empty id.
    RunLoopRef home_;
    std::atomic<std::thread::id> homeThread_{};

    // Lock order: mutex_ is never held while calling out (handlers, delegate, notification
    // observers, proxy destructors) nor while doing I/O; OutputQueue's own mutex nests inside
    // nothing.
    mutable std::mutex mutex_; // guards every member below
    std::condition_variable changed_;
    bool valid_ = true;
    std::string deathReason_;
    const char* deathName_ = nullptr; // what calls waiting on a dead connection raise
    bool readerActive_ = false;
    std::map<std::uint64_t, PendingReply*> pending_;
    std::map<std::uint64_t, AsyncCall> asyncCalls_;
    std::size_t unansweredCalls_ = 0; // entries of asyncCalls_ without a completion
    std::deque<FinishedCall> finishedCalls_;
    // The owner whose completion runs now, and on which thread (abandonCallsOf waits for it).
    const void* completingOwner_ = nullptr;
    std::thread::id completingThread_;
    std::deque<Message> incoming_;
    ExportTable exports_;
    ImportTable imports_;
    std::weak_ptr<Proxy> rootProxy_;
    std::shared_ptr<DistantObject> root_;
    std::weak_ptr<ConnectionDelegate> delegate_;
    bool hasDelegate_ = false;
    bool loopReadPaused_ = false;
    // Set once the peer shut its end: its two-way calls still unread have nobody to answer to.
    mutable std::atomic<bool> peerHungUp_{false};
    bool batchesCallsSentWithoutWaiting_ = false; // loop thread only
    std::function<void()> onDeath_;               // set by Server

    // Loop thread only: bound to it by scheduleOn; the run-loop members above check it.
    ThreadAffinity loopAffinity_;
    std::unique_ptr<LoopAttachment> attachment_;
};

} // namespace tavrel::ipc
