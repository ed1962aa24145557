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

constexpr ZTKFilterStreamDispatch kClientDispatch = {
    ZTKclientNeedsInput, ZTKclientInput, ZTKclientHasOutput,      ZTKclientOutput,
    ZTKclientEos,        ZTKclientIsEos, ZTKclientBytesAvailable, ZTKserverBytesAvailable,
};
constexpr ZTKFilterStreamDispatch kServerDispatch = {
    ZTKserverNeedsInput, ZTKserverInput, ZTKserverHasOutput,      ZTKserverOutput,
    ZTKserverEos,        ZTKserverIsEos, ZTKserverBytesAvailable, ZTKclientBytesAvailable,
};

} // namespace

const ZTKFilterStreamDispatch& ZTKFilterStreamEngineDispatch(int type) {
    return type == kZTKFilterStreamTypeServer ? kServerDispatch : kClientDispatch;
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::clientFilterStreamWithWebEngine(ZTKWebEngineRef engine,
                                                 ZTKFilterStreamDelegate* delegate) {
    return initWithWebEngine(engine, kZTKFilterStreamTypeClient, delegate);
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::serverFilterStreamWithWebEngine(ZTKWebEngineRef engine,
                                                 ZTKFilterStreamDelegate* delegate) {
    return initWithWebEngine(engine, kZTKFilterStreamTypeServer, delegate);
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::initWithWebEngine(ZTKWebEngineRef engine, int type,
                                   ZTKFilterStreamDelegate* delegate) {
    return initWithDispatch(engine, type, ZTKFilterStreamEngineDispatch(type), delegate);
}

std::unique_ptr<ZTKFilterStream>
ZTKFilterStream::initWithDispatch(ZTKWebEngineRef engine, int type,
                                  const ZTKFilterStreamDispatch& table,
                                  ZTKFilterStreamDelegate* delegate) {
    if (engine == nullptr ||
        (type != kZTKFilterStreamTypeClient && type != kZTKFilterStreamTypeServer)) {
        tavrellogger_log(log::Level::Error, "Unable to create a filter stream object.");
        return nullptr;
    }
    return std::unique_ptr<ZTKFilterStream>(new ZTKFilterStream(engine, type, table, delegate));
}

ZTKFilterStream::ZTKFilterStream(ZTKWebEngineRef engine, int type,
                                 const ZTKFilterStreamDispatch& table,
                                 ZTKFilterStreamDelegate* delegate)
    : webEngine_(engine), type_(type),
      webEngineDispatch_(std::make_unique<ZTKFilterStreamDispatch>(table)), delegate_(delegate) {}

template <typename Result, typename Call>
Result ZTKFilterStream::guarded(const char* text, Result fallback, Call call) {
    if (failed_) {
        return fallback;
    }
    try {
        return call();
    } catch (...) {
        tavrellogger_log(log::Level::Error, text);
        failed_ = true;
        if (delegate_ != nullptr) {
            delegate_->filterStreamDidFail(*this);
        }
        return fallback;
    }
}

bool ZTKFilterStream::needsInput() {
    return guarded(kNeedsInputText, false,
                   [&] { return webEngineDispatch_->needsInput(webEngine_); });
}

std::size_t ZTKFilterStream::inputBuf(const char* bytes, std::size_t count) {
    const std::size_t taken = guarded(kInputText, std::size_t{0}, [&] {
        return webEngineDispatch_->input(webEngine_, bytes, count);
    });
    if (taken != 0 && delegate_ != nullptr) {
        delegate_->inputActivityDidOccurOnFilterStream(*this);
    }
    return taken;
}

bool ZTKFilterStream::hasOutput() {
    return guarded(kHasOutputText, false,
                   [&] { return webEngineDispatch_->hasOutput(webEngine_); });
}

std::size_t ZTKFilterStream::outputToBuf(char* buffer, std::size_t capacity) {
    const std::size_t written = guarded(kOutputText, std::size_t{0}, [&] {
        return webEngineDispatch_->output(webEngine_, buffer, capacity);
    });
    if (written != 0 && delegate_ != nullptr) {
        delegate_->outputActivityDidOccurOnFilterStream(*this);
    }
    return written;
}

void ZTKFilterStream::eos() {
    const bool called = guarded(kEosText, false, [&] {
        webEngineDispatch_->eos(webEngine_);
        return true;
    });
    if (called && delegate_ != nullptr) {
        delegate_->inputActivityDidOccurOnFilterStream(*this);
    }
}

bool ZTKFilterStream::isEos() {
    return guarded(kIsEosText, false, [&] { return webEngineDispatch_->isEos(webEngine_); });
}

std::size_t ZTKFilterStream::bytesAvailable() {
    return guarded(kBytesAvailableText, std::size_t{0},
                   [&] { return webEngineDispatch_->bytesAvailable(webEngine_); });
}

std::size_t ZTKFilterStream::cachedDataSize() {
    return guarded(kCachedDataSizeText, std::size_t{0},
                   [&] { return webEngineDispatch_->cachedDataSize(webEngine_); });
}

std::string ZTKFilterStream::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<ZTKFilterStream: %p> %s", static_cast<const void*>(this),
                  type_ == kZTKFilterStreamTypeClient ? "ZTKFilterStreamType_Client"
                                                      : "ZTKFilterStreamType_Server");
    return text;
}

} // namespace tavrel::web
