// QDMAuthorization: the scanning and cleanup rights ("com.tavrel.scanning.passive",
// "com.tavrel.scanning.destructive", "com.tavrel.cleanup") of a scan client, asked for by the
// client for itself and checked by the scan server on the form the client sent.
//
// An external form is 32 bytes: the tag "QDMAuth1", the maker's process id (4 bytes,
// big-endian), 4 zero bytes, the maker's start time (8 bytes, big-endian, clock ticks since
// boot as /proc tells it) and 8 zero bytes. It names the process that asks and nothing more: the
// right is computed for the kernel-verified peer of the connection the form came on
// (platform/security), so a form proves no right by itself and a copied form is worth nothing
// to another process.
//
// Threads: any.
#pragma once

#include "platform/ipc/peer_credentials.h"
#include "platform/plist/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scankit {

inline constexpr std::size_t kAuthorizationExternalFormSize = 32;

// A right granted to this process.
class QDMAuthorizationRef {
  public:
    explicit QDMAuthorizationRef(std::string right) : right_(std::move(right)) {}
    const std::string& right() const { return right_; }
    // The 32-byte external form of this process; nullopt when its start time cannot be read.
    std::optional<pl::Data> externalForm() const;

  private:
    std::string right_;
};

class QDMAuthorization {
  public:
    // A reference holding the right for this process, or null when it is not granted.
    static std::shared_ptr<QDMAuthorizationRef>
    createAuthorizationRefWithRightInteractionAllowed(std::string_view right,
                                                      bool interactionAllowed);
};

// The external form naming process `pid` (what that process's references give); nullopt when
// its start time cannot be read. Tests use it to forge another process's form.
std::optional<pl::Data> externalFormOfProcess(pid_t pid);

// Whether the caller, the peer that sent the form, holds the right. A form that is not 32 bytes,
// lacks the tag, or was made by another process (pid and start time differ from the caller's)
// counts as no form: false.
bool authorizationExternalFormDataContainsRight(const pl::Data& form, std::string_view right,
                                                const tavrel::ipc::PeerCredentials& caller);

} // namespace scankit
