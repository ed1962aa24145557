// QDMAuthorization: the scanning rights ("com.tavrel.scanning.passive",
// "com.tavrel.scanning.destructive", "com.tavrel.cleanup") of a scan client, asked for by the
// client and checked by the scan server on the form the client sent.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "platform/ipc/peer_credentials.h"
#include "platform/plist/value.h"

#include <memory>
#include <string_view>

namespace scankit {

class QDMAuthorizationRef;

class QDMAuthorization {
  public:
    // A reference holding the right, or null when it is not granted.
    static std::shared_ptr<QDMAuthorizationRef>
    createAuthorizationRefWithRightInteractionAllowed(std::string_view right,
                                                      bool interactionAllowed);
};

// Whether the external form of an authorization holds the right for the caller. The answer is
// computed for the kernel-verified peer of the connection the form came on, never taken on the
// form's word.
bool authorizationExternalFormDataContainsRight(const pl::Data& form, std::string_view right,
                                                const tavrel::ipc::PeerCredentials& caller);

} // namespace scankit
