#include "web/engine/tls/sni_transaction.h"

#include "web/engine/blockpage/closed_connection.h"
#include "web/engine/exception.h"
#include "web/engine/tls/tls_hello.h"
#include "web/engine/uri.h"

#include <algorithm>
#include <string>

namespace ZTK {

namespace {

// The client side: while the check runs, the client's bytes are seen by the check before they go
// on to the inner transaction, and nothing is given to the client. The same hand serves before
// and after, so that a layer above may keep it.
class SNILeftHand final : public FlowChain {
  public:
    explicit SNILeftHand(SNITransaction::Impl& impl) : impl_(impl) {}

    Flow* flow() const override;
    std::size_t input(const char* data, std::size_t count) override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;

  private:
    SNITransaction::Impl& impl_;
    // Bytes at the start of the next offer that the check saw already: the inner transaction
    // did not take them, and a caller offers what was not taken again.
    std::size_t seenAhead_ = 0;
};

// The server side, the inner transaction's whichever it is now: a block replaces it.
class SNIRightHand final : public FlowChain {
  public:
    explicit SNIRightHand(SNITransaction::Impl& impl) : impl_(impl) {}

    Flow* flow() const override;

  private:
    SNITransaction::Impl& impl_;
};

} // namespace

struct SNITransaction::Impl final : ScanResultHandler {
    Impl(ScanServices& services, bool lookUpPrivate)
        : services(services), lookUpPrivate(lookUpPrivate), leftHand(*this), rightHand(*this) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() override { services.cancel(this); }

    Transaction& chain() const {
        if (!inner) {
            throw WebEngineException("No child");
        }
        return *inner;
    }

    // Every client block, before the inner transaction gets it.
    void input(const char* data, std::size_t count) {
        if (!checking || waiting) {
            return;
        }
        buffer.append(data, count);
        switch (isSSL(buffer.data(), buffer.size())) {
        case kTooFewBytes:
            return;
        case kClientHelloWithServerName:
            if (const std::string name = getSNI(buffer.data(), buffer.size()); !name.empty()) {
                uri = URI(name);
                if (uri.scheme().empty()) {
                    uri.setScheme("https");
                }
                lookUp();
                return;
            }
            lookUpAddress();
            return;
        case kClientHelloWithoutServerName:
            lookUpAddress();
            return;
        default:
            bypass();
            return;
        }
    }

    void lookUpAddress() {
        const std::string address = services.address();
        // Nothing to look up: the connection passes, as when no lookup can be started.
        if (address.empty()) {
            bypass();
            return;
        }
        uri = URI(address);
        lookUp();
    }

    void lookUp() {
        buffer.clear();
        waiting = true;
        // The answer may come inside the call; then the check is over already.
        if (!services.lookupURL(uri, this, lookUpPrivate)) {
            bypass();
        }
    }

    void scan_result(const ScanResults& results) override {
        if (!checking) {
            return;
        }
        if (!results.allowed) {
            inner = ClosedConnection::afterBlock(services, results, uri.fullUri());
        }
        bypass();
    }

    void bypass() {
        checking = false;
        waiting = false;
        buffer.clear();
        buffer.shrink_to_fit();
    }

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
    std::string buffer;
    URI uri;
    bool lookUpPrivate;
    // From construction until the connection was let through or closed.
    bool checking = true;
    bool waiting = false;
    SNILeftHand leftHand;
    SNIRightHand rightHand;
};

Flow* SNILeftHand::flow() const {
    return impl_.chain().left();
}

std::size_t SNILeftHand::input(const char* data, std::size_t count) {
    const std::size_t seen = std::min(seenAhead_, count);
    impl_.input(data + seen, count - seen);
    // The check's answer may have replaced the inner transaction: flow() is asked afresh.
    const std::size_t taken = flow()->input(data, count);
    seenAhead_ = count - taken;
    return taken;
}

std::size_t SNILeftHand::bytesAvailable() const {
    return impl_.checking ? 0 : flow()->bytesAvailable();
}

std::size_t SNILeftHand::output(char* buffer, std::size_t capacity) {
    return impl_.checking ? 0 : flow()->output(buffer, capacity);
}

Flow* SNIRightHand::flow() const {
    return impl_.chain().right();
}

SNITransaction::SNITransaction(ScanServices& services, bool lookUpPrivate)
    : impl_(std::make_unique<Impl>(services, lookUpPrivate)) {}

SNITransaction::~SNITransaction() = default;

Flow* SNITransaction::left() {
    impl_->chain();
    return &impl_->leftHand;
}

Flow* SNITransaction::right() {
    impl_->chain();
    return &impl_->rightHand;
}

void SNITransaction::chainTransaction(std::unique_ptr<Transaction> inner) {
    replaceInner(impl_->inner, std::move(inner));
}

} // namespace ZTK
