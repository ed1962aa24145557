// ZTK::SNITransaction: the check of a TLS connection by the server name its ClientHello names
// (the outer name, where the client encrypts the inner hello). It gathers the client's first
// blocks until the hello is whole, looks up "https://" and the name, or the destination address
// when the hello names no server, and holds every byte for the client until the answer: the
// client side then reports 0 available and gives nothing, while the client's bytes go on to the
// server. An answer that allows, a lookup that could not be started, and first bytes that are
// not a TLS handshake let the connection pass from then on. An answer that blocks reports the
// block once and closes the connection: no page, since the client expects a ServerHello.
//
//     auto check = std::make_unique<ZTK::SNITransaction>(services, false);
//     check->chainTransaction(std::make_unique<ZTK::SimpleFilter>());
//
// Destroying it while it waits cancels its lookup with the services.
// Threads: the thread of its engine.
// Not for: reading the hello (web/engine/tls/tls_hello.h).
#pragma once

#include "web/engine/filter.h"
#include "web/engine/scan_services.h"

#include <memory>

namespace ZTK {

class SNITransaction : public BusinessLogicTransaction {
  public:
    // lookUpPrivate asks for the lookup also when the destination is a private address.
    SNITransaction(ScanServices& services, bool lookUpPrivate);
    ~SNITransaction() override;
    SNITransaction(const SNITransaction&) = delete;
    SNITransaction& operator=(const SNITransaction&) = delete;

    using Transaction::left;
    using Transaction::right;
    // Hands of its own, which live as long as it does, whatever the inner transaction is now.
    // Both raise WebEngineException "No child" before chainTransaction.
    Flow* left() override;
    Flow* right() override;
    // Replaces the inner transaction; the check goes on where it was.
    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
