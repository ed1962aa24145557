/*
 * Moves property-list messages over a Unix stream socket, reading and calling the delegate on the
 * owner's run loop and writing on a private thread. Input runs from servePass through deliverNext,
 * which feeds the decoder, to deliver and deliverOne; a pass ends by watching the socket again or
 * posting another pass. Output runs from the send methods through frameFor and queueFrame into a
 * queue that outputThread empties with writeFrame. The two sides meet under outputMutex_, where
 * the count of queued bytes pauses and resumes reading. Failures on the output side are posted to
 * the owner by closeSoon, so that close tears the connection down there.
 */
#include "clients/scanserver/ipc_connection.h"

#include "clients/scanserver/scan_server_constants.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/log/client.h"
#include "platform/plist/codec.h"
#include "platform/posix/unix_listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::scanclient {

namespace {

// Bytes taken from the socket at most once per pass.
constexpr std::size_t kReadChunk = 64 * 1024;
// Messages of one connection delivered per pass of its loop: every connection of the loop takes
// its turn, so nobody's request waits behind more than a few of each other client's.
constexpr std::size_t kMessagesPerPass = 4;

// Guards the path string: socketPath copies it and setSocketPath replaces it under this lock, so
// no caller sees a string half replaced.
std::mutex socketPathMutex;
std::string& socketPathStorage() {
    static std::string path = "/var/run/com.tavrel.kvq.scan";
    return path;
}

// The environment is looked up at the first call and the answer kept; setting the variable later
// in the process changes nothing.
bool loggingEnabled() {
    static const bool enabled = std::getenv("IPCConnectionLogging") != nullptr;
    return enabled;
}

void logLine(log::Level level, const std::string& text) {
    log::log(nullptr, level, text);
}

// A short text of a value for log lines. The authorization form is a credential of its maker and
// never reaches a log.
void describeInto(const pl::Value& value, std::string& out, int depth) {
    // Bounds the recursion on deeply nested input. The root is at depth 0, so a value inside 17
    // nested containers prints as "...".
    if (depth > 16) {
        out += "...";
        return;
    }
    switch (value.type()) {
    case pl::Type::Dictionary: {
        out += "{";
        bool first = true;
        for (const auto& [key, entry] : *value.ifDictionary()) {
            out += first ? "" : ", ";
            first = false;
            out += key + " = ";
            if (key == kAuthorizationFormKey) {
                out += "<redacted>";
            } else {
                describeInto(entry, out, depth + 1);
            }
        }
        out += "}";
        break;
    }
    case pl::Type::Array: {
        out += "(";
        bool first = true;
        for (const pl::Value& entry : *value.ifArray()) {
            out += first ? "" : ", ";
            first = false;
            describeInto(entry, out, depth + 1);
        }
        out += ")";
        break;
    }
    case pl::Type::String:
        out += "\"" + *value.ifString() + "\"";
        break;
    case pl::Type::Data:
        out += "<" + std::to_string(value.ifData()->size()) + " bytes>";
        break;
    case pl::Type::Boolean:
        out += *value.ifBool() ? "YES" : "NO";
        break;
    case pl::Type::Integer:
        if (const auto number = value.ifInteger()) {
            out += std::to_string(*number);
        } else {
            out += std::to_string(*value.ifUnsigned());
        }
        break;
    case pl::Type::Real:
        out += std::to_string(*value.ifReal());
        break;
    case pl::Type::Date:
        out += "<date>";
        break;
    case pl::Type::Null:
        out += "(null)";
        break;
    }
}

std::string describe(const pl::Value& value) {
    std::string out;
    describeInto(value, out, 0);
    return out;
}

[[noreturn]] void assertionFailure(const std::string& reason) {
    throw ns::Exception("NSInternalInconsistencyException", reason);
}

// The frame of a root, with the sender's errors: an encoding failure, or a payload over the cap.
std::vector<std::uint8_t> frameFor(const pl::Value& root, std::size_t messageCount, bool isList) {
    std::string error;
    auto frame = ipc::encodeFrame(root, &error);
    if (frame) {
        return std::move(*frame);
    }
    // encodeFrame fails for two reasons, and encoding again without the frame tells them apart: if
    // this fails too, the value cannot be encoded; if it succeeds, the payload was too large and
    // its size goes into the message.
    const pl::EncodeResult encoded = pl::encode(root, pl::Format::Binary);
    if (!encoded) {
        throw ns::Exception("NSPropertyListSerializationError", encoded.error);
    }
    const std::string size = std::to_string(encoded.bytes->size());
    assertionFailure(isList ? "Maximum message size exceeded (" + size + " bytes in " +
                                  std::to_string(messageCount) + " messages)"
                            : "Maximum message size exceeded (" + size + " bytes)");
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // A path as long as the array is refused too, so that the zero byte left by memset still ends
    // it. On Linux, where sun_path has 108 bytes, the longest path accepted has 107.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// A listening socket at the path, non-blocking; raises with the reason on failure.
UniqueFd listeningSocketAt(const std::string& path, mode_t mask) {
    UniqueFd socket;
    switch (listenOnUnixPath(path, 0777 & ~mask, &socket)) {
    case UnixListenResult::Listening:
        return socket;
    case UnixListenResult::AlreadyServed:
        assertionFailure(std::string("bind(): ") + std::strerror(EADDRINUSE));
    case UnixListenResult::Failed:
        break;
    }
    // errno must still be the one listenOnUnixPath left, so no call that may change it can go
    // between the switch and this test.
    if (errno == ENAMETOOLONG) {
        assertionFailure("socket path too long");
    }
    assertionFailure(std::string("listen(): ") + std::strerror(errno));
}

} // namespace

std::shared_ptr<IPCConnection> IPCConnection::create(UniqueFd socket,
                                                     IPCConnectionDelegate* delegate,
                                                     OutputBackpressure backpressure) {
    std::string error;
    const auto peer = ipc::peerCredentials(socket.get(), &error);
    if (!peer) {
        logLine(log::Level::Error, "getpeereid(): " + error);
        return nullptr;
    }
    // The connection's reads and its output thread's writes never block the loop; a socket that
    // cannot be made so is not served.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // The existing status flags are read first and kept, with O_NONBLOCK added to them. On failure
    // the early return destroys the socket parameter, which closes the descriptor.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) {
        logLine(log::Level::Error, std::string("fcntl(): ") + std::strerror(errno));
        return nullptr;
    }
    // Construction and start are two steps because start calls weak_from_this, which yields an
    // empty pointer until a shared_ptr owns the object. The constructor is private, which rules
    // out make_shared here.
    std::shared_ptr<IPCConnection> connection(new IPCConnection(
        std::move(socket), delegate, peer->uid, peer->gid, peer->pid, backpressure));
    connection->start();
    return connection;
}

// fdNumber_ is read from socket_ and so must stay declared after it. It keeps the number for log
// lines once close has reset socket_. The constructing thread becomes the owner, which the
// destructor compares against.
IPCConnection::IPCConnection(UniqueFd socket, IPCConnectionDelegate* delegate, uid_t uid, gid_t gid,
                             pid_t pid, OutputBackpressure backpressure)
    : socket_(std::move(socket)), fdNumber_(socket_.get()), delegate_(delegate), uid_(uid),
      gid_(gid), pid_(pid), backpressure_(backpressure), owner_(std::this_thread::get_id()) {}

void IPCConnection::start() {
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        throw std::logic_error("IPCConnection needs a run loop on the creating thread");
    }
    ownerLoop_ = loop->ref();
    // The callback holds a weak reference, so the watch does not keep the connection alive, and a
    // wake-up after its release does nothing.
    std::weak_ptr<IPCConnection> weak = weak_from_this();
    readSource_ = loop->watchFd(socket_.get(), IoEvents::Readable, [weak](IoEvents) {
        if (auto self = weak.lock()) {
            self->servePass();
        }
    });
}

IPCConnection::~IPCConnection() {
    if (std::this_thread::get_id() == owner_) {
        // Cleared before close, so the delegate is not handed a reference to an object that is
        // being destroyed.
        delegate_ = nullptr;
        close();
        return;
    }
    // Released on another thread: end the output and let the owner's loop drop the source
    // before the descriptor goes, so the number cannot be reused under it.
    ::shutdown(socket_.get(), SHUT_RDWR);
    std::thread writer;
    {
        std::lock_guard lock(outputMutex_);
        stopping_ = true;
        // The thread is taken out under the lock but joined after it is released, because the
        // writer needs the same mutex to see stopping_ and finish.
        writer = std::move(outputThread_);
    }
    outputChanged_.notify_all();
    if (writer.joinable()) {
        if (writer.get_id() == std::this_thread::get_id()) {
            writer.detach();
        } else {
            writer.join();
        }
    }
    // The source and the descriptor move into a shared pair because they must outlive this object
    // until the owner's loop runs the posted function. If the loop does not accept the post, the
    // descriptor is closed here instead.
    auto leftovers =
        std::make_shared<std::pair<FdSource, UniqueFd>>(std::move(readSource_), std::move(socket_));
    if (!ownerLoop_.post([leftovers] {
            leftovers->first.remove();
            leftovers->second.reset();
        })) {
        leftovers->second.reset();
    }
}

void IPCConnection::setDelegate(IPCConnectionDelegate* delegate) {
    delegate_ = delegate;
}

bool IPCConnection::isOpen() const {
    return !closed_;
}

std::string IPCConnection::description() const {
    return "<IPCConnection fd " + std::to_string(fdNumber_) + " peer uid " + std::to_string(uid_) +
           " pid " + std::to_string(pid_) + ">";
}

void IPCConnection::servePass() {
    // A delegate may drop its last reference to the connection inside a callback; this one keeps
    // the members valid until the pass is over.
    auto keepAlive = shared_from_this();
    // Cleared at the start, so that scheduleNextPass at the end of this same pass can post a
    // continuation again.
    passPosted_ = false;
    if (closed_ || pauseReadingWhileOutputWaits()) {
        return;
    }
    // Shared by the deliverNext calls of the loop below, so that up to four deliveries together
    // take at most one chunk from the socket.
    bool readThisPass = false;
    for (std::size_t delivered = 0; delivered < kMessagesPerPass && !closed_; ++delivered) {
        if (!deliverNext(&readThisPass)) {
            break;
        }
    }
    scheduleNextPass();
}

// Looks for the next message in a fixed order: the rest of a list, a complete frame in the
// decoder, then the socket. This keeps messages in the order they were sent. The peer's end is
// acted on after the decoder has run out of complete frames, so what was sent before it still
// arrives.
bool IPCConnection::deliverNext(bool* readThisPass) {
    if (pendingList_) {
        // The index moves on, and the list is dropped after its last element, before the message
        // is delivered. With three elements the third call raises the index to 3, equal to the
        // size, and resets the list; the element lives on in this local.
        const pl::Value element = std::move((*pendingList_)[pendingIndex_++]);
        if (pendingIndex_ == pendingList_->size()) {
            pendingList_.reset();
        }
        const pl::Dictionary* message = element.ifDictionary();
        // Elements ahead of the bad one have been delivered by now, since a list is checked one
        // element at a time.
        if (message == nullptr) {
            logLine(log::Level::Error, description() + " received bad message (not a dictionary)");
            close();
            return false;
        }
        // closed_ is tested after the delivery because the delegate may close the connection from
        // its handler.
        return deliverOne(*message) && !closed_;
    }
    for (;;) {
        pl::Value root;
        const auto status = decoder_.next(&root);
        if (status == ipc::FrameDecoder::Status::Malformed) {
            logLine(log::Level::Error,
                    description() + " received bad message (" + decoder_.error() + ")");
            close();
            return false;
        }
        if (status == ipc::FrameDecoder::Status::Frame) {
            if (loggingEnabled()) {
                logLine(log::Level::Debug, description() + " didReceiveMessage: " + describe(root));
            }
            return deliver(std::move(root)) && !closed_;
        }
        // Part of a frame still in the decoder is dropped here, as no more bytes can complete it.
        if (peerEnded_) {
            close();
            return false;
        }
        // The chunk of this pass has been used and no frame is complete, so the rest waits for
        // later passes. A frame of 200 KiB, for instance, needs at least four chunks of 64 KiB and
        // therefore four passes.
        if (*readThisPass) {
            return false;
        }
        std::vector<std::uint8_t> chunk(kReadChunk);
        const ssize_t count = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
        if (count > 0) {
            *readThisPass = true;
            decoder_.feed(
                std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
        } else if (count == 0) {
            // The loop goes round once more, finds no complete frame and closes at the peerEnded_
            // test. Other receive errors below take the same path, while EINTR simply tries again.
            peerEnded_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        } else if (errno != EINTR) {
            peerEnded_ = true;
        }
    }
}

bool IPCConnection::deliver(pl::Value root) {
    if (const pl::Dictionary* message = root.ifDictionary()) {
        const pl::Value* type = root.find(kScanMessageTypeKey);
        if (type != nullptr && type->isString() && *type->ifString() == kScanMessageRemoved) {
            close();
            return false;
        }
        return deliverOne(*message);
    }
    // The list is only stored here; its elements follow from the next deliverNext call. Storing it
    // counts as one of the four deliveries of a pass, so a pass that begins with a long list
    // delivers three of its elements. An empty list must not be stored, because deliverNext takes
    // an element before it compares the index with the size.
    if (pl::Array* list = root.ifArray(); list != nullptr && !list->empty()) {
        pendingList_ = std::move(*list);
        pendingIndex_ = 0;
    }
    // Any other root is consumed and ignored.
    return true;
}

bool IPCConnection::pauseReadingWhileOutputWaits() {
    if (backpressure_ != OutputBackpressure::PauseReading) {
        return false;
    }
    {
        std::lock_guard lock(outputMutex_);
        // The count is tested and readPaused_ set under one lock, so the output thread cannot
        // drain the queue between the two and miss the resume. With 70000 bytes queued, reading
        // stops; it resumes at 16384 or fewer, and the gap keeps it from switching at each frame.
        if (queuedBytes_ <= kPauseReadingAbove) {
            return false;
        }
        readPaused_ = true;
    }
    watchReadable(false);
    return true;
}

void IPCConnection::scheduleNextPass() {
    if (closed_) {
        return;
    }
    // These three cases give the loop no fresh reason to wake. If five small frames arrive in one
    // chunk, four are delivered and the fifth sits in the decoder while the socket stays silent,
    // so a pass has to be posted for it.
    const bool waiting = pendingList_.has_value() || decoder_.hasCompleteFrame() || peerEnded_;
    if (!waiting) {
        watchReadable(true);
        return;
    }
    // The socket's readiness would hand this connection a second turn in the same round.
    watchReadable(false);
    if (passPosted_) {
        return;
    }
    passPosted_ = true;
    std::weak_ptr<IPCConnection> weak = weak_from_this();
    ownerLoop_.post([weak] {
        if (auto self = weak.lock()) {
            self->servePass();
        }
    });
}

void IPCConnection::watchReadable(bool watch) {
    // The source is touched only on a change. readWatched_ begins as true because start registers
    // the source as readable.
    if (watch != readWatched_) {
        readSource_.setEvents(watch ? IoEvents::Readable : IoEvents::None);
        readWatched_ = watch;
    }
}

bool IPCConnection::deliverOne(const pl::Dictionary& message) {
    // Without a delegate the message is dropped and reported as delivered, so the connection goes
    // on reading.
    if (delegate_ == nullptr) {
        return true;
    }
    try {
        delegate_->connectionDidReceiveMessage(*this, message);
    } catch (const std::exception& exception) {
        logLine(log::Level::Error,
                description() +
                    " exception raised in delegate's message handler: " + exception.what());
    }
    return true;
}

void IPCConnection::sendMessage(const pl::Dictionary& message) {
    {
        // This early test spares the encoding on a stopped connection. queueFrame tests again,
        // because encoding runs without the lock and the connection may stop meanwhile.
        std::lock_guard lock(outputMutex_);
        if (stopping_) {
            return;
        }
    }
    if (loggingEnabled()) {
        logLine(log::Level::Debug, description() + " sendMessage: " + describe(pl::Value(message)));
    }
    queueFrame(frameFor(pl::Value(message), 1, false));
}

void IPCConnection::sendMessageList(const pl::Array& messages) {
    {
        std::lock_guard lock(outputMutex_);
        if (stopping_) {
            return;
        }
    }
    if (loggingEnabled()) {
        logLine(log::Level::Debug,
                description() + " sendMessageList: " + describe(pl::Value(messages)));
    }
    queueFrame(frameFor(pl::Value(messages), messages.size(), true));
}

void IPCConnection::sendThreatInfoList(const pl::Array& threats) {
    sendMessage(pl::Dictionary{{std::string(kScanMessageTypeKey), kScanMessageThreatList},
                               {std::string(kThreatInfoListKey), threats}});
}

void IPCConnection::queueFrame(std::vector<std::uint8_t> frame) {
    std::string failure;
    {
        std::lock_guard lock(outputMutex_);
        if (stopping_) {
            return;
        }
        // queuedBytes_ includes the frame being written, as its size is subtracted after the whole
        // frame is out. The limit equals one largest frame with its header, so such a frame fits
        // an empty queue but not one that holds even a byte.
        if (queuedBytes_ + frame.size() > kMaxQueuedOutput) {
            failure = "output queue over " + std::to_string(kMaxQueuedOutput) + " bytes";
        } else if (startOutputThread(&failure)) {
            queuedBytes_ += frame.size();
            outputQueue_.push_back(std::move(frame));
        }
        // stopping_ was false when tested above under this same lock, so the assignment can set it
        // but cannot undo a stop.
        stopping_ = !failure.empty();
    }
    outputChanged_.notify_all();
    // Called with the lock released, since closeSoon takes the same mutex.
    if (!failure.empty()) {
        closeSoon(failure);
    }
}

bool IPCConnection::startOutputThread(std::string* failure) {
    // A thread stays joinable after its function returns, so a writer that has ended is not
    // replaced by a second one.
    if (outputThread_.joinable()) {
        return true;
    }
    try {
        // The new thread first takes outputMutex_, which the caller holds, so it waits until the
        // first frame is in the queue.
        outputThread_ = std::thread([this] { outputThread(); });
    } catch (const std::system_error& error) {
        *failure = std::string("cannot start its output thread: ") + error.what();
        return false;
    }
    return true;
}

void IPCConnection::outputThread() {
    std::unique_lock lock(outputMutex_);
    for (;;) {
        outputChanged_.wait(lock, [this] { return stopping_ || !outputQueue_.empty(); });
        // A stop wins over queued frames: what is still waiting is not written.
        if (stopping_) {
            break;
        }
        writing_ = true;
        // The reference stays valid while the lock is released: push_back on a deque does not move
        // existing elements, this thread alone pops, and close clears the queue after joining it.
        const std::vector<std::uint8_t>& frame = outputQueue_.front();
        lock.unlock();
        const bool written = writeFrame(frame);
        lock.lock();
        writing_ = false;
        if (!written) {
            stopping_ = true;
            break;
        }
        // The size must be read before pop_front destroys the frame.
        queuedBytes_ -= outputQueue_.front().size();
        outputQueue_.pop_front();
        // Wakes flushOutput, which waits for the queue to become empty.
        outputChanged_.notify_all();
        if (readPaused_ && queuedBytes_ <= kResumeReadingAt) {
            readPaused_ = false;
            lock.unlock();
            resumeReading();
            lock.lock();
        }
    }
    // close sets closeRequested_ together with stopping_, so a writer that close is waiting to
    // join reports nothing. A failed write with no close under way finds the flag clear and tells
    // the owner.
    const bool tellOwner = !closeRequested_;
    outputChanged_.notify_all();
    lock.unlock();
    if (tellOwner) {
        closeSoon("[IPCConnection dataOutputThread] write failed");
    }
}

bool IPCConnection::writeFrame(const std::vector<std::uint8_t>& frame) {
    std::size_t offset = 0;
    // The stall limit counts from the last byte accepted, not from the start of the frame, so a
    // slow peer that keeps taking data is not cut off however long the frame takes.
    auto lastProgress = std::chrono::steady_clock::now();
    while (offset < frame.size()) {
        const std::size_t piece = std::min(kWritePiece, frame.size() - offset);
        const ssize_t count =
            ::send(socket_.get(), frame.data() + offset, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            offset += static_cast<std::size_t>(count);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        const auto waited = std::chrono::steady_clock::now() - lastProgress;
        if (waited >= kStallLimit) {
            return false;
        }
        {
            std::lock_guard lock(outputMutex_);
            if (stopping_) {
                return false;
            }
        }
        // Wait for room, but look at the stop flag now and then: close() also shuts the socket
        // down, which wakes this poll at once.
        pollfd wait{socket_.get(), POLLOUT, 0};
        // The poll lasts at most 100 ms, and less near the limit: after 2450 ms without progress,
        // 50 are left and it waits 51. The division rounds down, so the added millisecond avoids a
        // zero timeout that would spin through the last fraction.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit - waited).count();
        ::poll(&wait, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
    }
    return true;
}

// The read source belongs to the owner thread, so the writer posts a pass rather than switching
// the source on itself. That pass tests the backlog again, delivers messages already waiting, and
// has scheduleNextPass turn the watch back on.
void IPCConnection::resumeReading() {
    std::weak_ptr<IPCConnection> weak = weak_from_this();
    ownerLoop_.post([weak] {
        if (auto self = weak.lock()) {
            self->servePass();
        }
    });
}

void IPCConnection::closeSoon(const std::string& why) {
    {
        std::lock_guard lock(outputMutex_);
        // The first caller wins, so one cause is logged and one close posted even when a sender
        // and the output thread fail together.
        if (closeRequested_) {
            return;
        }
        closeRequested_ = true;
    }
    // description reads only const members, which lets any thread build this line without a lock.
    logLine(log::Level::Error, description() + " " + why);
    std::weak_ptr<IPCConnection> weak = weak_from_this();
    ownerLoop_.post([weak] {
        if (auto self = weak.lock()) {
            self->close();
        }
    });
}

bool IPCConnection::flushOutput(std::chrono::milliseconds wait) {
    std::unique_lock lock(outputMutex_);
    outputChanged_.notify_all();
    // A frame leaves the queue after its last byte is sent, so an empty queue means the kernel has
    // taken everything, not that the peer has read it. A stop ends the wait early.
    outputChanged_.wait_for(lock, wait, [this] { return outputQueue_.empty() || stopping_; });
    return outputQueue_.empty();
}

void IPCConnection::close() {
    if (closed_) {
        return;
    }
    // Set before anything else, so that a delegate calling close from connectionTerminated returns
    // at once and is not told twice.
    closed_ = true;
    // The loop must stop watching the descriptor before its number is closed and can be given to
    // another file.
    readSource_.remove();
    // Stop the writer before the descriptor goes: shut the socket down (wakes a poll at once),
    // stop and join the output thread, and only then close the number.
    ::shutdown(socket_.get(), SHUT_RDWR);
    std::thread writer;
    {
        std::lock_guard lock(outputMutex_);
        stopping_ = true;
        closeRequested_ = true;
        // Moved out under the lock and joined outside it; joining with the mutex held would
        // deadlock, as the writer locks it again before it ends.
        writer = std::move(outputThread_);
    }
    outputChanged_.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
    {
        // Output still queued is dropped.
        std::lock_guard lock(outputMutex_);
        outputQueue_.clear();
        queuedBytes_ = 0;
    }
    socket_.reset();
    // The delegate is told last, when the thread is joined and the descriptor closed. It may
    // release the connection in this call, so a reference is held until the call returns.
    if (delegate_ != nullptr) {
        auto keepAlive = weak_from_this().lock();
        delegate_->connectionTerminated(*this);
    }
}

UniqueFd IPCConnection::clientSocketForPath(const std::string& path) {
    sockaddr_un address{};
    if (!fillAddress(path, &address)) {
        return UniqueFd();
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        logLine(log::Level::Debug, "KVQIPC failed to create socket for " + path);
        return UniqueFd();
    }
    int result;
    do {
        result =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // Returning here destroys the local socket, so a failed connection leaves no descriptor open.
    if (result != 0) {
        logLine(log::Level::Debug, "KVQIPC failed to connect to " + path);
        return UniqueFd();
    }
    return socket;
}

UniqueFd IPCConnection::serverSocketForPath(const std::string& path, mode_t mask) {
    UniqueFd socket = listeningSocketAt(path, mask);
    // Callers of this one accept on threads of their own and wait there.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // listeningSocketAt returns a non-blocking socket; this clears that one flag and keeps the
    // others.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The reason is composed before the unlink, which may overwrite errno.
        const std::string reason = std::string("fcntl(): ") + std::strerror(errno);
        ::unlink(path.c_str());
        assertionFailure(reason);
    }
    return socket;
}

UniqueFd IPCConnection::clientSocketForServer(const std::string& path) {
    if (::geteuid() == 0) {
        if (UniqueFd socket = clientSocketForPath(rootOnlySocketPath(path))) {
            return socket;
        }
    }
    return clientSocketForPath(path);
}

// The suffix adds five bytes to the path. With the Linux limit of 107, a base path over 102 has no
// usable twin; clientSocketForServer then gets an empty descriptor and goes on to the plain path.
std::string IPCConnection::rootOnlySocketPath(const std::string& path) {
    return path + ".root";
}

UniqueFd IPCConnection::listeningSocketForServer(const std::string& path, SocketReach reach) {
    try {
        // Mask 077 turns 0777 into 0700, leaving the owner alone access; mask 0 leaves it at 0777.
        return listeningSocketAt(path, reach == SocketReach::RootOnly ? 077 : 0);
    } catch (const ns::Exception& failure) {
        throw ns::Exception("NSInternalInconsistencyException",
                            "could not create server socket: " + failure.reason);
    }
}

std::string IPCConnection::socketPath() {
    std::lock_guard lock(socketPathMutex);
    return socketPathStorage();
}

// Affects later socketPath calls only; sockets already bound or connected stay at the path they
// were given.
void IPCConnection::setSocketPath(std::string path) {
    std::lock_guard lock(socketPathMutex);
    socketPathStorage() = std::move(path);
}

} // namespace tavrel::scanclient
