// KVQConnectionAuthenticator: the connection delegate that every server of the suite installs on
// the connection it vends its root object on (Server::registerName's delegate). It hands itself
// to each new client connection, sends the server kind of token (clientProfileData) with every
// reply and accepts only requests that carry the client kind (systemProfileData).
//
// The server keeps the authenticator alive for as long as it serves: connections hold their
// delegate weakly and refuse everything once it is gone.
//
// Not for: trusting a caller. A token proves nothing about who sent it; services authorise on the
// caller's kernel-verified credentials (ipc::CallContext::caller).
#pragma once

#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/server.h"

namespace tavrel {

class KVQConnectionAuthenticator : public tavrel::ipc::ConnectionDelegate {
  public:
    // connection:shouldMakeNewConnection: the new connection gets the parent's delegate; YES.
    bool connectionShouldMakeNewConnection(tavrel::ipc::Server& parent,
                                           tavrel::ipc::Connection& newConnection) override;
    // clientProfileData().
    pl::Data authenticationDataForComponents() override;
    // Whether data equals systemProfileData() byte for byte.
    bool authenticateComponentsWithData(const pl::Data& data) override;
};

} // namespace tavrel
