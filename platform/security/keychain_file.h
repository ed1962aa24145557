// The keychain file itself, for keychain.cpp and keychain_watcher.cpp only: its contents in
// memory, reading and writing them, and the writers' lock.
//
// The file is a binary property list:
//   { "KeychainVersion": 1, "NextItemID": integer,
//     "PasswordSalt": data, "PasswordDigest": data            (only with a password)
//     "Items": [ { "ItemID": integer, "Class": "genp",
//                  "Attributes": { "Label" | "Service" | "Account" | "Description" |
//                                  "Invisible": data },
//                  "Data": data,
//                  "Access": { "Description": string, "TrustedApplications": [string],
//                              "DecryptionRestricted": boolean } } ] }
// A file that does not match this shape is refused whole (InvalidKeychain) and never rewritten.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/security/keychain.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::security::detail {

struct StoredItem {
    std::uint64_t itemId = 0;
    std::map<KeychainAttribute, AttributeBytes> attributes;
    std::vector<std::uint8_t> data;
    std::optional<KeychainAccess> access;
    bool operator==(const StoredItem&) const = default;

    bool hasText(KeychainAttribute tag, std::string_view text) const;
};

struct PasswordCheck {
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> digest;
};

struct KeychainContents {
    std::optional<PasswordCheck> passwordCheck;
    std::uint64_t nextItemId = 1;
    std::vector<StoredItem> items;

    StoredItem* find(std::uint64_t itemId);
    const StoredItem* find(std::uint64_t itemId) const;
};

KeychainStatus readContents(const std::string& path, KeychainContents* contents);
// Replaces the file atomically, mode 0600.
KeychainStatus writeContents(const std::string& path, const KeychainContents& contents);

// A salted SHA-256 of the password; empty on failure.
std::vector<std::uint8_t> passwordDigest(std::span<const std::uint8_t> salt,
                                         std::string_view password);
std::optional<PasswordCheck> makePasswordCheck(std::string_view password);
bool passwordMatches(const PasswordCheck& check, std::string_view password);

// Holds the writers' lock of one keychain file while it lives.
class WriterLock {
  public:
    // Busy when another writer holds it beyond kWriterLockPatience; IoError when the lock file
    // cannot be opened.
    static KeychainStatus acquire(const std::string& keychainPath, std::optional<WriterLock>* lock);

  private:
    explicit WriterLock(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_; // closing it releases the flock
};

} // namespace tavrel::security::detail
