/*
 * Maps settings and credential keys to their meaning: a modification type becomes its protocol
 * name, and a credential key is searched for in kCredentialLocations. The lookups return pointers
 * into that table, so callers must not free them.
 */
#include "configd/core/settings_keys.h"

namespace tavrel {

std::string_view modificationTypeName(KVQModificationType type) {
    return type == KVQModificationType::Removed ? KVQGlobalSettingsValueRemoved
                                                : KVQGlobalSettingsValueModified;
}

const CredentialLocation* credentialLocationForWriteKey(std::string_view key) {
    for (const CredentialLocation& location : kCredentialLocations) {
        if (location.writeKey == key) {
            return &location;
        }
    }
    return nullptr;
}

// The match is exact, so a key that differs only in case gives nullopt.
std::optional<CredentialReadKey> credentialReadKey(std::string_view key) {
    for (const CredentialLocation& location : kCredentialLocations) {
        if (location.userNameReadKey == key) {
            return CredentialReadKey{&location, CredentialField::UserName};
        }
        if (location.passwordReadKey == key) {
            return CredentialReadKey{&location, CredentialField::Password};
        }
    }
    return std::nullopt;
}

} // namespace tavrel
