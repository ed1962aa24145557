/*
 * Keeps credentials in a map from service name to item, with one mutex held for the whole of each
 * operation. Results are returned as copies, so nothing a caller holds points into the map once
 * the lock is released.
 */
#include "configd/core/credential_store.h"

namespace tavrel {

std::optional<StoredCredentials> InMemoryCredentialStore::find(std::string_view serviceName) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(serviceName);
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second.credentials;
}

bool InMemoryCredentialStore::add(std::string_view serviceName,
                                  const StoredCredentials& credentials,
                                  std::string_view description) {
    if (serviceName.empty() || credentials.userName.empty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing item untouched and reports false, so add() never overwrites;
    // changing an item takes update().
    return items_.try_emplace(std::string(serviceName), Item{credentials, std::string(description)})
        .second;
}

bool InMemoryCredentialStore::update(std::string_view serviceName,
                                     const StoredCredentials& credentials) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(serviceName);
    if (found == items_.end()) {
        return false;
    }
    // Only the credentials are replaced: the description from add() stays. An empty user name is
    // not refused here.
    found->second.credentials = credentials;
    return true;
}

std::optional<std::string> InMemoryCredentialStore::description(std::string_view serviceName) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(serviceName);
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second.description;
}

} // namespace tavrel
