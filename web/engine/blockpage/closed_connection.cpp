/*
 * Reports a block, then replaces the blocked stack with a transaction whose two separate flows
 * never have output for either side.
 */
#include "web/engine/blockpage/closed_connection.h"

#include "web/engine/blockpage/block_page.h"

namespace ZTK {

// Flow's defaults already take and drop input and need none; it only has nothing to give.
class ClosedConnection::Hand final : public Flow {
  public:
    bool hasOutput() const override { return false; }
    std::size_t bytesAvailable() const override { return 0; }
    std::size_t output(char*, std::size_t) override { return 0; }
};

ClosedConnection::ClosedConnection()
    : left_(std::make_unique<Hand>()), right_(std::make_unique<Hand>()) {}

// Defaulted here because unique_ptr needs the complete Hand to delete it, and the header only
// declares that class.
ClosedConnection::~ClosedConnection() = default;

std::unique_ptr<Transaction> ClosedConnection::afterBlock(ScanServices& services,
                                                          const ScanResults& results,
                                                          const std::string& url) {
    // Reporting comes first, so if it throws, the caller gets no replacement transaction.
    BlockReporter(services, results, url, "").report();
    return std::make_unique<ClosedConnection>();
}

Flow* ClosedConnection::left() {
    return left_.get();
}

Flow* ClosedConnection::right() {
    return right_.get();
}

} // namespace ZTK
