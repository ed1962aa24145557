/*
 * Wraps one side of a web engine so that an exception thrown by the engine stops at this object.
 * The factories pick the side the stream works on and the opposite one, and the instance calls on
 * either then go through guarded(), which turns a throw into a fallback value and a lasting failed
 * state. Calls that move bytes or end the side report activity to the delegate afterwards, outside
 * the guard, and a call that moved nothing or failed reports none.
 */
#include "web/pump/filter_stream.h"

#include "foundation/logger/logger.h"

#include <cstdio>

namespace tavrel::web {

namespace {

// The texts name the client side on either stream, as the daemon always wrote them.
constexpr const char* kNeedsInputText = "Exception on webEngine->clientNeedsInput";
constexpr const char* kInputText = "Something awful happened when feeding the webEngine";
constexpr const char* kHasOutputText = "Exception on webEngine->clientHasOutput";
constexpr const char* kOutputText = "Exception on webEnginer->clientOutput";
constexpr const char* kEosText = "Exception on webEngine->clientEos";
constexpr const char* kIsEosText = "Exception occured isEos";
constexpr const char* kBytesAvailableText = "Exception on webEngine->clientBytesAvailable";
constexpr const char* kCachedDataSizeText = "Exception on webEngine->serverBytesAvailable";

} // namespace

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::clientFilterStreamWithWebEngine(ZTK::Engine* engine,
                                                 ZTKFilterStreamDelegate* delegate) {
    return initWithWebEngine(engine, ZTKFilterStreamType::Client, delegate);
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::serverFilterStreamWithWebEngine(ZTK::Engine* engine,
                                                 ZTKFilterStreamDelegate* delegate) {
    return initWithWebEngine(engine, ZTKFilterStreamType::Server, delegate);
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::initWithWebEngine(ZTK::Engine* engine, ZTKFilterStreamType type,
                                   ZTKFilterStreamDelegate* delegate) {
    if (engine == nullptr ||
        (type != ZTKFilterStreamType::Client && type != ZTKFilterStreamType::Server)) {
        tavrellogger_log(log::Level::Error, "Unable to create a filter stream object.");
        return nullptr;
    }
    // For a Client stream, side is engine->client() and opposite is engine->server(); for a Server
    // stream they swap. The stream keeps references to both, so the engine must outlive it.
    const bool client = type == ZTKFilterStreamType::Client;
    ZTK::EngineSide& side = client ? engine->client() : engine->server();
    ZTK::EngineSide& opposite = client ? engine->server() : engine->client();
    return std::unique_ptr<ZTKFilterStream>(new ZTKFilterStream(side, opposite, type, delegate));
}

ZTKFilterStream::ZTKFilterStream(ZTK::EngineSide& side, ZTK::EngineSide& opposite,
                                 ZTKFilterStreamType type, ZTKFilterStreamDelegate* delegate)
    : side_(side), opposite_(opposite), type_(type), delegate_(delegate) {}

// Runs call and returns its result, or fallback once the stream has failed. The catch takes every
// exception type, so nothing thrown by the engine reaches the node's loops.
template <typename Result, typename Call>
Result ZTKFilterStream::guarded(const char* text, Result fallback, Call call) {
    affinity_.check();
    if (failed_) {
        return fallback;
    }
    try {
        return call();
    } catch (...) {
        tavrellogger_log(log::Level::Error, text);
        // Set before the delegate is told, so a delegate that calls back into this stream gets
        // fallbacks instead of reaching the engine or being notified again.
        failed_ = true;
        if (delegate_ != nullptr) {
            delegate_->filterStreamDidFail(*this);
        }
        return fallback;
    }
}

bool ZTKFilterStream::needsInput() {
    return guarded(kNeedsInputText, false, [&] { return side_.needsInput(); });
}

// May take fewer bytes than offered, and the caller must keep the rest. Zero means either a
// refusal or a failure; hasFailed() tells them apart.
std::size_t ZTKFilterStream::inputBuf(const char* bytes, std::size_t count) {
    const std::size_t taken =
        guarded(kInputText, std::size_t{0}, [&] { return side_.input(bytes, count); });
    if (taken != 0 && delegate_ != nullptr) {
        delegate_->inputActivityDidOccurOnFilterStream(*this);
    }
    return taken;
}

bool ZTKFilterStream::hasOutput() {
    return guarded(kHasOutputText, false, [&] { return side_.hasOutput(); });
}

std::size_t ZTKFilterStream::outputToBuf(char* buffer, std::size_t capacity) {
    const std::size_t written =
        guarded(kOutputText, std::size_t{0}, [&] { return side_.output(buffer, capacity); });
    if (written != 0 && delegate_ != nullptr) {
        delegate_->outputActivityDidOccurOnFilterStream(*this);
    }
    return written;
}

void ZTKFilterStream::eos() {
    // The engine's eos() returns nothing, so the lambda returns true to tell a completed call from
    // the false fallback. A failed stream therefore reports no input activity here.
    const bool called = guarded(kEosText, false, [&] {
        side_.eos();
        return true;
    });
    if (called && delegate_ != nullptr) {
        delegate_->inputActivityDidOccurOnFilterStream(*this);
    }
}

bool ZTKFilterStream::isEos() {
    return guarded(kIsEosText, false, [&] { return side_.isEos(); });
}

std::size_t ZTKFilterStream::bytesAvailable() {
    return guarded(kBytesAvailableText, std::size_t{0}, [&] { return side_.bytesAvailable(); });
}

// Asks the opposite side: if a client stream has fed 5000 bytes that the engine now offers to the
// server, this returns 5000 while bytesAvailable() still counts only what waits for the client.
std::size_t ZTKFilterStream::cachedDataSize() {
    return guarded(kCachedDataSizeText, std::size_t{0}, [&] { return opposite_.bytesAvailable(); });
}

std::string ZTKFilterStream::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<ZTKFilterStream: %p> %s", static_cast<const void*>(this),
                  type_ == ZTKFilterStreamType::Client ? "ZTKFilterStreamType_Client"
                                                       : "ZTKFilterStreamType_Server");
    return text;
}

} // namespace tavrel::web
