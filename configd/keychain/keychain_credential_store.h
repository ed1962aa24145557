// The settings service's credential store backed by the product keychain: each look-up, addition
// and update opens "/Library/Tavrel Anti-Virus/Tavrel.keychain" through KVQKeychainItem, acts on
// the item of the service name and closes it again. Passwords are stored enciphered
// (keychain_item.h); a password that does not decipher reads as empty.
//
// Answers without waiting (credential_store.h): each call reads or rewrites one small file.
//
// Not for: making the keychain (the migrations do, at start-up) or announcing changes (the
// settings group does).
//
// Threads: the daemon's main thread (KVQKeychainItem's current keychain is process-wide).
#pragma once

#include "configd/core/credential_store.h"
#include "platform/runloop/thread_affinity.h"

namespace tavrel {

class KVQKeychainCredentialStore final : public CredentialStore {
  public:
    std::optional<StoredCredentials> find(std::string_view serviceName) override;
    bool add(std::string_view serviceName, const StoredCredentials& credentials,
             std::string_view description) override;
    bool update(std::string_view serviceName, const StoredCredentials& credentials) override;

  private:
    // The thread that made the store: the daemon's main thread.
    ThreadAffinity mainThread_;
};

} // namespace tavrel
