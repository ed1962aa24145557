/*
 * Pumps bytes between one socket's stream pair and one side of the engine, driven by stream
 * events. feedFilter() moves socket bytes into the engine and feedOutputStream() moves engine
 * bytes out to the socket. Bytes that one end has accepted and the other has not yet taken wait in
 * tail_ on the way in and in outBuffer_ on the way out, and go first on the next pass. Each
 * direction is dropped on its own by setting its stream to null, which shuts down that half of the
 * socket and updates the stream count the observer follows. All of this runs on one thread.
 */
#include "web/pump/node.h"

#include "foundation/logger/logger.h"
#include "platform/runloop/run_loop.h"
#include "web/pump/pump_constants.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace tavrel::web {

namespace {

// Empty on a thread without a run loop, so the lastReceived_ and lastSent_ stamps then hold no
// time.
std::optional<Clock::TimePoint> loopNow() {
    const RunLoop* loop = RunLoop::current();
    return loop != nullptr ? std::optional(loop->now()) : std::nullopt;
}

// The kernel reads the idle time and the interval in seconds, so the constants' count() must be in
// seconds too. A peer that vanished silently is found after the idle time plus the unanswered
// probes.
void setKeepAlive(int fd) {
    const int on = 1;
    const int idle = static_cast<int>(kZTKKeepAliveIdle.count());
    const int interval = static_cast<int>(kZTKKeepAliveInterval.count());
    const int probes = kZTKKeepAliveProbes;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace

int ZTKNode::nativeSocketConnectionForStream(const SocketStream* stream) {
    return stream == nullptr ? -1 : stream->nativeSocket();
}

std::unique_ptr<ZTKNode>
ZTKNode::initWithNativeSocketHandle(int socket, std::unique_ptr<ZTKFilterStream> filterStream) {
    if (socket < 0) {
        return nullptr;
    }
    // Made before the filter check so that a non-negative socket has an owner on either path.
    // Returning for a null filter first would leave the descriptor open.
    SocketStreamPair pair = createStreamPairWithSocket(socket);
    if (!filterStream) {
        // The pair owns the socket now and closes it as it goes.
        return nullptr;
    }
    return initWithInputStreamAndOutputStream(std::move(pair.input), std::move(pair.output),
                                              std::move(filterStream));
}

std::unique_ptr<ZTKNode>
ZTKNode::initWithInputStreamAndOutputStream(std::shared_ptr<ReadStream> input,
                                            std::shared_ptr<WriteStream> output,
                                            std::unique_ptr<ZTKFilterStream> filterStream) {
    if (!input || !output || !filterStream) {
        return nullptr;
    }
    // Both streams are counted here, before a caller can set an observer, so the observer hears
    // only of later changes.
    std::unique_ptr<ZTKNode> node(new ZTKNode(std::move(filterStream)));
    node->setInputStream(std::move(input));
    node->setOutputStream(std::move(output));
    return node;
}

ZTKNode::ZTKNode(std::unique_ptr<ZTKFilterStream> filterStream)
    : filterStream_(std::move(filterStream)), outBuffer_(kZTKNodeOutputBufferSize) {}

ZTKNode::~ZTKNode() {
    // Cleared first, because dropping the streams below changes the count and would otherwise call
    // the observer with a node that is being destroyed.
    countObserver_ = nullptr;
    setInputStream(nullptr);
    setOutputStream(nullptr);
}

void ZTKNode::setInputStream(std::shared_ptr<ReadStream> stream) {
    replaceStream(inputStream_, std::move(stream));
}

void ZTKNode::setOutputStream(std::shared_ptr<WriteStream> stream) {
    replaceStream(outputStream_, std::move(stream));
}

template <typename Stream>
void ZTKNode::replaceStream(std::shared_ptr<Stream>& slot, std::shared_ptr<Stream> stream) {
    affinity_.check();
    // Also covers null over null, so dropping a stream that is already gone does not lower the
    // count a second time.
    if (stream == slot) {
        return;
    }
    if (slot) {
        // Must come before close(), while the descriptor can still be read, and before the slot
        // changes, because forceShutDownSend() picks the direction by comparing the stream with
        // the node's current ones.
        forceShutDownSend(slot.get());
        slot->close();
    }
    slot = std::move(stream);
    if (slot) {
        slot->setDelegate(this);
        updateStreamCountValue(kStreamAdded);
    } else {
        updateStreamCountValue(kStreamRemoved);
    }
}

void ZTKNode::updateStreamCountValue(unsigned code) {
    if (code == kStreamAdded) {
        ++connectionStreamCount_;
    } else if (code == kStreamRemoved && connectionStreamCount_ > 0) {
        --connectionStreamCount_;
    } else {
        return;
    }
    // The observer sees the count already changed: dropping both streams of a full node reports 1
    // and then 0.
    if (countObserver_) {
        countObserver_(*this);
    }
    if (connectionStreamCount_ >= 3) {
        tavrellogger_log(log::Level::Error, "Error: Stream Count has exceeded the max count of 2");
    }
}

void ZTKNode::open() {
    affinity_.check();
    if (inputStream_) {
        inputStream_->open();
    }
    if (outputStream_) {
        outputStream_->open();
    }
    const int fd = nativeSocketConnectionForStream(
        inputStream_ ? static_cast<SocketStream*>(inputStream_.get()) : outputStream_.get());
    // Both streams share the socket, so setting the options through either is enough. TCP_NODELAY
    // sends small writes at once instead of holding them back to be merged.
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setKeepAlive(fd);
    }
}

void ZTKNode::forceShutDownSend(const SocketStream* stream) {
    if (stream == nullptr) {
        return;
    }
    const int fd = nativeSocketConnectionForStream(stream);
    if (fd < 0) {
        return;
    }
    // Only the half that belongs to the stream is shut down, so the other stream can go on with
    // the same socket: dropping the output ends sending while the input still reads. A stream that
    // is neither of the node's two loses both halves.
    int how = SHUT_RDWR;
    if (stream == outputStream_.get()) {
        how = SHUT_WR;
    } else if (stream == inputStream_.get()) {
        how = SHUT_RD;
    }
    shutdown(fd, how);
}

void ZTKNode::setReadingWanted(bool wanted) {
    if (inputStream_) {
        inputStream_->setReadingWanted(wanted);
    }
}

// Offers the engine the bytes left from an earlier read, and returns true once none remain. With
// 400 bytes kept and 150 taken, tailOffset_ becomes 150 and the next offer is the remaining 250.
bool ZTKNode::offerTail() {
    while (tailLength_ > tailOffset_) {
        // The engine took part of a block and holds the rest back: its refusal to take more is
        // expected until it releases what it holds, and says nothing.
        if (!filterStream_->needsInput()) {
            return false;
        }
        const std::size_t taken =
            filterStream_->inputBuf(tail_.get() + tailOffset_, tailLength_ - tailOffset_);
        if (taken == 0) {
            return false;
        }
        tailOffset_ += std::min(taken, tailLength_ - tailOffset_);
    }
    tailOffset_ = 0;
    tailLength_ = 0;
    return true;
}

void ZTKNode::feedFilter() {
    affinity_.check();
    if (!inputStream_ || filterStream_->hasFailed()) {
        return;
    }
    // Older bytes go in before anything new is read, which keeps the stream in order and
    // guarantees that tail_ is empty when a new remainder is copied into it.
    if (!offerTail()) {
        setReadingWanted(false);
        return;
    }
    // inputStream_ is tested on each pass because inputBuf() calls the delegate, which may have
    // dropped the stream.
    while (inputStream_ && inputStream_->hasBytesAvailable()) {
        if (!filterStream_->needsInput()) {
            tavrellogger_log(
                log::Level::Error,
                description() +
                    " Somewhat to our surprise - the filter has stopped accepting data!");
            setReadingWanted(false);
            return;
        }
        // Back-pressure: when the opposite peer is slow, its bytes pile up in the engine. Leaving
        // further input in the socket bounds that memory and lets TCP slow the sender.
        if (filterStream_->cachedDataSize() > kZTKNodeBackPressureThreshold) {
            setReadingWanted(false);
            return;
        }
        char block[kZTKNodeReadBlockSize];
        const ssize_t count = inputStream_->read(block, sizeof block);
        if (count <= 0) {
            break;
        }
        lastReceived_ = loopNow();
        const std::size_t length = static_cast<std::size_t>(count);
        // The clamp keeps length - taken from wrapping around if the engine claims more than it
        // was offered. If 1000 bytes are read and 600 taken, the last 400 go to the start of
        // tail_. A failure inside the call counts as 0 taken.
        const std::size_t taken = std::min(filterStream_->inputBuf(block, length), length);
        if (taken < length) {
            if (!tail_) {
                tail_ = std::make_unique_for_overwrite<char[]>(kZTKNodeReadBlockSize);
            }
            std::memcpy(tail_.get(), block + taken, length - taken);
            tailOffset_ = 0;
            tailLength_ = length - taken;
            // The engine's own hold (a bounded head, a response kept for its scan): the tail
            // waits here until the engine takes input again.
            setReadingWanted(false);
            return;
        }
    }
    // Reached only when the tail is gone and the socket has no more to read for now. The earlier
    // exits leave reading off, so feedFilter() must be called again for it to resume.
    setReadingWanted(true);
}

void ZTKNode::feedOutputStream() {
    affinity_.check();
    while (outputStream_ && !filterStream_->hasFailed()) {
        const std::size_t available = filterStream_->bytesAvailable();
        if (available == 0 && outBuffer_.unreadCount() == 0) {
            break;
        }
        // Checked before anything is pulled from the engine. Bytes the socket cannot take stay
        // there, where the other node's cachedDataSize() sees them and slows its reading.
        if (!outputStream_->hasSpaceAvailable()) {
            break;
        }
        char* space = nullptr;
        const std::size_t free = outBuffer_.writeBuf(&space);
        // Asks for no more than fits: with 100 bytes free and 300 available, 100 are pulled. The
        // buffer may still hold bytes from a short write, and those go out first.
        if (available != 0 && free != 0) {
            outBuffer_.bytesWritten(filterStream_->outputToBuf(space, std::min(free, available)));
        }
        const char* unread = nullptr;
        const std::size_t pending = outBuffer_.readBuf(&unread);
        if (pending == 0) {
            // The engine reported bytes but gave none: nothing moves this pass.
            break;
        }
        const ssize_t written = outputStream_->write(unread, pending);
        if (written == 0) {
            break;
        }
        if (written < 0) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "%sERROR! encountered an error while writing to outputstream| error:%s",
                          description().c_str(), std::strerror(outputStream_->streamError()));
            tavrellogger_log(log::Level::Error, line);
            break;
        }
        outBuffer_.bytesRead(static_cast<std::size_t>(written));
        lastSent_ = loopNow();
    }
    // The end is considered only after every buffered byte is written, since dropping the stream
    // sooner would cut off the last of them. A failed write also leaves its bytes unread and
    // returns here.
    if (!outputStream_ || outBuffer_.unreadCount() != 0) {
        return;
    }
    if (filterStream_->isEos()) {
        // Shuts down the sending half, which shows the peer the end of the data, while the input
        // stream may stay open.
        setOutputStream(nullptr);
    }
}

void ZTKNode::streamHandleEvent(SocketStream& stream, StreamEvent event) {
    affinity_.check();
    // Worked out before the switch, because the branches below replace the streams these tests
    // compare against.
    const bool isInput = &stream == inputStream_.get();
    const bool isOutput = &stream == outputStream_.get();
    switch (event) {
    case StreamEvent::HasBytesAvailable:
        feedFilter();
        break;
    case StreamEvent::HasSpaceAvailable:
        feedOutputStream();
        break;
    case StreamEvent::ErrorOccurred:
        if (isInput) {
            // Remembered here because the input stream is about to be dropped. Once the output has
            // gone too, there is no descriptor left for peerFailed() to ask.
            peerFailed_ = true;
            // Bytes that arrived before the error are offered to the engine before it is told that
            // the side has ended.
            feedFilter();
            filterStream_->eos();
            setInputStream(nullptr);
        } else {
            filterStream_->eos();
            setOutputStream(nullptr);
        }
        break;
    case StreamEvent::EndEncountered:
        if (isInput) {
            feedOutputStream();
            filterStream_->eos();
            setInputStream(nullptr);
        } else if (isOutput) {
            setOutputStream(nullptr);
        }
        break;
    default:
        break;
    }
}

bool ZTKNode::peerFailed() const {
    if (peerFailed_) {
        return true;
    }
    const int fd = nativeSocketConnectionForStream(
        inputStream_ ? static_cast<SocketStream*>(inputStream_.get()) : outputStream_.get());
    // The socket's state, which reading it leaves alone (SO_ERROR would take the error away
    // from the read or write that is to meet it): a reset or a failed keep-alive closes it.
    tcp_info info{};
    socklen_t length = sizeof info;
    return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

bool ZTKNode::peerFinishedSending() const {
    const int fd = nativeSocketConnectionForStream(inputStream_.get());
    // The end is marked on the socket as it comes, ahead of the bytes still queued before it.
    pollfd state{fd, POLLRDHUP, 0};
    // A timeout of 0 makes this a check that never blocks. POLLRDHUP has to be requested, while
    // POLLHUP is reported regardless. Without an input stream the descriptor is -1 and the answer
    // is false.
    return fd >= 0 && ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Both places count: with the engine empty but 200 bytes of a short write left in outBuffer_, the
// peer is still owed data.
bool ZTKNode::holdsBytesForPeer() {
    return outBuffer_.unreadCount() != 0 || filterStream_->bytesAvailable() != 0;
}

std::string ZTKNode::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<ZTKNode: %p> %s csc:%d", static_cast<const void*>(this),
                  typeId_.c_str(), static_cast<int>(connectionStreamCount_));
    return text;
}

} // namespace tavrel::web
