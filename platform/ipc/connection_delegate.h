// The connection delegate: what a connection asks its owner about trust.
//
// - authenticationDataForComponents: data attached to every message the connection sends.
// - authenticateComponentsWithData: checks the data of every message the connection receives.
//   A refused call is answered with an NSFailedAuthenticationException exception reply and never
//   dispatched; a refused reply raises NSFailedAuthenticationException in the caller and closes
//   the connection; a refused one-way call or release is dropped.
// - connectionShouldMakeNewConnection: asked by a Server for every accepted connection; answer
//   false to close it. This is the place to give the new connection its delegate.
//
// Methods are called on whichever thread sends or dispatches (see connection.h), never with a
// connection lock held. Connections hold their delegate weakly; a connection whose delegate has
// gone refuses every message it receives and attaches no data.
//
// Not for: authorising a caller per method (handlers read CallContext::caller).
#pragma once

#include "platform/plist/value.h"

namespace tavrel::ipc {

class Connection;
class Server;

class ConnectionDelegate {
  public:
    virtual ~ConnectionDelegate() = default;

    virtual bool connectionShouldMakeNewConnection(Server& /*parent*/,
                                                   Connection& /*newConnection*/) {
        return true;
    }
    virtual pl::Data authenticationDataForComponents() { return {}; }
    virtual bool authenticateComponentsWithData(const pl::Data& /*data*/) { return true; }
};

} // namespace tavrel::ipc
