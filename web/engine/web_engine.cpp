#include "web/engine/web_engine.h"

#include "web/engine/exception.h"
#include "web/engine/head_limit.h"
#include "web/engine/time_value.h"

#include <cinttypes>
#include <cstdio>

namespace ZTK {

namespace {

constexpr std::size_t kMoveStep = 4096;

// 0 for a moment that has not come.
std::int64_t millisecondsAfter(const Time& start, const Time& moment) {
    return moment == Time::m_empty ? 0 : (moment - start).milliseconds();
}

// Gives every byte to flow; a chain that takes less than it is offered would lose bytes.
void giveWhole(Flow& flow, const char* data, std::size_t count) {
    std::size_t given = 0;
    while (given < count) {
        const std::size_t took = flow.input(data + given, count - given);
        if (took == 0) {
            throw WebEngineException("The chain refused cached bytes");
        }
        given += took;
    }
}

// Moves what from holds, in pieces, into to; then ends to when from's input side had ended.
void moveCached(Flow& from, bool closed, Flow& to) {
    char buffer[kMoveStep];
    while (const std::size_t got = from.output(buffer, sizeof buffer)) {
        giveWhole(to, buffer, got);
    }
    if (closed) {
        to.eos();
    }
}

} // namespace

struct WebEngine::Impl {
    std::unique_ptr<Transaction> chain = std::make_unique<FilterCache>();
    bool broken = false;
    BusinessLogicHelper helper;
    bool chainCreated = false;
    Time created = Time::monotonic();
    Time firstResponse;
    Time lastAnswer;
    Time waitStart;
    Time timeInCache;
    std::uint64_t bytesToClient = 0;
    // The client bytes in the cache, in one piece: read again at every input until the chain
    // exists, which from the cache's many small chunks would cost time growing with their square.
    std::string cachedClientBytes;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The chain goes first: its layers cancel their requests with the helper.
    ~Impl() {
        chain.reset();
        logStatistics();
    }

    void logStatistics() const {
        const Time now = Time::monotonic();
        char text[512];
        std::snprintf(text, sizeof text,
                      "total=%" PRIu64 "bytes, lifetime=%" PRId64 "ms, firstResponse=%" PRId64
                      "ms, businessLogicDelay=%" PRId64 "ms, timeInCache=%" PRId64 "ms",
                      bytesToClient, (now - created).milliseconds(),
                      millisecondsAfter(created, firstResponse),
                      millisecondsAfter(created, lastAnswer), timeInCache.milliseconds());
        char line[640];
        std::snprintf(line, sizeof line, "Finished (%p): %s", static_cast<const void*>(&helper),
                      text);
        tavrellogger_log(tavrel::log::Level::Debug, line);
    }

    // Builds the connection's chain once the helper can tell it from the bytes seen so far.
    void createProtocolChain(const char* data, std::size_t count) {
        if (chainCreated) {
            return;
        }
        // Client bytes went in on the cache's left hand and come out of its right hand; server
        // bytes the other way round.
        Flow& cacheLeft = *chain->left();
        Flow& cacheRight = *chain->right();
        std::unique_ptr<Transaction> created;
        if (cacheRight.hasOutput()) {
            std::string shown = cachedClientBytes;
            if (data != nullptr) {
                shown.append(data, count);
            }
            created = helper.createProtocolChain(shown.data(), shown.size());
        } else if (data != nullptr) {
            created = helper.createProtocolChain(data, count);
        } else if (cacheLeft.hasOutput()) {
            created = helper.createProtocolChain(nullptr, 0);
        }
        if (!created) {
            return;
        }
        chainCreated = true;
        moveCached(cacheRight, !cacheLeft.needsInput(), *created->left());
        moveCached(cacheLeft, !cacheRight.needsInput(), *created->right());
        chain = std::move(created);
        cachedClientBytes = std::string();
    }

    // Before the chain exists nobody reports these bytes available: they are bounded here.
    void checkCacheRoom(const Flow& cacheOut, std::size_t count) const {
        if (!chainCreated && cacheOut.size() + count > kMaxHeadBytes) {
            throw WebEngineException("Too many bytes before the protocol is known");
        }
    }
};

class WebEngine::LeftHand final : public FlowChain {
  public:
    explicit LeftHand(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.chain->left(); }

    std::size_t input(const char* data, std::size_t count) override {
        impl_.createProtocolChain(data, count);
        impl_.checkCacheRoom(*impl_.chain->right(), count);
        const std::size_t taken = flow()->input(data, count);
        if (!impl_.chainCreated && data != nullptr) {
            impl_.cachedClientBytes.append(data, taken);
        }
        return taken;
    }

    std::size_t bytesAvailable() const override {
        impl_.createProtocolChain(nullptr, 0);
        return flow()->bytesAvailable();
    }

    std::size_t output(char* buffer, std::size_t capacity) override {
        const std::size_t taken = flow()->output(buffer, capacity);
        if (taken != 0 && !flow()->hasOutput() && !(impl_.waitStart == Time::m_empty)) {
            impl_.timeInCache += Time::monotonic() - impl_.waitStart;
        }
        impl_.bytesToClient += taken;
        return taken;
    }

  private:
    Impl& impl_;
};

class WebEngine::RightHand final : public FlowChain {
  public:
    explicit RightHand(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.chain->right(); }

    std::size_t input(const char* data, std::size_t count) override {
        const Time now = Time::monotonic();
        if (count != 0 && !impl_.chain->left()->hasOutput()) {
            impl_.waitStart = now;
        }
        if (impl_.firstResponse == Time::m_empty) {
            impl_.firstResponse = now;
        }
        impl_.checkCacheRoom(*impl_.chain->left(), count);
        const std::size_t taken = flow()->input(data, count);
        impl_.createProtocolChain(nullptr, 0);
        return taken;
    }

    std::size_t bytesAvailable() const override {
        impl_.createProtocolChain(nullptr, 0);
        return flow()->bytesAvailable();
    }

  private:
    Impl& impl_;
};

WebEngine::WebEngine()
    : logger_(tavrel::LoggerReference::open("TavrelWebEngine", "com.tavrel.tervola")),
      impl_(std::make_unique<Impl>()), left_(std::make_unique<LeftHand>(*impl_)),
      right_(std::make_unique<RightHand>(*impl_)) {}

WebEngine::~WebEngine() {
    left_.reset();
    right_.reset();
    impl_.reset();
}

Flow* WebEngine::left() {
    return left_.get();
}

Flow* WebEngine::right() {
    return right_.get();
}

bool WebEngine::isBroken() const {
    return impl_->broken;
}

void WebEngine::registerNQXIPCallback(NQXIPCallback callback, void* context) {
    impl_->helper.registerNQXIPCallback(callback, context);
}

void WebEngine::registerNQXUrlCallback(NQXUrlCallback callback, void* context) {
    impl_->helper.registerNQXUrlCallback(callback, context);
}

void WebEngine::registerScanCallback(ScanCallback callback, void* context, std::uint64_t limit) {
    impl_->helper.registerScanCallback(callback, context, limit);
}

void WebEngine::registerTranslateCallback(TranslateCallback callback, void* context) {
    impl_->helper.registerTranslateCallback(callback, context);
}

void WebEngine::registerBlockCallback(BlockCallback callback, void* context) {
    impl_->helper.registerBlockCallback(callback, context);
}

void WebEngine::scan_result(std::uint32_t token, const ScanResults* results) {
    impl_->helper.scan_results(token, results);
    impl_->lastAnswer = Time::monotonic();
}

void WebEngine::setAddress(const std::string& address) {
    impl_->helper.setAddress(address);
    if (!impl_->chainCreated) {
        return;
    }
    if (std::unique_ptr<BusinessLogicTransaction> ipLogic = impl_->helper.createIPBL()) {
        ipLogic->chainTransaction(std::move(impl_->chain));
        impl_->chain = std::move(ipLogic);
    }
}

BusinessLogicHelper& WebEngine::BLHelper() {
    return impl_->helper;
}

} // namespace ZTK
