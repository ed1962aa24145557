// Where the settings service keeps the update-server and proxy credentials: one item per
// location, found by its service name ("Primary Server", ...), holding a user name and a
// password in clear text (the obscured strings of the settings protocol are undone before they
// get here).
//
// The settings service calls the store on the daemon's main thread, which serves every settings
// client. An implementation must therefore answer without waiting: one that needs slow work
// (a keychain that waits, a lock held elsewhere) keeps it off the calling thread.
//
// Not for: the keychain file itself (platform/security), obscuring (kbqcoder).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

struct StoredCredentials {
    std::string userName;
    std::string password;
    bool operator==(const StoredCredentials&) const = default;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The item of that service name, whatever its user name; nullopt when there is none or the
    // store cannot be read.
    virtual std::optional<StoredCredentials> find(std::string_view serviceName) = 0;
    // Adds an item; false when it cannot, and always for an empty service or user name (an item
    // is never made without a user name).
    virtual bool add(std::string_view serviceName, const StoredCredentials& credentials,
                     std::string_view description) = 0;
    // Replaces the user name and password of an existing item; false when there is none.
    virtual bool update(std::string_view serviceName, const StoredCredentials& credentials) = 0;
};

// Items in memory only; answers at once. Any thread.
class InMemoryCredentialStore final : public CredentialStore {
  public:
    std::optional<StoredCredentials> find(std::string_view serviceName) override;
    bool add(std::string_view serviceName, const StoredCredentials& credentials,
             std::string_view description) override;
    bool update(std::string_view serviceName, const StoredCredentials& credentials) override;

    // The description an item was added with; nullopt when there is no such item.
    std::optional<std::string> description(std::string_view serviceName);

  private:
    struct Item {
        StoredCredentials credentials;
        std::string description;
    };
    std::mutex mutex_; // guards items_
    std::map<std::string, Item, std::less<>> items_;
};

} // namespace tavrel
