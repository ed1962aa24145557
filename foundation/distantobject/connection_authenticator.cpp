/*
 * Gives each new connection its server's delegate and supplies both halves of the token exchange.
 */
#include "foundation/distantobject/connection_authenticator.h"

#include "foundation/distantobject/profile_data.h"

namespace tavrel {

bool KVQConnectionAuthenticator::connectionShouldMakeNewConnection(
    tavrel::ipc::Server& parent, tavrel::ipc::Connection& newConnection) {
    newConnection.setDelegate(parent.delegate());
    return true;
}

pl::Data KVQConnectionAuthenticator::authenticationDataForComponents() {
    return clientProfileData();
}

bool KVQConnectionAuthenticator::authenticateComponentsWithData(const pl::Data& data) {
    // TavrelDistantObject mirrors this: it sends the system data and accepts the client kind.
    return isProfileData(KVQProfileKind::System, data);
}

} // namespace tavrel
