/*
 * Holds back the first bytes from the client and sends them to the server ahead of the inner
 * transaction's output. The two hands share one prefix store: the left hand fills it from the
 * client's input, the right hand empties it towards the server. Each turns to the inner
 * transaction only once its own side of the prefix is done.
 */
#include "web/engine/layers/connection_prefix.h"

#include "web/engine/http/body_framing.h"

namespace ZTK {

namespace {

// The prefix of the connections the chain builder recognises.
constexpr std::size_t kPrefixSize = 136;

} // namespace

struct ApplePC::Impl {
    explicit Impl(std::size_t prefixSize) : prefix(std::make_unique<FlowStore>(), prefixSize) {}

    LengthEncoding prefix;
    std::unique_ptr<Transaction> inner;
};

class ApplePC::LeftHand final : public FlowChain {
  public:
    explicit LeftHand(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.inner->left(); }

    bool needsInput() const override { return impl_.prefix.needsInput() || flow()->needsInput(); }

    std::size_t input(const char* data, std::size_t count) override {
        std::size_t taken = 0;
        if (impl_.prefix.needsInput()) {
            taken = impl_.prefix.input(data, count);
            // While the prefix is short, the inner flow must see nothing. With a 136-byte prefix
            // and 200 bytes of input, 136 stop here and the other 64 go on to the inner flow.
            if (taken == count || impl_.prefix.needsInput()) {
                return taken;
            }
        }
        return taken + flow()->input(data + taken, count - taken);
    }

    void eos() override {
        impl_.prefix.eos();
        flow()->eos();
    }

  private:
    Impl& impl_;
};

class ApplePC::RightHand final : public FlowChain {
  public:
    explicit RightHand(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.inner->right(); }

    bool hasOutput() const override { return impl_.prefix.hasOutput() || flow()->hasOutput(); }

    std::size_t bytesAvailable() const override {
        return impl_.prefix.bytesAvailable() + flow()->bytesAvailable();
    }

    std::size_t output(char* buffer, std::size_t capacity) override {
        const std::size_t given = impl_.prefix.output(buffer, capacity);
        // Inner bytes may follow only when the prefix is drained, or they would overtake it on the
        // way to the server.
        if (given == capacity || impl_.prefix.hasOutput()) {
            return given;
        }
        return given + flow()->output(buffer + given, capacity - given);
    }

  private:
    Impl& impl_;
};

ApplePC::ApplePC(std::size_t prefixSize) : impl_(std::make_unique<Impl>(prefixSize)) {}

ApplePC::~ApplePC() {
    // The hands refer to impl_, so they go first.
    left_.reset();
    right_.reset();
}

std::size_t ApplePC::size() {
    return kPrefixSize;
}

Flow* ApplePC::left() {
    return left_.get();
}

Flow* ApplePC::right() {
    return right_.get();
}

// Replaces both hands, so pointers taken from left() or right() before a further call no longer
// hold.
void ApplePC::chainTransaction(std::unique_ptr<Transaction> inner) {
    replaceInner(impl_->inner, std::move(inner));
    left_ = std::make_unique<LeftHand>(*impl_);
    right_ = std::make_unique<RightHand>(*impl_);
}

} // namespace ZTK
