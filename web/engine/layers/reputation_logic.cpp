#include "web/engine/layers/reputation_logic.h"

#include "foundation/logger/logger.h"
#include "web/engine/blockpage/block_page.h"
#include "web/engine/blockpage/closed_connection.h"
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_request.h"
#include "web/engine/scan_services.h"
#include "web/engine/string_util.h"

#include <algorithm>

namespace ZTK {

namespace {

constexpr const char* kUnknownThreat = "Unknown Threat";

} // namespace

void logBlock(const char* what, const std::string& blocked, const ScanResults& results) {
    std::string line = what;
    line.append(blocked).append(" threat=");
    line.append(results.threat == nullptr ? kUnknownThreat : results.threat);
    line.push_back('\n');
    tavrellogger_log(tavrel::log::Level::Info, line);
}

namespace {

// The server bytes a hold keeps while its answer is awaited: a response may be scanned up to
// the scan limit once released, behind a head of at most kMaxHeadBytes. The rest waits in the
// server's socket.
std::size_t holdLimit(const ScanServices& services) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(services.maxContentScanSize(), SIZE_MAX - kMaxHeadBytes) +
        kMaxHeadBytes);
}

// The server side of a held transaction: takes no more than the hold allows while waiting.
class HoldingRightFlow final : public FlowChain {
  public:
    HoldingRightFlow(const ScanServices& services, const bool& waiting)
        : services_(services), waiting_(waiting) {}

    void setFlow(Flow* flow) { flow_ = flow; }
    Flow* flow() const override { return flow_; }

    std::size_t input(const char* data, std::size_t count) override {
        if (!waiting_) {
            return flow()->input(data, count);
        }
        const std::size_t limit = holdLimit(services_);
        const std::size_t room = held_ < limit ? limit - held_ : 0;
        if (room == 0) {
            return 0;
        }
        const std::size_t taken = flow()->input(data, std::min(count, room));
        held_ += taken;
        return taken;
    }

  private:
    const ScanServices& services_;
    const bool& waiting_;
    Flow* flow_ = nullptr;
    std::size_t held_ = 0;
};

} // namespace

// ---- IP logic -------------------------------------------------------------------------------

struct IPBusinessLogic::Impl final : ScanResultHandler {
    class IPLeftFlow;

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
    std::unique_ptr<IPLeftFlow> leftFlow;
    bool waiting = true;
    std::unique_ptr<BlockPage> blockPage;
    // Set instead of a block page where the stack is TLS.
    bool closedAfterBlock = false;
    HoldingRightFlow rightFlow;

    explicit Impl(ScanServices& scanServices);
    // The inner stack first, then the left flow that reads it, then the block page.
    ~Impl() override {
        inner.reset();
        leftFlow.reset();
        blockPage.reset();
    }

    Transaction& chain() const {
        if (!inner) {
            throw WebEngineException("No child");
        }
        return *inner;
    }

    Flow* left() const;

    BlockPage& page() const {
        if (!blockPage) {
            throw WebEngineException("No blockpage");
        }
        return *blockPage;
    }

    void chainTransaction(std::unique_ptr<Transaction> t) {
        if (t.get() == inner.get()) {
            (void)t.release();
            return;
        }
        inner = std::move(t);
        rightFlow.setFlow(inner ? inner->right() : nullptr);
        const std::string address = services.address();
        if (address.empty() || !services.lookupIP(address, this)) {
            waiting = false;
        }
    }

    void scan_result(const ScanResults& results) override {
        if (!results.allowed && !blockPage && !closedAfterBlock) {
            const std::string address = services.address();
            if (services.carriesTLS()) {
                inner = ClosedConnection::afterBlock(services, results, address);
                rightFlow.setFlow(inner->right());
                closedAfterBlock = true;
            } else {
                blockPage = BlockPage::createNQXBlockPage(services, address, chain(), results);
            }
            logBlock("Blocking IP=", address, results);
        }
        waiting = false;
    }
};

// The client side while nothing is blocked: the inner stack's, with nothing given while waiting.
class IPBusinessLogic::Impl::IPLeftFlow final : public FlowChain {
  public:
    explicit IPLeftFlow(const Impl& impl) : impl_(&impl) {}

    Flow* flow() const override { return impl_->chain().left(); }
    // An answer still to come may bring a block page: the client's side stays open for it,
    // whatever became of the server (a site that is down is blocked all the same).
    bool hasOutput() const override { return flow()->hasOutput() || impl_->waiting; }
    std::size_t bytesAvailable() const override {
        return impl_->waiting ? 0 : flow()->bytesAvailable();
    }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return impl_->waiting ? 0 : flow()->output(buffer, capacity);
    }

  private:
    const Impl* impl_;
};

IPBusinessLogic::Impl::Impl(ScanServices& scanServices)
    : services(scanServices), leftFlow(std::make_unique<IPLeftFlow>(*this)),
      rightFlow(scanServices, waiting) {}

Flow* IPBusinessLogic::Impl::left() const {
    if (!leftFlow) {
        throw WebEngineException("No left");
    }
    return leftFlow.get();
}

IPBusinessLogic::IPBusinessLogic(ScanServices& services)
    : impl_(std::make_unique<Impl>(services)) {}

IPBusinessLogic::~IPBusinessLogic() = default;

Flow* IPBusinessLogic::left() {
    if (impl_->blockPage) {
        return impl_->page().left();
    }
    return impl_->left();
}

Flow* IPBusinessLogic::right() {
    if (impl_->blockPage) {
        return impl_->page().right();
    }
    impl_->chain();
    return &impl_->rightFlow;
}

void IPBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    impl_->chainTransaction(std::move(inner));
}

// ---- URL logic ------------------------------------------------------------------------------

namespace {

// Whether the request names its own target host, so that the connection's destination is not
// the site: such a URL is looked up even when the destination is private.
bool namesItsTarget(const Request& request) {
    const std::string method = StringUtil::toLower(request.getMethod());
    const std::string resource = request.getResource();
    if (method == "connect") {
        return true;
    }
    if (method == "options" && resource == "*") {
        return false;
    }
    return !resource.empty() && resource.front() != '/';
}

} // namespace

struct URLBusinessLogic::Impl final : ScanResultHandler {
    class URLLeftFlow;
    class URLRightFlow;

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
    std::unique_ptr<URLLeftFlow> leftFlow;
    std::unique_ptr<URLRightFlow> rightFlow;
    bool checkPending = true;
    bool waiting = true;
    std::unique_ptr<BlockPage> blockPage;
    // After a block: whether each peer has ended, upon which that side wants no more.
    bool clientEnded = false;
    bool serverEnded = false;

    explicit Impl(ScanServices& scanServices) : services(scanServices) {}
    // Cancelled first, so that a late answer finds nothing to call.
    ~Impl() override {
        services.cancel(this);
        chainTransaction(nullptr);
        blockPage.reset();
    }

    void chainTransaction(std::unique_ptr<Transaction> t);

    // The URL was asked about and its answer has not come.
    bool lookingUp() const { return !checkPending && waiting; }

    void checkForUrl() {
        if (!checkPending) {
            return;
        }
        const HTTPParts& exchange = exchangeOf(*inner);
        if (!exchange.getRequest().isMetadataComplete()) {
            return;
        }
        const URI uri = exchange.getUri();
        if (uri.empty()) {
            return;
        }
        waiting = true;
        checkPending = false;
        if (!services.lookupURL(uri, this, namesItsTarget(exchange.getRequest()))) {
            waiting = false;
        }
    }

    void scan_result(const ScanResults& results) override {
        if (!results.allowed && !blockPage && inner) {
            const std::string url = exchangeOf(*inner).getUri().fullUri();
            blockPage = BlockPage::createNQXBlockPage(services, url, *inner, results);
            logBlock("Blocking URL=", url, results);
        }
        waiting = false;
    }
};

// The client side: the inner stack's until a block, then the block page's; the client's bytes
// after a block are dropped, never passed on.
class URLBusinessLogic::Impl::URLLeftFlow final : public FlowChain {
  public:
    explicit URLLeftFlow(Impl& impl) : impl_(&impl) {}

    Flow* flow() const override { return impl_->inner->left(); }

    bool needsInput() const override {
        return impl_->blockPage ? !impl_->clientEnded : flow()->needsInput();
    }
    std::size_t input(const char* data, std::size_t count) override {
        if (impl_->blockPage) {
            return count;
        }
        const std::size_t taken = flow()->input(data, count);
        impl_->checkForUrl();
        return taken;
    }
    void eos() override {
        if (impl_->blockPage) {
            impl_->clientEnded = true;
            return;
        }
        flow()->eos();
    }
    // While the lookup is in flight, as the IP layer's.
    bool hasOutput() const override { return source()->hasOutput() || impl_->lookingUp(); }
    std::size_t bytesAvailable() const override {
        return impl_->waiting ? 0 : source()->bytesAvailable();
    }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return impl_->waiting ? 0 : source()->output(buffer, capacity);
    }

  private:
    Flow* source() const { return impl_->blockPage ? impl_->blockPage->left() : flow(); }

    Impl* impl_;
};

// The server side: the inner stack's, held to the hold's bound while waiting; after a block it
// takes and drops the server's bytes and gives the server nothing more.
class URLBusinessLogic::Impl::URLRightFlow final : public FlowChain {
  public:
    explicit URLRightFlow(Impl& impl) : impl_(&impl), hold_(impl.services, impl.waiting) {
        hold_.setFlow(impl.inner->right());
    }

    Flow* flow() const override { return impl_->inner->right(); }

    bool needsInput() const override {
        return blocked() ? !impl_->serverEnded : flow()->needsInput();
    }
    std::size_t input(const char* data, std::size_t count) override {
        return blocked() ? count : hold_.input(data, count);
    }
    void eos() override {
        if (blocked()) {
            impl_->serverEnded = true;
            return;
        }
        flow()->eos();
    }
    bool hasOutput() const override { return !blocked() && flow()->hasOutput(); }
    std::size_t bytesAvailable() const override { return blocked() ? 0 : flow()->bytesAvailable(); }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return blocked() ? 0 : flow()->output(buffer, capacity);
    }

  private:
    bool blocked() const { return impl_->blockPage != nullptr; }

    Impl* impl_;
    HoldingRightFlow hold_;
};

void URLBusinessLogic::Impl::chainTransaction(std::unique_ptr<Transaction> t) {
    rechainWithFlows(inner, leftFlow, rightFlow, std::move(t), *this);
}

URLBusinessLogic::URLBusinessLogic(ScanServices& services)
    : impl_(std::make_unique<Impl>(services)) {}

URLBusinessLogic::~URLBusinessLogic() = default;

Flow* URLBusinessLogic::left() {
    return impl_->leftFlow.get();
}

Flow* URLBusinessLogic::right() {
    return impl_->rightFlow.get();
}

HTTPParts* URLBusinessLogic::httpParts() {
    return impl_->inner ? impl_->inner->httpParts() : nullptr;
}

void URLBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    impl_->chainTransaction(std::move(inner));
}

} // namespace ZTK
