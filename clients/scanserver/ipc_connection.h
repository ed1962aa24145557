// IPCConnection: property-list messages over one AF_UNIX stream socket, the transport of the scan
// socket, the quarantine socket and the worker socket pair. Each frame is the shared codec's
// (platform/ipc/frame.h): a 4-byte big-endian length and a binary property list whose root is a
// message (a dictionary) or a list of messages (an array of dictionaries), at most
// tavrel::ipc::kMaxFramePayload bytes on every channel.
//
// For: framing, delivery to a delegate, ordered non-blocking output, the peer's kernel-verified
// identity, and the scan socket's path. Not for: what the messages mean (scan_server_constants.h
// and the handlers).
//
// Fairness: each pass of the owner's loop delivers at most a few messages of one connection and
// reads at most one chunk from it, so every connection of the loop takes its turn; a connection
// of a serving end (OutputBackpressure::PauseReading) whose output waits unwritten beyond
// kPauseReadingAbove is not read at all until its output is down to kResumeReadingAt, so a peer
// that writes requests and reads no answers has no more of them served (and its connection ends
// at kStallLimit). Messages a peer sent before it closed
// its end are still delivered.
//
// What ends a connection: end of file, a bad frame (length 0 or above the cap, undecodable, an
// array element that is not a dictionary), a received "ScanRemoved" message, a write that fails
// or makes no progress for kStallLimit, more than kMaxQueuedOutput bytes waiting to be written,
// close(), or the object's release. The delegate hears connectionTerminated once, on the owner
// thread, whatever the cause.
//
// Threads: a connection belongs to the thread whose run loop created it (the owner): reading,
// the delegate's calls, setDelegate, flushOutput and close run there, and the connection should
// be released there. sendMessage and sendMessageList may be called from any thread; a private
// output thread, started with the first frame queued, writes the queued frames in order, in
// pieces of at most kWritePiece bytes, so a slow reader never blocks a sender. A connection that
// is never answered (a peer that connects and closes at once) costs no thread. close() shuts the
// socket down, joins the output thread and only then closes the descriptor, so no write ever
// reaches a reused descriptor number.
#pragma once

#include "platform/ipc/frame.h"
#include "platform/plist/value.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavrel::scanclient {

class IPCConnection;

class IPCConnectionDelegate {
  public:
    virtual ~IPCConnectionDelegate() = default;
    virtual void connectionTerminated(IPCConnection& connection) = 0;
    virtual void connectionDidReceiveMessage(IPCConnection& connection,
                                             const pl::Dictionary& message) = 0;
};

// Whether reading waits while this end's output backs up. Only the serving end of a connection
// pauses: were both ends to pause, two peers writing more than they read would wait on each other
// for ever.
enum class OutputBackpressure { KeepReading, PauseReading };

// Who may connect to a server's listening socket.
enum class SocketReach { EveryUser, RootOnly };

class IPCConnection : public std::enable_shared_from_this<IPCConnection> {
  public:
    // A write piece, and how long a full socket may make no progress before the connection is
    // given up (5000 tries 500 microseconds apart).
    static constexpr std::size_t kWritePiece = 2048;
    static constexpr std::chrono::milliseconds kStallLimit{2500};
    // Output waiting beyond one largest frame means the peer does not read: the connection ends.
    static constexpr std::size_t kMaxQueuedOutput = ipc::kMaxFramePayload + ipc::kFrameHeaderSize;
    // Output backlog at which reading pauses, and at which it resumes.
    static constexpr std::size_t kPauseReadingAbove = 64 * 1024;
    static constexpr std::size_t kResumeReadingAt = 16 * 1024;
    // How long flushOutput waits.
    static constexpr std::chrono::milliseconds kFlushWait{1000};

    // A connection on a connected stream socket, reading on the calling thread's run loop (which
    // must exist). The delegate is not owned and must be cleared (setDelegate(nullptr)) before it
    // goes. Null, with the socket closed and the cause logged, when the kernel cannot tell who
    // the peer is: that one connection is refused, nothing else.
    static std::shared_ptr<IPCConnection>
    create(UniqueFd socket, IPCConnectionDelegate* delegate,
           OutputBackpressure backpressure = OutputBackpressure::KeepReading);
    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    void setDelegate(IPCConnectionDelegate* delegate);
    IPCConnectionDelegate* delegate() const { return delegate_; }
    bool isOpen() const;
    // The peer's identity when it connected (socket pairs: the creator's).
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    pid_t pid() const { return pid_; }
    // Both the peer's user and group are 0.
    bool isRoot() const { return uid_ == 0 && gid_ == 0; }

    // Encodes and queues one frame; nothing on a closed connection. Raises ns::Exception
    // "NSPropertyListSerializationError" when the message cannot be encoded and
    // "NSInternalInconsistencyException" when it is larger than the cap; nothing is queued then.
    void sendMessage(const pl::Dictionary& message);
    void sendMessageList(const pl::Array& messages);
    // Sends {"ThreatInfoList": threats} under the given message type ("ThreatList" unless said).
    void sendThreatInfoList(const pl::Array& threats);
    // Waits up to `wait` for the output thread to write everything queued; true when done.
    bool flushOutput(std::chrono::milliseconds wait = kFlushWait);
    // Ends the connection and tells the delegate; harmless when closed already.
    void close();

    // A socket connected to the path (a machine path, already resolved), or an empty descriptor
    // with nothing left open when the path is too long or nobody listens there.
    static UniqueFd clientSocketForPath(const std::string& path);
    // A server's socket at `path` (the scan or the quarantine socket, resolved) as a client of
    // the calling identity reaches it: root through the server's root-only twin
    // (rootOnlySocketPath), so that other users' connections waiting on the shared socket never
    // hold root up, or through `path` when nobody listens there; everyone else through `path`.
    static UniqueFd clientSocketForServer(const std::string& path);
    // The root-only twin of a server's socket: "<path>.root", served by the same server.
    static std::string rootOnlySocketPath(const std::string& path);
    // A listening socket bound to the path; the socket file's permissions are 0777 less `mask`
    // (0: every local user may connect). A stale file at the path is replaced; a path another
    // process listens at is left to it. The socket blocks in accept(). Raises
    // ns::Exception "NSInternalInconsistencyException" on failure.
    static UniqueFd serverSocketForPath(const std::string& path, mode_t mask);
    // The listening socket of a server on a run loop (the scan and the quarantine sockets and
    // their root-only twins): as serverSocketForPath with mask 0 (every local user may connect)
    // or 077 (root alone), and non-blocking, so that accepting never waits. Raises ns::Exception
    // "NSInternalInconsistencyException" ("could not create server socket: ...") on failure,
    // with nothing left at the path.
    static UniqueFd listeningSocketForServer(const std::string& path,
                                             SocketReach reach = SocketReach::EveryUser);
    // The scan socket path of this process, as the suite names it ("/var/run/com.tavrel.kvq.scan"
    // until replaced); resolve it under the root prefix before use.
    static std::string socketPath();
    static void setSocketPath(std::string path);

    // The connection as named in log lines.
    std::string description() const;

  private:
    IPCConnection(UniqueFd socket, IPCConnectionDelegate* delegate, uid_t uid, gid_t gid, pid_t pid,
                  OutputBackpressure backpressure);
    void start();
    // One turn of this connection on the owner's loop (readable(), or a continuation).
    void servePass();
    // Delivers the next message waiting in the reader or the list frame being delivered, reading
    // at most one chunk when none waits; false when nothing was delivered (nothing waits, the
    // chunk was read already this pass, or the connection ended).
    bool deliverNext(bool* readThisPass);
    // Delivers one decoded root; false when it ended the connection. A list's messages wait in
    // pendingList_ and go one per call of deliverNext.
    bool deliver(pl::Value root);
    bool deliverOne(const pl::Dictionary& message);
    // Pauses reading while the output backlog is over kPauseReadingAbove; true when paused.
    bool pauseReadingWhileOutputWaits();
    // After a pass: reads on when the socket has more, or posts the next pass when messages
    // wait in the connection already (the socket will not say so).
    void scheduleNextPass();
    void watchReadable(bool watch);
    void queueFrame(std::vector<std::uint8_t> frame);
    // With outputMutex_ held: the output thread runs (started at the first frame); false, with
    // the reason, when it cannot be started.
    bool startOutputThread(std::string* failure);
    void outputThread();
    // Writes one frame in pieces; false when the socket failed or stalled.
    bool writeFrame(const std::vector<std::uint8_t>& frame);
    // From the output thread: the owner's loop serves a pass, which reads again.
    void resumeReading();
    // From any thread: ends the connection on the owner thread.
    void closeSoon(const std::string& why);

    UniqueFd socket_;
    const int fdNumber_; // for log lines, readable from any thread
    IPCConnectionDelegate* delegate_;
    const uid_t uid_;
    const gid_t gid_;
    const pid_t pid_;
    const OutputBackpressure backpressure_;
    std::thread::id owner_;
    RunLoopRef ownerLoop_;
    FdSource readSource_;
    ipc::FrameDecoder decoder_;
    // Owner thread: the rest of a list frame, the peer's end seen (what it sent before goes on
    // being delivered), a pass posted, and whether the read source watches the socket.
    std::optional<pl::Array> pendingList_;
    std::size_t pendingIndex_ = 0;
    bool peerEnded_ = false;
    bool passPosted_ = false;
    bool readWatched_ = true;
    bool closed_ = false; // owner thread

    // Output: the mutex guards the members below it; the output thread never holds it while
    // writing.
    mutable std::mutex outputMutex_;
    std::condition_variable outputChanged_;
    std::deque<std::vector<std::uint8_t>> outputQueue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;  // the output thread holds the queue's first frame
    bool stopping_ = false; // no more output: closing, or the socket failed
    bool closeRequested_ = false;
    bool readPaused_ = false;  // reading waits for the output thread to drain the backlog
    std::thread outputThread_; // started and taken for joining under the mutex
};

} // namespace tavrel::scanclient
