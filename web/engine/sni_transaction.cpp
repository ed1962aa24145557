#include "web/engine/sni_transaction.h"

#include "web/engine/closed_connection.h"
#include "web/engine/exception.h"
#include "web/engine/tls_hello.h"
#include "web/engine/uri.h"

#include <algorithm>
#include <string>

namespace ZTK {

namespace {

// The client side while the check runs: the client's bytes are seen by the check, then go on to
// the inner transaction; nothing is given to the client.
class SNILeftHand final : public FlowChain {
  public:
    explicit SNILeftHand(SNITransaction::Impl& impl) : impl_(impl) {}

    Flow* flow() const override;
    std::size_t input(const char* data, std::size_t count) override;
    std::size_t bytesAvailable() const override { return 0; }
    std::size_t output(char*, std::size_t) override { return 0; }

  private:
    SNITransaction::Impl& impl_;
    // Bytes at the start of the next offer that the check saw already: the inner transaction
    // did not take them, and a caller offers what was not taken again.
    std::size_t seenAhead_ = 0;
};

} // namespace

struct SNITransaction::Impl final : ScanResultHandler {
    Impl(ScanServices& services, bool lookUpPrivate)
        : services(services), lookUpPrivate(lookUpPrivate),
          leftHand(std::make_unique<SNILeftHand>(*this)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() override { services.cancel(this); }

    Transaction& chain() const {
        if (!inner) {
            throw WebEngineException("No child");
        }
        return *inner;
    }

    bool checking() const { return leftHand != nullptr; }

    // Every client block, before the inner transaction gets it.
    void input(const char* data, std::size_t count) {
        if (!checking() || waiting) {
            return;
        }
        buffer.append(data, count);
        switch (isSSL(buffer.data(), buffer.size())) {
        case kTooFewBytes:
            return;
        case kClientHelloWithServerName:
            if (const std::string name = getSNI(buffer.data(), buffer.size()); !name.empty()) {
                buffer.clear();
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
        if (!checking()) {
            return;
        }
        if (!results.allowed) {
            inner = ClosedConnection::afterBlock(services, results, uri.fullUri());
        }
        bypass();
    }

    void bypass() {
        waiting = false;
        buffer.clear();
        buffer.shrink_to_fit();
        // Kept, not destroyed: a bypass can come inside a call of this very hand.
        retiredHand = std::move(leftHand);
    }

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
    std::string buffer;
    URI uri;
    bool lookUpPrivate;
    bool waiting = false;
    std::unique_ptr<SNILeftHand> leftHand;
    std::unique_ptr<SNILeftHand> retiredHand;
};

Flow* SNILeftHand::flow() const {
    return impl_.chain().left();
}

std::size_t SNILeftHand::input(const char* data, std::size_t count) {
    const std::size_t seen = std::min(seenAhead_, count);
    SNITransaction::Impl& impl = impl_;
    impl.input(data + seen, count - seen);
    // From here on this hand may be retired; the inner transaction is asked afresh.
    const std::size_t taken = impl.chain().left()->input(data, count);
    seenAhead_ = count - taken;
    return taken;
}

SNITransaction::SNITransaction(ScanServices& services, bool lookUpPrivate)
    : impl_(std::make_unique<Impl>(services, lookUpPrivate)) {}

SNITransaction::~SNITransaction() = default;

Flow* SNITransaction::left() {
    Flow* inner = impl_->chain().left();
    return impl_->leftHand ? impl_->leftHand.get() : inner;
}

Flow* SNITransaction::right() {
    return impl_->chain().right();
}

URI SNITransaction::getUri() const {
    throw WebEngineException("Not implemented");
}

Request& SNITransaction::getRequest() {
    throw WebEngineException("Not implemented");
}

Response& SNITransaction::getResponse() {
    throw WebEngineException("Not implemented");
}

void SNITransaction::chainTransaction(std::unique_ptr<Transaction> inner) {
    replaceInner(impl_->inner, std::move(inner));
}

} // namespace ZTK
