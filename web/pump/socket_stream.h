// A read stream and a write stream over one non-blocking socket, standing in for the stream pair
// the stream pump was written against. Each stream reports readiness to its delegate with the
// event codes below, on the run loop of the thread that opened it:
// - HasBytesAvailable while bytes can be read and the reader wants to read (read readiness is
//   watched only then, so a paused reader costs nothing);
// - HasSpaceAvailable when the socket takes bytes again after a write took fewer than offered,
//   and once when a connect completes (write readiness is watched only while bytes wait);
// - EndEncountered after a read found the peer's end; ErrorOccurred after a failed read or write,
//   or a failed connect.
// A socket has no time-out of its own: how long a silence may last depends on the whole
// connection (its owner's concern), and a peer that vanished is found by TCP keep-alive.
// Events found inside read() or write() come at the loop's next pass, never inside the call.
//
// The socket is closed when both streams are closed or gone; one direction can be shut down
// before (shutdown(2) on nativeSocket()).
// Threads: the thread of the run loop that opened the streams, only.
// Not for: TLS, name resolution (addresses are numeric texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tavrel::web {

enum class StreamEvent : unsigned {
    None = 0,
    OpenCompleted = 1,
    HasBytesAvailable = 2,
    HasSpaceAvailable = 4,
    ErrorOccurred = 8,
    EndEncountered = 16,
};

enum class StreamStatus { NotOpen, Opening, Open, AtEnd, Closed, Error };

class SocketStream;

class StreamDelegate {
  public:
    virtual void streamHandleEvent(SocketStream& stream, StreamEvent event) = 0;

  protected:
    ~StreamDelegate() = default;
};

namespace pump_detail {
class SocketCore;
}

class SocketStream : public std::enable_shared_from_this<SocketStream> {
  public:
    virtual ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    // Not retained; null stops the events.
    void setDelegate(StreamDelegate* delegate) { delegate_ = delegate; }
    StreamDelegate* delegate() const { return delegate_; }

    // Starts the stream on the calling thread's run loop. Idempotent.
    void open();
    // Ends the stream for good: no events, no I/O; the socket closes with the last stream.
    void close();
    StreamStatus streamStatus() const { return status_; }
    // The errno of the failure when the status is Error.
    int streamError() const { return error_; }
    // The socket's descriptor while the socket is open; -1 otherwise.
    int nativeSocket() const;

  protected:
    explicit SocketStream(std::shared_ptr<pump_detail::SocketCore> core);
    friend class pump_detail::SocketCore;

    std::shared_ptr<pump_detail::SocketCore> core_;
    StreamDelegate* delegate_ = nullptr;
    StreamStatus status_ = StreamStatus::NotOpen;
    int error_ = 0;
};

class ReadStream final : public SocketStream {
  public:
    // Bytes can be read without waiting (as far as the last readiness tells).
    bool hasBytesAvailable() const;
    // Reads up to `capacity` bytes: the count read; 0 when none could be read (no bytes now, or
    // the end, which then comes as EndEncountered); -1 on an error (ErrorOccurred follows).
    ssize_t read(char* buffer, std::size_t capacity);
    // Whether HasBytesAvailable events are wanted; true from the start.
    void setReadingWanted(bool wanted);

  private:
    friend class pump_detail::SocketCore;
    using SocketStream::SocketStream;
};

class WriteStream final : public SocketStream {
  public:
    bool hasSpaceAvailable() const;
    // Writes up to `count` bytes: the count written, 0 when the socket takes none now (a
    // HasSpaceAvailable event follows when it does), -1 on an error (ErrorOccurred follows).
    ssize_t write(const char* bytes, std::size_t count);

  private:
    friend class pump_detail::SocketCore;
    using SocketStream::SocketStream;
};

struct SocketStreamPair {
    std::shared_ptr<ReadStream> input;
    std::shared_ptr<WriteStream> output;
};

// A pair on a connected socket, which the pair owns from now on (made non-blocking). A negative
// descriptor gives an empty pair.
SocketStreamPair createStreamPairWithSocket(int socket);
// A pair on a new socket connecting to a numeric IPv4 or IPv6 address and a port; the connect
// completes or fails later (HasSpaceAvailable or ErrorOccurred). A non-zero mark is set on the
// socket (SO_MARK, which needs CAP_NET_ADMIN) before it connects. An empty pair when the address
// is not numeric, or no socket can be made or marked.
SocketStreamPair createStreamPairToHost(const std::string& address, std::uint16_t port,
                                        std::uint32_t mark = 0);

} // namespace tavrel::web
