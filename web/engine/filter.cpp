/*
 * Holds what the filter classes share and the two plain filters. SimpleFilter crosses two stores
 * between its hands, and FilterCache wraps one, forwarding calls through its own hands. The const
 * accessors lead to the virtual non-const ones, so a subclass overrides one form only.
 */
#include "web/engine/filter.h"

#include "web/engine/exception.h"

namespace ZTK {

Filter::~Filter() = default;

const Flow* Filter::left() const {
    // The cast selects the virtual overload; without it this would call itself without end.
    return const_cast<Filter*>(this)->left();
}

const Flow* Filter::right() const {
    return const_cast<Filter*>(this)->right();
}

HTTPParts::~HTTPParts() = default;

const Request& HTTPParts::getRequest() const {
    return const_cast<HTTPParts*>(this)->getRequest();
}

const Response& HTTPParts::getResponse() const {
    return const_cast<HTTPParts*>(this)->getResponse();
}

HTTPParts* Transaction::httpParts() {
    return nullptr;
}

const HTTPParts* Transaction::httpParts() const {
    return const_cast<Transaction*>(this)->httpParts();
}

HTTPParts& exchangeOf(Transaction& inner) {
    HTTPParts* parts = inner.httpParts();
    if (parts == nullptr) {
        throw WebEngineException("No HTTP exchange");
    }
    return *parts;
}

void BusinessLogicTransaction::replaceInner(std::unique_ptr<Transaction>& slot,
                                            std::unique_ptr<Transaction> inner) {
    // Moving here would destroy the object slot holds and leave slot pointing at it.
    if (inner.get() == slot.get()) {
        // Handed the one it already owns: keep it, and do not own it twice.
        (void)inner.release();
        return;
    }
    slot = std::move(inner);
}

struct SimpleFilter::Impl {
    FlowStore a;
    FlowStore b;
    // Left input goes into a, which the right twist reads. The stores outlive the twists pointing
    // to them.
    StoresTwist leftTwist{&a, &b};
    StoresTwist rightTwist{&b, &a};
};

SimpleFilter::SimpleFilter() : impl_(std::make_unique<Impl>()) {}

SimpleFilter::~SimpleFilter() = default;

Flow* SimpleFilter::left() {
    return &impl_->leftTwist;
}

Flow* SimpleFilter::right() {
    return &impl_->rightTwist;
}

struct FilterCache::Impl {
    SimpleFilter filter;
    Hand left;
    Hand right;

    Impl() : left(*this, Hand::Side::Left), right(*this, Hand::Side::Right) {}
};

FilterCache::Hand::Hand(Impl& impl, Side side) : impl_(impl), side_(side) {}

Flow* FilterCache::Hand::flow() const {
    return side_ == Side::Left ? impl_.filter.left() : impl_.filter.right();
}

std::size_t FilterCache::Hand::bytesAvailable() const {
    // Only the count is hidden: with 5 bytes held this gives 0, while hasOutput asks the inner
    // twist and stays true.
    return 0;
}

FilterCache::FilterCache() : impl_(std::make_unique<Impl>()) {}

FilterCache::~FilterCache() = default;

Flow* FilterCache::left() {
    return &impl_->left;
}

Flow* FilterCache::right() {
    return &impl_->right;
}

} // namespace ZTK
