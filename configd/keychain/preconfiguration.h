// Pre-configuration: update locations and enciphered credentials that an installation package
// leaves in "/Library/Application Support/Tavrel/updateconfig.plist", applied once at start-up
// of the pre-configured product and then deleted.
//
// The file is trusted only as platform/trustedfile/trusted_file.h says: a regular file of another
// owner, or one that others may write, is deleted unread; a FIFO, link or device in its place is
// left alone and logged. The credentials (hexadecimal AES cipher text under the pre-configuration
// key material) go to the product keychain's "Primary Server" and "Secondary Server" items, only
// for a location the file holds credentials for, without a change notification; the plain values
// (types, URLs, the secondary switch) are written through the update group with the source
// "com.tavrel.preconfig", which announces each change.
//
// Not for: the migrations (migration.h).
//
// Threads: the daemon's main thread, before the services are published.
#pragma once

#include "configd/core/global_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// False when the file was refused, true otherwise (also when there was none).
bool preConfiguration(KVQGlobalSettings& updateGroup);

// The clear text of a pre-configured credential; nullopt when it is not hexadecimal text or
// does not decipher to UTF-8 text under the pre-configuration key material.
std::optional<std::string> decipherPreconfiguredValue(std::string_view hexText);

} // namespace tavrel
