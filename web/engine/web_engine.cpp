#include "web/engine/web_engine.h"

#include "web/engine/contenttype/magic.h"
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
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

// The callbacks of the engine's helper, each handing its request to the owner's callbacks.
EngineCallbacks& callbacksOf(void* context) {
    return *static_cast<EngineCallbacks*>(context);
}

bool lookUpURL(void* context, std::uint32_t token, const char* url, bool lookUpPrivate) {
    return callbacksOf(context).nqxUrlLookup(token, url, lookUpPrivate);
}

bool lookUpIP(void* context, std::uint32_t token, const char* address) {
    return callbacksOf(context).nqxIPLookup(token, address);
}

bool scan(void* context, std::uint32_t token, const char* bytes, std::uint64_t count,
          const char* name) {
    return callbacksOf(context).scanContent(token, bytes, count, name);
}

bool reportBlock(void* context, const ScanResults* results, const char* blockedUrl,
                 const char* referrer) {
    return callbacksOf(context).didBlock(*results, blockedUrl, referrer);
}

std::size_t translate(void* context, char* buffer, std::size_t capacity, const char* languages,
                      const char* key) {
    return callbacksOf(context).translate(buffer, capacity, languages, key);
}

} // namespace

Engine::~Engine() = default;

std::unique_ptr<Engine> newWebEngine() {
    return std::make_unique<WebEngine>();
}

void setMagicPath(const char* path) {
    Statics::getStatics().setMagicPath(path);
}

struct WebEngine::Impl {
    std::unique_ptr<Transaction> chain = std::make_unique<FilterCache>();
    bool broken = false;
    BusinessLogicHelper helper;
    bool chainCreated = false;
    bool clientEnded = false;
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

    void eos() override {
        impl_.clientEnded = true;
        flow()->eos();
    }

    // Until its bytes have chosen a chain, what the client sends may still bring it an answer
    // of the engine's own (a block page), so its side does not end with the server's: a server
    // that refused the connection before the request came leaves the request to be judged.
    bool hasOutput() const override {
        return flow()->hasOutput() || (!impl_.chainCreated && !impl_.clientEnded);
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

// A hand in the owner's words: the hand's flow, and whether that hand's peer has all it gets.
class WebEngine::Side final : public EngineSide {
  public:
    Side(Flow& own, Flow& opposite) : own_(own), opposite_(opposite) {}

    bool needsInput() override { return own_.needsInput(); }
    std::size_t input(const char* bytes, std::size_t count) override {
        return own_.input(bytes, count);
    }
    void eos() override { own_.eos(); }
    bool hasOutput() override { return own_.hasOutput(); }
    std::size_t bytesAvailable() override { return own_.bytesAvailable(); }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return own_.output(buffer, capacity);
    }
    bool isEos() override { return !own_.hasOutput() && !opposite_.needsInput(); }

  private:
    Flow& own_;
    Flow& opposite_;
};

WebEngine::WebEngine()
    : logger_(tavrel::LoggerReference::open("TavrelWebEngine", "com.tavrel.tervola")),
      impl_(std::make_unique<Impl>()), left_(std::make_unique<LeftHand>(*impl_)),
      right_(std::make_unique<RightHand>(*impl_)), client_(std::make_unique<Side>(*left_, *right_)),
      server_(std::make_unique<Side>(*right_, *left_)) {}

WebEngine::~WebEngine() {
    client_.reset();
    server_.reset();
    left_.reset();
    right_.reset();
    impl_.reset();
}

EngineSide& WebEngine::client() {
    return *client_;
}

EngineSide& WebEngine::server() {
    return *server_;
}

void WebEngine::setCallbacks(EngineCallbacks& callbacks, unsigned requests,
                             std::uint64_t scanLimit) {
    const auto named = [requests](EngineRequest request) { return (requests & request) != 0; };
    BusinessLogicHelper& helper = impl_->helper;
    void* context = &callbacks;
    helper.registerNQXUrlCallback(named(kEngineRequestURLLookup) ? lookUpURL : nullptr, context);
    helper.registerNQXIPCallback(named(kEngineRequestIPLookup) ? lookUpIP : nullptr, context);
    helper.registerScanCallback(named(kEngineRequestContentScan) ? scan : nullptr, context,
                                scanLimit);
    helper.registerBlockCallback(named(kEngineRequestBlockReport) ? reportBlock : nullptr, context);
    helper.registerTranslateCallback(named(kEngineRequestTranslation) ? translate : nullptr,
                                     context);
}

void WebEngine::scanResult(std::uint32_t token, const ScanResults& results) {
    scan_result(token, &results);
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
