// ZTK::HTTPProtocolHandler: the chain of an HTTP connection. It splits the client's bytes into
// transactions, each a stack the scan services build from its first bytes, keeps them oldest
// first, and routes bytes so that pipelined requests reach the server in order and their
// responses reach the client in order. Bytes no transaction wants wait in a cache and are handed
// to the next transaction that needs them. After a 101 response the rest of the connection
// passes through unchanged.
//
// Bound: at most kMaxHeadBytes wait in the cache on either side; more makes input raise
// WebEngineException.
// Threads: the thread of its engine.
// Not for: one exchange's parsing (ZTK::HTTPTransaction).
#pragma once

#include "web/engine/filter.h"

#include <memory>
#include <string>

namespace ZTK {

class ScanServices;

// Everything flow's output gives, 4096 bytes at a time, whatever bytesAvailable says.
std::string allOutput(Flow& flow);

class HTTPProtocolHandler : public Transaction {
  public:
    // services: builds each transaction's stack; it must outlive the handler.
    explicit HTTPProtocolHandler(ScanServices& services);
    ~HTTPProtocolHandler() override;
    HTTPProtocolHandler(const HTTPProtocolHandler&) = delete;
    HTTPProtocolHandler& operator=(const HTTPProtocolHandler&) = delete;

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;
    // Those of the oldest transaction; null without one.
    HTTPParts* httpParts() override;

    struct Impl;
    class Hand;
    class LeftHand;
    class RightHand;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Hand> left_;
    std::unique_ptr<Hand> right_;
};

} // namespace ZTK
