// Keychains: the stand-in for the platform's keychain files of generic-password items.
//
// For: keeping small secrets (a password or a token per service and account) in a file only root
// can read: each keychain is one binary property list, root:root mode 0600 (owned by whoever
// writes it when not run as root), replaced atomically on every write. Writers serialise on an
// flock of "<keychain>.lock" (also mode 0600); readers need no lock, since a write replaces the
// whole file at once.
//
// What the file protects and what it does not:
// - The file's owner and mode are the protection: nobody but root reads or changes an item.
//   Item data is stored as given; callers that want it enciphered encipher it themselves.
// - A keychain made with a password starts locked in each handle: item data can be read or
//   written only after unlock() with that password (kept as a salted SHA-256 check value, not
//   the password itself). This mirrors the platform's behaviour for callers that lock and
//   unlock; it adds nothing against a root reader of the file.
// - An item's access (trusted applications, whether decryption is restricted to them) is
//   recorded and returned, not enforced: every root process can read the file anyway, so a
//   per-program check would protect nothing.
//
// Search list: the product keychain, then the system keychain (paths.h), fixed; the platform's
// editable list has no use here.
//
// Not for: change events (keychain_watcher.h), enciphering, or authorization rights.
//
// Threads: a Keychain handle and its items may be used from any thread, one call at a time per
// handle (calls on one handle are serialised inside). Calls never wait for long: a writer that
// finds the lock taken retries for at most kWriterLockPatience, then answers Busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::security {

namespace detail {
struct KeychainContents;
}

enum class KeychainStatus {
    Success,
    ItemNotFound,      // no such item (also: deleted since it was found)
    DuplicateItem,     // an item of that service and account exists
    NoSuchKeychain,    // the file does not exist
    DuplicateKeychain, // create(): the file exists already
    InvalidKeychain,   // the file is not a keychain of ours
    AuthFailed,        // unlock(): wrong password
    Locked,            // item data of a locked keychain
    Busy,              // another writer held the lock too long
    IoError,           // reading or writing the file failed
    InvalidParameter,
};
std::string_view describe(KeychainStatus status);

// The attributes of a generic-password item. Text attributes hold UTF-8 bytes; Invisible holds
// a 4-byte integer in the machine's byte order (1: hidden from keychain browsers).
enum class KeychainAttribute { Label, Service, Account, Description, Invisible };

using AttributeBytes = std::vector<std::uint8_t>;
AttributeBytes textAttribute(std::string_view text);
AttributeBytes integerAttribute(std::uint32_t value);

struct AttributeValue {
    KeychainAttribute tag;
    AttributeBytes bytes;
    bool operator==(const AttributeValue&) const = default;
};

// Who may use an item, as recorded with it.
struct KeychainAccess {
    std::string description;
    std::vector<std::string> trustedApplications; // program paths
    // True: decryption is for the trusted applications only; false: for every program.
    bool decryptionRestricted = true;
    bool operator==(const KeychainAccess&) const = default;
};

// A writer waits at most this long for another writer's lock before it answers Busy; a writer
// holds the lock only while it rewrites one small file.
inline constexpr std::chrono::milliseconds kWriterLockPatience{100};

class KeychainItem;

class Keychain : public std::enable_shared_from_this<Keychain> {
  public:
    // Makes the file at `path` (resolved; the folder must exist) with no items. With a password,
    // the keychain is locked until unlock(password); the new handle is unlocked.
    static KeychainStatus create(const std::string& path,
                                 const std::optional<std::string>& password,
                                 std::shared_ptr<Keychain>* keychain);
    // A handle to the file at `path`, which need not exist: calls then answer NoSuchKeychain.
    static std::shared_ptr<Keychain> open(const std::string& path);

    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    const std::string& path() const { return path_; }
    // Success also for a keychain without a password. AuthFailed leaves the handle locked.
    KeychainStatus unlock(std::string_view password);
    void lock();

    // The first generic-password item of that service and, when given, that account.
    KeychainStatus findGenericPassword(std::string_view service,
                                       std::optional<std::string_view> account,
                                       std::optional<KeychainItem>* item);
    // Adds an item. Service and Account are required; DuplicateItem when an item of that service
    // and account exists.
    KeychainStatus addGenericPassword(const std::vector<AttributeValue>& attributes,
                                      std::span<const std::uint8_t> data,
                                      const std::optional<KeychainAccess>& access,
                                      std::optional<KeychainItem>* item);

  private:
    friend class KeychainItem;
    explicit Keychain(std::string path) : path_(std::move(path)) {}
    bool isUnlocked(const detail::KeychainContents& contents) const;

    const std::string path_;
    mutable std::mutex mutex_; // guards unlocked_
    bool unlocked_ = false;
};

// One item of a keychain, by identity: it reads the file afresh at each call, so an item deleted
// meanwhile answers ItemNotFound. Copyable.
class KeychainItem {
  public:
    KeychainItem(std::shared_ptr<Keychain> keychain, std::uint64_t itemId)
        : keychain_(std::move(keychain)), itemId_(itemId) {}

    const std::shared_ptr<Keychain>& keychain() const { return keychain_; }
    std::uint64_t itemId() const { return itemId_; }

    // Success with nullopt when the item lacks that attribute.
    KeychainStatus copyAttribute(KeychainAttribute tag, std::optional<AttributeBytes>* value) const;
    // Locked when the keychain has a password and this handle is locked.
    KeychainStatus copyData(std::vector<std::uint8_t>* data) const;
    KeychainStatus copyAccess(std::optional<KeychainAccess>* access) const;
    // Replaces the given attributes and, when given, the data, in one write. Locked as copyData.
    KeychainStatus modifyAttributesAndData(const std::vector<AttributeValue>& attributes,
                                           std::optional<std::span<const std::uint8_t>> data);
    KeychainStatus remove();

    bool operator==(const KeychainItem& other) const {
        return keychain_->path() == other.keychain_->path() && itemId_ == other.itemId_;
    }

  private:
    std::shared_ptr<Keychain> keychain_;
    std::uint64_t itemId_;
};

// The keychains a look-up without a keychain searches, in order (see the top of this file).
std::vector<std::shared_ptr<Keychain>> defaultSearchList();
// findGenericPassword over the search list: the first keychain that has such an item.
KeychainStatus findGenericPasswordInSearchList(std::string_view service,
                                               std::optional<std::string_view> account,
                                               std::optional<KeychainItem>* item);

} // namespace tavrel::security
