/*
 * Runs one non-blocking TCP socket behind a read stream and a write stream. The factory functions
 * make the socket or take one over and hand it to a shared core; opening a stream binds that core
 * to the current run loop and registers the descriptor. Readiness then goes from the loop through
 * the core to the stream's delegate, while reads and writes go from the stream through the core to
 * the socket. The core derives what to watch from the status of both streams, so a status has to
 * change before the core is told of it.
 */
#include "web/pump/socket_stream.h"

#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::web {

namespace pump_detail {

// The socket both streams share: its descriptor, its watch on the run loop and what the last
// readiness told. Streams hold it; it knows them weakly.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
  public:
    SocketCore(int fd, bool connecting, int connectError)
        : fd_(fd), connecting_(connecting), connectError_(connectError) {}
    ~SocketCore() { closeSocket(); }

    static SocketStreamPair makePair(int fd, bool connecting, int connectError) {
        auto core = std::make_shared<SocketCore>(fd, connecting, connectError);
        SocketStreamPair pair;
        // The stream constructors are private to the core; both streams share it.
        pair.input = std::shared_ptr<ReadStream>(new ReadStream(core));
        pair.output = std::shared_ptr<WriteStream>(new WriteStream(core));
        core->input_ = pair.input;
        core->output_ = pair.output;
        return pair;
    }

    int fd() const { return fd_; }
    bool connecting() const { return connecting_; }
    bool readable() const { return readable_; }
    bool writable() const { return writable_; }

    void opened();
    void closed();
    // Also works before the streams open: with no source yet the watch stays untouched, and the
    // flag takes effect when opened() computes it.
    void setReadingWanted(bool wanted) {
        readingWanted_ = wanted;
        updateWatch();
    }
    ssize_t read(ReadStream& stream, char* buffer, std::size_t capacity);
    ssize_t write(WriteStream& stream, const char* bytes, std::size_t count);

  private:
    void onReady(IoEvents events);
    void connectFinished();
    // Both streams fail; from a loop callback, so the events go out at once.
    void failBoth(int error);
    void failLater(SocketStream& stream, int error, StreamEvent event);
    void updateWatch();
    void closeSocket();
    static void deliver(const std::shared_ptr<SocketStream>& stream, StreamEvent event);

    int fd_;
    // While set, read() and write() do no I/O, and write readiness means that the connect has an
    // outcome.
    bool connecting_;
    int connectError_;
    bool readable_ = false;
    // Starts true so that the first write is tried at once; write readiness is watched only after
    // the socket has taken less than offered.
    bool writable_ = true;
    bool readingWanted_ = true;
    RunLoop* loop_ = nullptr;
    FdSource source_;
    IoEvents watched_ = IoEvents::None;
    // Weak because the streams own the core: strong references back would form a cycle, and the
    // socket would never close.
    std::weak_ptr<ReadStream> input_;
    std::weak_ptr<WriteStream> output_;
    // Bound when the streams open: they live on that thread's run loop from then on.
    ThreadAffinity affinity_;
};

void SocketCore::opened() {
    // The second stream to open lands here: the descriptor is already registered, and only the
    // watch has to take the new stream into account.
    if (loop_ != nullptr || fd_ < 0) {
        affinity_.check();
        updateWatch();
        return;
    }
    affinity_.bindToCurrentThread();
    loop_ = RunLoop::current();
    if (loop_ == nullptr) {
        throw std::logic_error("socket stream opened on a thread without a run loop");
    }
    // The loop's callbacks hold the core weakly, so that a registered watch or a posted error does
    // not keep the socket open once the streams are gone.
    std::weak_ptr<SocketCore> weak = weak_from_this();
    source_ = loop_->watchFd(fd_, IoEvents::None, [weak](IoEvents events) {
        if (const std::shared_ptr<SocketCore> self = weak.lock()) {
            self->onReady(events);
        }
    });
    // A connect that failed at once is reported from a posted action, so open() returns before a
    // delegate hears of the error.
    if (connectError_ != 0) {
        loop_->post([weak, error = connectError_] {
            if (const std::shared_ptr<SocketCore> self = weak.lock()) {
                self->failBoth(error);
            }
        });
    }
    updateWatch();
}

void SocketCore::closed() {
    affinity_.check();
    const std::shared_ptr<ReadStream> input = input_.lock();
    const std::shared_ptr<WriteStream> output = output_.lock();
    // A stream whose destructor is running can no longer be locked and counts as gone, just like
    // one that was closed explicitly.
    const bool inputGone = !input || input->status_ == StreamStatus::Closed;
    const bool outputGone = !output || output->status_ == StreamStatus::Closed;
    if (inputGone && outputGone) {
        closeSocket();
        return;
    }
    updateWatch();
}

void SocketCore::closeSocket() {
    // The watch goes before the descriptor: once closed, its number can be given to another
    // socket, which this source must not touch.
    source_.remove();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Computes the wanted events from scratch and tells the loop only when they differ from the last
// set. With both streams open, reading paused and a write cut short, that is Writable alone; once
// the socket takes bytes again it is None.
void SocketCore::updateWatch() {
    if (!source_) {
        return;
    }
    const std::shared_ptr<ReadStream> input = input_.lock();
    const std::shared_ptr<WriteStream> output = output_.lock();
    const bool inputOpen = input && input->status_ == StreamStatus::Open;
    const bool outputOpen = output && output->status_ == StreamStatus::Open;
    IoEvents wanted = IoEvents::None;
    if (connectError_ != 0) {
        // A connect that failed at once has nothing to wait for; its error is on its way.
    } else if (connecting_) {
        if (inputOpen || outputOpen) {
            wanted = IoEvents::Writable;
        }
    } else {
        if (inputOpen && readingWanted_) {
            wanted = wanted | IoEvents::Readable;
        }
        if (outputOpen && !writable_) {
            wanted = wanted | IoEvents::Writable;
        }
    }
    if (wanted != watched_) {
        watched_ = wanted;
        source_.setEvents(wanted);
    }
}

// The status is checked at delivery, so an event posted before close() is dropped if the stream
// has closed by the time it runs.
void SocketCore::deliver(const std::shared_ptr<SocketStream>& stream, StreamEvent event) {
    if (stream && stream->delegate_ != nullptr && stream->status_ != StreamStatus::Closed) {
        stream->delegate_->streamHandleEvent(*stream, event);
    }
}

void SocketCore::onReady(IoEvents events) {
    affinity_.check();
    // A delegate may drop the last stream while it handles an event; this reference keeps the core
    // alive until the function returns.
    const std::shared_ptr<SocketCore> keepAlive = shared_from_this();
    if (connecting_) {
        connectFinished();
        return;
    }
    if (has(events, IoEvents::Writable) && !writable_) {
        writable_ = true;
        updateWatch();
        deliver(output_.lock(), StreamEvent::HasSpaceAvailable);
    }
    // The descriptor is checked again because the write handler just called may have closed both
    // streams, and the socket with them.
    if (has(events, IoEvents::Readable) && fd_ >= 0) {
        readable_ = true;
        const std::shared_ptr<ReadStream> input = input_.lock();
        if (input && input->status_ == StreamStatus::Open) {
            deliver(input, StreamEvent::HasBytesAvailable);
        }
    }
}

// Write readiness only says that the connect ended; SO_ERROR says how. A refused connect gives
// ECONNREFUSED here and fails both streams, while 0 makes the socket usable.
void SocketCore::connectFinished() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == EINPROGRESS || error == EALREADY) {
        return;
    }
    if (error != 0) {
        failBoth(error);
        return;
    }
    connecting_ = false;
    writable_ = true;
    // With connecting_ cleared, the watch changes from waiting for the connect to read readiness,
    // if the read stream is open and wants it.
    updateWatch();
    deliver(output_.lock(), StreamEvent::HasSpaceAvailable);
}

void SocketCore::failBoth(int error) {
    const std::shared_ptr<SocketCore> keepAlive = shared_from_this();
    connecting_ = false;
    const std::shared_ptr<ReadStream> input = input_.lock();
    const std::shared_ptr<WriteStream> output = output_.lock();
    // Both statuses change before either event goes out, so the first handler already sees the
    // other stream as failed. If it closes that stream, the second event is dropped.
    for (SocketStream* stream :
         {static_cast<SocketStream*>(input.get()), static_cast<SocketStream*>(output.get())}) {
        if (stream != nullptr && stream->status_ != StreamStatus::Closed) {
            stream->status_ = StreamStatus::Error;
            stream->error_ = error;
        }
    }
    updateWatch();
    deliver(input, StreamEvent::ErrorOccurred);
    deliver(output, StreamEvent::ErrorOccurred);
}

// Changes the status at once but posts the event. Until the event runs, further reads give 0 at
// the end and -1 after an error without touching the socket. Only the given stream changes, so
// after the peer's end the write stream can go on sending.
void SocketCore::failLater(SocketStream& stream, int error, StreamEvent event) {
    stream.status_ =
        event == StreamEvent::EndEncountered ? StreamStatus::AtEnd : StreamStatus::Error;
    stream.error_ = error;
    updateWatch();
    std::weak_ptr<SocketStream> weak = stream.weak_from_this();
    loop_->post([weak, event] { deliver(weak.lock(), event); });
}

ssize_t SocketCore::read(ReadStream& stream, char* buffer, std::size_t capacity) {
    affinity_.check();
    if (fd_ < 0 || connecting_ || stream.status_ != StreamStatus::Open) {
        return stream.status_ == StreamStatus::Error ? -1 : 0;
    }
    while (true) {
        const ssize_t count = ::recv(fd_, buffer, capacity, 0);
        if (count > 0) {
            // A short read means the socket was drained for now: 1000 bytes into a block of 65536
            // clears the flag, while a full block leaves it as it was, since more may be waiting.
            if (static_cast<std::size_t>(count) < capacity) {
                readable_ = false;
            }
            return count;
        }
        // The capacity must be above 0, because recv() with no room also returns 0, which is taken
        // here for the peer's end.
        if (count == 0) {
            readable_ = false;
            failLater(stream, 0, StreamEvent::EndEncountered);
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        readable_ = false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        failLater(stream, errno, StreamEvent::ErrorOccurred);
        return -1;
    }
}

ssize_t SocketCore::write(WriteStream& stream, const char* bytes, std::size_t count) {
    affinity_.check();
    if (fd_ < 0 || connecting_ || stream.status_ != StreamStatus::Open) {
        return stream.status_ == StreamStatus::Error ? -1 : 0;
    }
    while (true) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
        // without it SIGPIPE would by default end the process.
        const ssize_t written = ::send(fd_, bytes, count, MSG_NOSIGNAL);
        if (written >= 0) {
            // If 20000 of 65536 bytes are taken, the socket's send buffer is full: the caller
            // keeps the rest, and the watch now waits for space.
            if (static_cast<std::size_t>(written) < count) {
                writable_ = false;
                updateWatch();
            }
            return written;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable_ = false;
            updateWatch();
            return 0;
        }
        failLater(stream, errno, StreamEvent::ErrorOccurred);
        return -1;
    }
}

} // namespace pump_detail

SocketStream::SocketStream(std::shared_ptr<pump_detail::SocketCore> core)
    : core_(std::move(core)) {}

SocketStream::~SocketStream() {
    close();
}

void SocketStream::open() {
    if (status_ != StreamStatus::NotOpen) {
        return;
    }
    // Set before the core is told, because updateWatch() asks for events only on behalf of streams
    // that are Open.
    status_ = StreamStatus::Open;
    core_->opened();
}

void SocketStream::close() {
    if (status_ == StreamStatus::Closed) {
        return;
    }
    // Set first, because closed() counts the streams that are Closed to decide whether the socket
    // goes too.
    status_ = StreamStatus::Closed;
    delegate_ = nullptr;
    core_->closed();
}

int SocketStream::nativeSocket() const {
    return core_->fd();
}

bool ReadStream::hasBytesAvailable() const {
    return status_ == StreamStatus::Open && !core_->connecting() && core_->readable();
}

ssize_t ReadStream::read(char* buffer, std::size_t capacity) {
    return core_->read(*this, buffer, capacity);
}

void ReadStream::setReadingWanted(bool wanted) {
    core_->setReadingWanted(wanted);
}

bool WriteStream::hasSpaceAvailable() const {
    return status_ == StreamStatus::Open && !core_->connecting() && core_->writable();
}

ssize_t WriteStream::write(const char* bytes, std::size_t count) {
    return core_->write(*this, bytes, count);
}

namespace {

SocketStreamPair makePair(int fd, bool connecting, int connectError) {
    return pump_detail::SocketCore::makePair(fd, connecting, connectError);
}

bool makeNonBlocking(int fd) {
    // The present flags are read and kept; setting O_NONBLOCK alone would clear the others.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

SocketStreamPair createStreamPairWithSocket(int socket) {
    if (socket < 0) {
        return {};
    }
    // Ownership has already passed, so the socket is closed on failure too and the caller must not
    // close it again.
    if (!makeNonBlocking(socket)) {
        ::close(socket);
        return {};
    }
    return makePair(socket, false, 0);
}

SocketStreamPair createStreamPairToHost(const std::string& address, std::uint16_t port,
                                        std::uint32_t mark) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
    } else {
        return {};
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    // The mark has to be in place before connect(), so that the first packet of the handshake
    // already carries it.
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        ::close(fd);
        return {};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
        return makePair(fd, false, 0);
    }
    if (errno == EINPROGRESS) {
        return makePair(fd, true, 0);
    }
    // An immediate failure such as ENETUNREACH still yields a pair. It stays in the connecting
    // state, doing no I/O, until the stored error is delivered after opening, so callers handle
    // early and late failures alike.
    return makePair(fd, true, errno);
}

} // namespace tavrel::web
