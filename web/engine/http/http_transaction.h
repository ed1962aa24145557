// ZTK::HTTPTransaction: one HTTP exchange, the request read from the client and passed to the
// server and the responses read from the server and passed to the client, all unchanged. Every
// 1xx response but 101 is interim: the transaction reads responses until its final one, which
// is what getResponse and the left hand's size and content give.
//
// The left hand faces the client (request in, responses out), the right hand the server.
// Threads: the thread of its engine.
// Not for: ordering several exchanges on one connection (ZTK::HTTPProtocolHandler does that).
#pragma once

#include "web/engine/filter.h"

#include <memory>

namespace ZTK {

class Message;
class ScanServices;

class HTTPTransaction : public Transaction, public HTTPParts {
  public:
    // services: gives the destination address when the request names no host; it must outlive
    // the transaction.
    explicit HTTPTransaction(ScanServices& services);
    ~HTTPTransaction() override;
    HTTPTransaction(const HTTPTransaction&) = delete;
    HTTPTransaction& operator=(const HTTPTransaction&) = delete;

    using HTTPParts::getRequest;
    using HTTPParts::getResponse;
    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;
    // Itself.
    HTTPParts* httpParts() override;
    // From the Host field without its port, else from the destination address; "/" for OPTIONS;
    // scheme https for CONNECT, else http, unless the resource names one.
    URI getUri() const override;
    Request& getRequest() override;
    // The final response once it has begun, else the latest interim one.
    Response& getResponse() override;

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
