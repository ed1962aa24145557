// ZTKNode: one side of a proxied connection. It holds the read and write streams of one socket
// and the filter stream of the engine's side that faces that socket's peer:
// - feedFilter reads the socket into the engine in blocks, and stops while more than
//   kZTKNodeBackPressureThreshold bytes wait in the engine for the other peer, or while the engine
//   takes no more (a block it took only in part keeps its tail, which is offered first the next
//   time; reading resumes when the other node wrote, through the proxy);
// - feedOutputStream writes through its output buffer what the engine has for this peer, pulling
//   no more than the engine reports available (held bytes stay held), and shuts down sending
//   once the engine's side ended and the buffer is empty;
// - each direction ends on its own; connectionStreamCount (0 to 2) tells its observer how many
//   streams are left, and the socket closes at 0.
// - it notes when it last received bytes from its peer and last sent bytes to it, for its owner's
//   time-outs; the socket itself keeps none.
// Threads: the thread of the run loop its streams were opened on.
// Not for: choosing the opposite node (the proxy passes activity across).
#pragma once

#include "platform/runloop/clock.h"
#include "platform/runloop/thread_affinity.h"
#include "web/pump/filter_stream.h"
#include "web/pump/sh_buffer.h"
#include "web/pump/socket_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::web {

class ZTKNode final : public StreamDelegate {
  public:
    // The codes of updateStreamCountValue: a stream was set, a stream was removed.
    static constexpr unsigned kStreamAdded = 17;
    static constexpr unsigned kStreamRemoved = 16;

    // The descriptor behind a stream; -1 when it has none (never a descriptor of somebody else).
    static int nativeSocketConnectionForStream(const SocketStream* stream);

    // A node on a connected socket, which it owns from now on: null, with the socket closed,
    // when no stream pair can be made or the filter stream is null.
    static std::unique_ptr<ZTKNode>
    initWithNativeSocketHandle(int socket, std::unique_ptr<ZTKFilterStream> filterStream);
    // Null unless both streams and the filter stream are given.
    static std::unique_ptr<ZTKNode>
    initWithInputStreamAndOutputStream(std::shared_ptr<ReadStream> input,
                                       std::shared_ptr<WriteStream> output,
                                       std::unique_ptr<ZTKFilterStream> filterStream);
    ~ZTKNode();
    ZTKNode(const ZTKNode&) = delete;
    ZTKNode& operator=(const ZTKNode&) = delete;

    // Replacing or removing (null) a stream shuts down its direction of the socket and closes it.
    void setInputStream(std::shared_ptr<ReadStream> stream);
    void setOutputStream(std::shared_ptr<WriteStream> stream);
    const std::shared_ptr<ReadStream>& inputStream() const { return inputStream_; }
    const std::shared_ptr<WriteStream>& outputStream() const { return outputStream_; }

    // Opens both streams, then sets TCP_NODELAY and keep-alive (pump_constants.h) on the socket.
    void open();
    // Shuts down sending for the output stream, receiving for the input stream, both for any
    // other stream; nothing for null.
    void forceShutDownSend(const SocketStream* stream);
    // Either stream slot: the old stream shut down and closed, the new one observed, the count
    // kept.
    template <typename Stream>
    void replaceStream(std::shared_ptr<Stream>& slot, std::shared_ptr<Stream> stream);
    void feedFilter();
    void feedOutputStream();
    void streamHandleEvent(SocketStream& stream, StreamEvent event) override;
    void updateStreamCountValue(unsigned code);

    std::uint64_t connectionStreamCount() const { return connectionStreamCount_; }
    // Called after every change of the count, with the node.
    void setConnectionStreamCountObserver(std::function<void(ZTKNode&)> observer) {
        countObserver_ = std::move(observer);
    }
    ZTKFilterStream& filterStream() { return *filterStream_; }
    void setTypeId(std::string typeId) { typeId_ = std::move(typeId); }
    const std::string& typeId() const { return typeId_; }
    std::string description() const;

    // When bytes last came from the peer and last went to it; nullopt before the first.
    std::optional<Clock::TimePoint> lastReceived() const { return lastReceived_; }
    std::optional<Clock::TimePoint> lastSent() const { return lastSent_; }
    // Bytes the engine or this node holds for the peer: the peer has not taken them yet.
    bool holdsBytesForPeer();
    // The peer's side failed (a reset, or keep-alive found it gone), whether or not a read has
    // met it yet (reading may be paused): the peer has gone both ways.
    bool peerFailed() const;
    // The peer has finished sending (its end of the input came), whether or not a read has met
    // it yet: while reading is paused its last bytes, and the end behind them, stay unread.
    bool peerFinishedSending() const;

  private:
    explicit ZTKNode(std::unique_ptr<ZTKFilterStream> filterStream);
    // Offers the kept tail of a block; true when the engine took all of it.
    bool offerTail();
    void setReadingWanted(bool wanted);

    std::shared_ptr<ReadStream> inputStream_;
    std::shared_ptr<WriteStream> outputStream_;
    std::unique_ptr<ZTKFilterStream> filterStream_;
    ZTKSHBuffer outBuffer_;
    // What the engine did not take of the last block read; allocated on first need.
    std::unique_ptr<char[]> tail_;
    std::size_t tailOffset_ = 0;
    std::size_t tailLength_ = 0;
    std::string typeId_;
    std::uint64_t connectionStreamCount_ = 0;
    std::function<void(ZTKNode&)> countObserver_;
    std::optional<Clock::TimePoint> lastReceived_;
    std::optional<Clock::TimePoint> lastSent_;
    ThreadAffinity affinity_;
    bool peerFailed_ = false;
};

} // namespace tavrel::web
