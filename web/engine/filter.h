// Filters: boxes with two flows, the left hand facing the client and the right hand facing the
// server. Bytes input on one hand come out of the other, possibly changed, held or replaced. A
// Transaction is a filter that can also tell its URI, request and response (HTTPParts) when it
// carries an HTTP exchange; a BusinessLogicTransaction wraps an inner transaction, which it owns.
// SimpleFilter passes bytes straight through; FilterCache holds both sides' bytes (reporting none
// available) until the engine knows the protocol.
//
// Ownership: a filter owns its hands; the pointers left() and right() return live as long as the
// filter. A filter talks only to the hands it is given, never to its neighbours.
// Threads: a filter belongs to one engine and is used by one thread at a time.
// Not for: HTTP parsing (web/engine/http/http_header.h and what builds on it).
#pragma once

#include "web/engine/flow.h"
#include "web/engine/uri.h"

#include <memory>

namespace ZTK {

class Request;
class Response;

class Filter {
  public:
    virtual ~Filter();

    virtual Flow* left() = 0;
    const Flow* left() const;
    virtual Flow* right() = 0;
    const Flow* right() const;
};

// The URI, request and response of one HTTP exchange. Only the transactions that carry one have
// them, so nothing asks a pass-through, TLS or block-page transaction for parts it lacks.
class HTTPParts {
  public:
    virtual ~HTTPParts();

    virtual URI getUri() const = 0;
    virtual Request& getRequest() = 0;
    virtual Response& getResponse() = 0;
    const Request& getRequest() const;
    const Response& getResponse() const;
};

class Transaction : public Filter {
  public:
    // The parts of the HTTP exchange this transaction carries; null when it carries none (bytes
    // passed through, a TLS connection, a block page, a whole connection's reputation). A layer
    // over one exchange answers what the transaction it wraps answers. Base: null.
    virtual HTTPParts* httpParts();
    const HTTPParts* httpParts() const;
};

// The parts of the exchange a layer over one HTTP exchange wraps. Chains put such layers only
// over HTTP transactions; for one without parts this raises WebEngineException "No HTTP exchange".
HTTPParts& exchangeOf(Transaction& inner);

class BusinessLogicTransaction : public Transaction {
  public:
    // Takes ownership of inner and wraps it from now on; an inner transaction held before is
    // destroyed, unless it is the same one.
    virtual void chainTransaction(std::unique_ptr<Transaction> inner) = 0;

  protected:
    // What chainTransaction does with the slot that holds the inner transaction.
    static void replaceInner(std::unique_ptr<Transaction>& slot,
                             std::unique_ptr<Transaction> inner);
};

// What chainTransaction does for a layer whose two flows read its inner transaction: nothing
// when handed the one it holds; otherwise both flows go before the inner transaction they read,
// and a new inner transaction gets new flows, each made with owner.
template <class LeftFlow, class RightFlow, class Owner>
void rechainWithFlows(std::unique_ptr<Transaction>& inner, std::unique_ptr<LeftFlow>& left,
                      std::unique_ptr<RightFlow>& right, std::unique_ptr<Transaction> next,
                      Owner& owner) {
    if (next.get() == inner.get()) {
        (void)next.release();
        return;
    }
    left.reset();
    right.reset();
    inner.reset();
    if (next) {
        inner = std::move(next);
        left = std::make_unique<LeftFlow>(owner);
        right = std::make_unique<RightFlow>(owner);
    }
}

// Bytes input on the left are output on the right in the same order, and the reverse. It has no
// URI, request or response.
class SimpleFilter : public Transaction {
  public:
    SimpleFilter();
    ~SimpleFilter() override;
    SimpleFilter(const SimpleFilter&) = delete;
    SimpleFilter& operator=(const SimpleFilter&) = delete;

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The engine's first filter: both sides' bytes go into a SimpleFilter inside and stay there, its
// hands reporting 0 bytes available while hasOutput tells whether bytes are held for that side.
// The engine reads the held client bytes with content on the right hand.
class FilterCache : public Transaction {
  public:
    FilterCache();
    ~FilterCache() override;
    FilterCache(const FilterCache&) = delete;
    FilterCache& operator=(const FilterCache&) = delete;

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;

    struct Impl;

    // One side of the cache: the inner filter's hand on that side, with nothing available.
    class Hand : public FlowChain {
      public:
        enum class Side { Left, Right };
        Hand(Impl& impl, Side side);

        Flow* flow() const override;
        std::size_t bytesAvailable() const override;

      private:
        Impl& impl_;
        Side side_;
    };

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
