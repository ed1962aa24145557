#include "web/engine/http/http_protocol_handler.h"

#include "web/engine/debug_line.h"
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_response.h"
#include "web/engine/scan_services.h"
#include "web/engine/string_util.h"

#include <list>

namespace ZTK {

namespace {

constexpr std::size_t kStep = 4096;
constexpr const char* kUpgradeHeaderField = "Upgrade";

} // namespace

std::string allOutput(Flow& flow) {
    std::string all;
    char buffer[kStep];
    while (const std::size_t got = flow.output(buffer, sizeof buffer)) {
        all.append(buffer, got);
    }
    return all;
}

struct HTTPProtocolHandler::Impl {
    ScanServices& services;
    std::list<std::unique_ptr<Transaction>> transactions;
    FilterCache cache;
    // Set once a 101 made the rest of the connection pass through.
    bool switched = false;

    explicit Impl(ScanServices& scanServices) : services(scanServices) {}
    ~Impl() { transactions.clear(); }

    void purge() {
        while (!transactions.empty()) {
            Transaction& oldest = *transactions.front();
            if (oldest.left()->needsInput() || oldest.right()->needsInput() ||
                oldest.left()->hasOutput() || oldest.right()->hasOutput()) {
                return;
            }
            transactions.pop_front();
        }
    }

    // After any 101 the connection speaks another protocol (WebSockets, h2c, ...): none of it
    // may be read as HTTP, so a pass-through filter takes the rest.
    void checkForProtocolChange() {
        if (switched || transactions.empty()) {
            return;
        }
        Transaction& newest = *transactions.back();
        if (newest.left()->needsInput() || newest.right()->needsInput()) {
            return;
        }
        // A transaction that passed bytes it could not read through has no response to switch.
        const HTTPParts* exchange = newest.httpParts();
        if (exchange == nullptr) {
            return;
        }
        const Response& response = exchange->getResponse();
        if (response.getCode() != "101") {
            return;
        }
        ZTK_DEBUG_LINE("Protocol Change");
        if (response.hasField(kUpgradeHeaderField) &&
            StringUtil::toLower(response.getFieldValue(kUpgradeHeaderField)) == "websocket") {
            ZTK_DEBUG_LINE("Changing to WebSockets");
        }
        transactions.push_back(std::make_unique<SimpleFilter>());
        switched = true;
    }
};

class HTTPProtocolHandler::Hand : public Flow {
  public:
    explicit Hand(Impl& impl) : impl_(&impl) {}

    // This side's hand of t, and its opposite hand.
    virtual Flow* flow(Transaction& t) const = 0;
    virtual Flow* other(Transaction& t) const = 0;
    // The cache's hand that takes bytes parked for this side, and the one they come out of.
    virtual Flow* cacheHand() const = 0;
    virtual Flow* cacheOpposite() const = 0;
    virtual void createTransaction(const char* /*data*/, std::size_t /*count*/) {}

    // Whether t takes this side's input; bytes parked for this side go to it first. Each
    // question walks t's whole stack, so an answer is asked again only after a hand-over.
    bool needsInput(Transaction& t) const {
        Flow* hand = flow(t);
        const bool needs = hand->needsInput();
        if (!needs || !cacheOpposite()->hasOutput()) {
            return needs;
        }
        handOver(*cacheOpposite(), *hand, *cacheHand());
        return hand->needsInput();
    }

    // Whether t is this side's output source; bytes parked for the other side go to it first.
    bool hasOutput(Transaction& t) const {
        Flow* opposite = other(t);
        bool oppositeNeeds = opposite->needsInput();
        if (oppositeNeeds && cacheHand()->hasOutput()) {
            handOver(*cacheHand(), *opposite, *cacheOpposite());
            oppositeNeeds = opposite->needsInput();
        }
        return flow(t)->hasOutput() || oppositeNeeds;
    }

    Flow* inputHand() const {
        for (const auto& t : impl_->transactions) {
            if (needsInput(*t)) {
                return flow(*t);
            }
        }
        return cacheHand();
    }

    Flow* outputHand() const {
        for (const auto& t : impl_->transactions) {
            if (hasOutput(*t)) {
                return flow(*t);
            }
        }
        return cacheHand();
    }

    bool needsInput() const override { return open_; }

    std::size_t input(const char* data, std::size_t count) override {
        std::size_t taken = 0;
        while (taken < count) {
            createTransaction(data + taken, count - taken);
            Flow* hand = inputHand();
            if (hand == cacheHand()) {
                taken += park(data + taken, count - taken);
                continue;
            }
            const std::size_t took = hand->input(data + taken, count - taken);
            if (took == 0) {
                return taken;
            }
            taken += took;
        }
        impl_->checkForProtocolChange();
        return taken;
    }

    void eos() override {
        open_ = false;
        inputHand()->eos();
    }

    bool hasOutput() const override { return outputHand()->hasOutput(); }
    std::size_t bytesAvailable() const override { return outputHand()->bytesAvailable(); }

    std::size_t output(char* buffer, std::size_t capacity) override {
        std::size_t copied = 0;
        while (copied < capacity) {
            Flow* hand = outputHand();
            if (copied != 0 && hand->bytesAvailable() == 0) {
                break;
            }
            const std::size_t got = hand->output(buffer + copied, capacity - copied);
            if (got == 0) {
                break;
            }
            copied += got;
        }
        impl_->purge();
        return copied;
    }

    std::size_t size() const override { return 0; }
    std::size_t content(char*, std::size_t, std::uint64_t) const override { return 0; }

  protected:
    // Bytes no transaction wants wait in the cache, up to the head limit; returns the count.
    virtual std::size_t park(const char* data, std::size_t count) {
        checkParkingRoom(count);
        return cacheHand()->input(data, count);
    }

    void checkParkingRoom(std::size_t count) const {
        if (cacheOpposite()->size() + count > kMaxHeadBytes) {
            throw WebEngineException("Too many bytes wait for a transaction");
        }
    }

    // Moves everything from, hands to what it takes, and puts the rest back, in one piece.
    static void handOver(Flow& from, Flow& to, Flow& putBack) {
        const std::string all = allOutput(from);
        const std::size_t taken = to.input(all.data(), all.size());
        if (taken < all.size()) {
            putBack.input(all.data() + taken, all.size() - taken);
        }
    }

    Impl* impl_;
    bool open_ = true;
};

class HTTPProtocolHandler::LeftHand final : public Hand {
  public:
    using Hand::Hand;

    Flow* flow(Transaction& t) const override { return t.left(); }
    Flow* other(Transaction& t) const override { return t.right(); }
    Flow* cacheHand() const override { return impl_->cache.left(); }
    Flow* cacheOpposite() const override { return impl_->cache.right(); }

    // Parked client bytes are read again at every input until a transaction takes them: kept in
    // one piece, each reading is one copy instead of a walk over a chunk per input.
    std::size_t park(const char* data, std::size_t count) override {
        checkParkingRoom(count);
        if (!cacheOpposite()->hasOutput()) {
            return cacheHand()->input(data, count);
        }
        std::string parked = allOutput(*cacheOpposite());
        parked.append(data, count);
        cacheHand()->input(parked.data(), parked.size());
        return count;
    }

    // Only client bytes start transactions, and only once the newest takes no more.
    void createTransaction(const char* data, std::size_t count) override {
        if (!open_) {
            return;
        }
        auto& transactions = impl_->transactions;
        if (!transactions.empty() && transactions.back()->left()->needsInput()) {
            return;
        }
        std::unique_ptr<Transaction> created;
        if (cacheOpposite()->hasOutput()) {
            // In one read: reading 4096 bytes at a time walks the chunks from the first again
            // at every step.
            std::string text(cacheOpposite()->size(), '\0');
            text.resize(cacheOpposite()->content(text.data(), text.size(), 0));
            text.append(data, count);
            created = impl_->services.createHTTPTransactionChain(text.data(), text.size());
        } else if (count != 0) {
            created = impl_->services.createHTTPTransactionChain(data, count);
        }
        if (created) {
            transactions.push_back(std::move(created));
        }
    }
};

class HTTPProtocolHandler::RightHand final : public Hand {
  public:
    using Hand::Hand;

    Flow* flow(Transaction& t) const override { return t.right(); }
    Flow* other(Transaction& t) const override { return t.left(); }
    Flow* cacheHand() const override { return impl_->cache.right(); }
    Flow* cacheOpposite() const override { return impl_->cache.left(); }
};

HTTPProtocolHandler::HTTPProtocolHandler(ScanServices& services)
    : impl_(std::make_unique<Impl>(services)), left_(std::make_unique<LeftHand>(*impl_)),
      right_(std::make_unique<RightHand>(*impl_)) {}

HTTPProtocolHandler::~HTTPProtocolHandler() {
    impl_.reset();
    left_.reset();
    right_.reset();
}

Flow* HTTPProtocolHandler::left() {
    return left_.get();
}

Flow* HTTPProtocolHandler::right() {
    return right_.get();
}

HTTPParts* HTTPProtocolHandler::httpParts() {
    return impl_->transactions.empty() ? nullptr : impl_->transactions.front()->httpParts();
}

} // namespace ZTK
