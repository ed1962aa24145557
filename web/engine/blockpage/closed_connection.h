// ZTK::ClosedConnection: the end of a connection the engine refuses to carry on. Both hands take
// every byte offered and drop it, give none and need none, so that the engine reports both sides
// ended and the pump shuts the connection down in both directions.
// Used where nothing may be sent to the client at all, such as a blocked TLS connection: there
// the client waits for a ServerHello and a plain-text page would only break the TLS stream.
// Threads: the thread of its engine.
// Not for: blocks of plain HTTP, which get a page.
#pragma once

#include "web/engine/filter.h"
#include "web/engine/scan_services.h"

#include <string>

namespace ZTK {

class ClosedConnection : public Transaction {
  public:
    ClosedConnection();
    ~ClosedConnection() override;
    ClosedConnection(const ClosedConnection&) = delete;
    ClosedConnection& operator=(const ClosedConnection&) = delete;

    // Reports the block of url once through the services and gives what the blocked stack
    // becomes.
    static std::unique_ptr<Transaction>
    afterBlock(ScanServices& services, const ScanResults& results, const std::string& url);

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;

  private:
    class Hand;
    std::unique_ptr<Hand> left_;
    std::unique_ptr<Hand> right_;
};

} // namespace ZTK
