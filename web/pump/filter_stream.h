// ZTKFilterStream: one side of a connection's web engine in the words of the node that pumps it.
// A client-side stream feeds the engine's client hand, a server-side one its server hand. Its
// cachedDataSize is what waits in the engine for the opposite peer.
//
// Every engine call is guarded: an exception is logged at error level with the call's text, the
// stream fails for good (each call then answers 0, false or nothing without reaching the
// engine), and its delegate is told once, so that the owner ends that connection only.
// Threads: the thread of its node. The engine is not its to destroy.
// Not for: sockets (web/pump/node.h).
#pragma once

#include "platform/runloop/thread_affinity.h"
#include "web/engine/engine.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tavrel::web {

class ZTKFilterStream;

class ZTKFilterStreamDelegate {
  public:
    // Bytes went into the engine through this stream, or its side ended.
    virtual void inputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) = 0;
    // Bytes came out of the engine through this stream.
    virtual void outputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) = 0;
    // The engine raised inside a call of this stream; the stream answers nothing more. Called
    // inside that call: end the connection from the run loop, not from here.
    virtual void filterStreamDidFail(ZTKFilterStream& stream) = 0;

  protected:
    ~ZTKFilterStreamDelegate() = default;
};

enum class ZTKFilterStreamType { Client = 4, Server = 8 };

class ZTKFilterStream {
  public:
    // Null, with "Unable to create a filter stream object." logged, for a null engine or a
    // type other than client and server. The delegate is not owned and may be null.
    static std::unique_ptr<ZTKFilterStream>
    clientFilterStreamWithWebEngine(ZTK::Engine* engine, ZTKFilterStreamDelegate* delegate);
    static std::unique_ptr<ZTKFilterStream>
    serverFilterStreamWithWebEngine(ZTK::Engine* engine, ZTKFilterStreamDelegate* delegate);
    static std::unique_ptr<ZTKFilterStream> initWithWebEngine(ZTK::Engine* engine,
                                                              ZTKFilterStreamType type,
                                                              ZTKFilterStreamDelegate* delegate);

    bool needsInput();
    // The count the engine took; input activity when not 0.
    std::size_t inputBuf(const char* bytes, std::size_t count);
    bool hasOutput();
    // The count the engine wrote; output activity when not 0.
    std::size_t outputToBuf(char* buffer, std::size_t capacity);
    // The side's end; then input activity.
    void eos();
    bool isEos();
    std::size_t bytesAvailable();
    std::size_t cachedDataSize();

    ZTKFilterStreamType filterType() const { return type_; }
    bool hasFailed() const { return failed_; }
    void setDelegate(ZTKFilterStreamDelegate* delegate) { delegate_ = delegate; }
    std::string description() const;

  private:
    ZTKFilterStream(ZTK::EngineSide& side, ZTK::EngineSide& opposite, ZTKFilterStreamType type,
                    ZTKFilterStreamDelegate* delegate);
    template <typename Result, typename Call>
    Result guarded(const char* text, Result fallback, Call call);

    ZTK::EngineSide& side_;
    ZTK::EngineSide& opposite_;
    ZTKFilterStreamType type_;
    ZTKFilterStreamDelegate* delegate_;
    ThreadAffinity affinity_;
    bool failed_ = false;
};

} // namespace tavrel::web
