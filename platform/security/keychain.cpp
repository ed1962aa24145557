/*
 * Implements keychain handles and item references over a file that is read afresh at each call.
 * Look-ups decode the whole file and search the result; changes go through rewrite, which holds
 * the writers' lock from the read to the replacement. A handle's only changing state is its
 * unlocked flag, which lives in memory and is never written to the file. An item reference holds
 * its keychain handle and a numeric identity, so it shares that handle's lock state and notices
 * when its item is gone.
 */
#include "platform/security/keychain.h"

#include "platform/paths/paths.h"
#include "platform/security/keychain_file.h"

#include <cstring>
#include <sys/stat.h>

namespace tavrel::security {

using detail::KeychainContents;
using detail::StoredItem;
using detail::WriterLock;

namespace {

// Reads the keychain, lets `change` edit the contents, and writes them back, all under the
// writers' lock. `change` answers Success to have the contents written.
template <typename Change> KeychainStatus rewrite(const std::string& path, Change&& change) {
    // The lock must be taken before the read and kept until return. Otherwise two writers could
    // read the same contents, and the later write would drop the earlier one's change.
    std::optional<WriterLock> lock;
    if (KeychainStatus status = WriterLock::acquire(path, &lock);
        status != KeychainStatus::Success) {
        return status;
    }
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(path, &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    // Any answer but Success leaves the file untouched, so a `change` may give up halfway through
    // its edits.
    if (KeychainStatus status = change(contents); status != KeychainStatus::Success) {
        return status;
    }
    return detail::writeContents(path, contents);
}

// Without an account, any item of the service matches, so the caller gets the first one in stored
// order.
bool matches(const StoredItem& item, std::string_view service,
             std::optional<std::string_view> account) {
    return item.hasText(KeychainAttribute::Service, service) &&
           (!account || item.hasText(KeychainAttribute::Account, *account));
}

} // namespace

std::string_view describe(KeychainStatus status) {
    switch (status) {
    case KeychainStatus::Success:
        return "success";
    case KeychainStatus::ItemNotFound:
        return "the item could not be found";
    case KeychainStatus::DuplicateItem:
        return "the item already exists";
    case KeychainStatus::NoSuchKeychain:
        return "the keychain does not exist";
    case KeychainStatus::DuplicateKeychain:
        return "a keychain with the same name already exists";
    case KeychainStatus::InvalidKeychain:
        return "the keychain is not valid";
    case KeychainStatus::AuthFailed:
        return "the password is not correct";
    case KeychainStatus::Locked:
        return "the keychain is locked";
    case KeychainStatus::Busy:
        return "the keychain is in use by another writer";
    case KeychainStatus::IoError:
        return "the keychain file could not be read or written";
    case KeychainStatus::InvalidParameter:
        return "a parameter is not valid";
    }
    return "unknown keychain status";
}

AttributeBytes textAttribute(std::string_view text) {
    return AttributeBytes(text.begin(), text.end());
}

// Copies the value as it lies in memory: 1 becomes the bytes 01 00 00 00 on a little-endian
// machine.
AttributeBytes integerAttribute(std::uint32_t value) {
    AttributeBytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

KeychainStatus Keychain::create(const std::string& path, const std::optional<std::string>& password,
                                std::shared_ptr<Keychain>* keychain) {
    KeychainContents contents;
    if (password) {
        // Made before the lock is taken, so that hashing does not keep other writers waiting. A
        // missing result means that the salt or the digest could not be produced.
        contents.passwordCheck = detail::makePasswordCheck(*password);
        if (!contents.passwordCheck) {
            return KeychainStatus::IoError;
        }
    }
    std::optional<WriterLock> lock;
    if (KeychainStatus status = WriterLock::acquire(path, &lock);
        status != KeychainStatus::Success) {
        return status;
    }
    // Looked up under the lock, so that of two creators only one finds the path free. lstat also
    // sees a symbolic link whose target is missing, which counts as an existing keychain.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        return KeychainStatus::DuplicateKeychain;
    }
    if (KeychainStatus status = detail::writeContents(path, contents);
        status != KeychainStatus::Success) {
        return status;
    }
    *keychain = open(path);
    (*keychain)->unlocked_ = true;
    return KeychainStatus::Success;
}

std::shared_ptr<Keychain> Keychain::open(const std::string& path) {
    return std::shared_ptr<Keychain>(new Keychain(path));
}

// Compares the password with the check value now in the file, so a missing or invalid file is
// reported before any password is judged. The mutex is taken only for setting the flag, not during
// the file read and the hashing.
KeychainStatus Keychain::unlock(std::string_view password) {
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(path_, &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    if (contents.passwordCheck && !detail::passwordMatches(*contents.passwordCheck, password)) {
        return KeychainStatus::AuthFailed;
    }
    std::lock_guard lock(mutex_);
    unlocked_ = true;
    return KeychainStatus::Success;
}

void Keychain::lock() {
    std::lock_guard lock(mutex_);
    unlocked_ = false;
}

// A keychain without a password counts as unlocked whatever the flag says. The caller passes the
// contents it has just read, so the answer fits the same state of the file as the item it is about
// to use.
bool Keychain::isUnlocked(const KeychainContents& contents) const {
    std::lock_guard lock(mutex_);
    return !contents.passwordCheck || unlocked_;
}

// Needs no unlocking, since it reveals only that an item exists. `item` is set on Success alone.
KeychainStatus Keychain::findGenericPassword(std::string_view service,
                                             std::optional<std::string_view> account,
                                             std::optional<KeychainItem>* item) {
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(path_, &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    for (const StoredItem& stored : contents.items) {
        if (matches(stored, service, account)) {
            // shared_from_this works because open() is where handles are made, and it puts them
            // straight into a shared_ptr. The item then keeps the handle alive.
            item->emplace(shared_from_this(), stored.itemId);
            return KeychainStatus::Success;
        }
    }
    return KeychainStatus::ItemNotFound;
}

KeychainStatus Keychain::addGenericPassword(const std::vector<AttributeValue>& attributes,
                                            std::span<const std::uint8_t> data,
                                            const std::optional<KeychainAccess>& access,
                                            std::optional<KeychainItem>* item) {
    StoredItem added;
    for (const AttributeValue& attribute : attributes) {
        // When a tag is given twice, the last value wins.
        added.attributes.insert_or_assign(attribute.tag, attribute.bytes);
    }
    auto service = added.attributes.find(KeychainAttribute::Service);
    auto account = added.attributes.find(KeychainAttribute::Account);
    // Both must be present before anything is stored: decodeItem refuses an item without them, and
    // with it the whole keychain.
    if (service == added.attributes.end() || account == added.attributes.end()) {
        return KeychainStatus::InvalidParameter;
    }
    const std::string serviceText(service->second.begin(), service->second.end());
    const std::string accountText(account->second.begin(), account->second.end());
    added.data.assign(data.begin(), data.end());
    added.access = access;
    KeychainStatus status = rewrite(path_, [&](KeychainContents& contents) {
        // Checked ahead of the duplicate search, so a locked handle answers Locked even when such
        // an item exists.
        if (!isUnlocked(contents)) {
            return KeychainStatus::Locked;
        }
        for (const StoredItem& stored : contents.items) {
            if (matches(stored, serviceText, accountText)) {
                return KeychainStatus::DuplicateItem;
            }
        }
        // Takes the next number and moves the counter on in the same write: with nextItemId 5, the
        // item becomes 5 and the file stores 6. The lambda holds `added` by reference, so the
        // identity is still there for the reference built after the write.
        added.itemId = contents.nextItemId++;
        contents.items.push_back(added);
        return KeychainStatus::Success;
    });
    if (status == KeychainStatus::Success) {
        item->emplace(shared_from_this(), added.itemId);
    }
    return status;
}

// Attributes can be read while the keychain is locked; only the data is held back.
KeychainStatus KeychainItem::copyAttribute(KeychainAttribute tag,
                                           std::optional<AttributeBytes>* value) const {
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(keychain_->path(), &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    const StoredItem* stored = contents.find(itemId_);
    if (stored == nullptr) {
        return KeychainStatus::ItemNotFound;
    }
    auto found = stored->attributes.find(tag);
    *value = found != stored->attributes.end() ? std::optional(found->second) : std::nullopt;
    return KeychainStatus::Success;
}

KeychainStatus KeychainItem::copyData(std::vector<std::uint8_t>* data) const {
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(keychain_->path(), &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    const StoredItem* stored = contents.find(itemId_);
    if (stored == nullptr) {
        return KeychainStatus::ItemNotFound;
    }
    // Comes after the look-up, so a deleted item answers ItemNotFound even through a locked
    // handle.
    if (!keychain_->isUnlocked(contents)) {
        return KeychainStatus::Locked;
    }
    *data = stored->data;
    return KeychainStatus::Success;
}

KeychainStatus KeychainItem::copyAccess(std::optional<KeychainAccess>* access) const {
    KeychainContents contents;
    if (KeychainStatus status = detail::readContents(keychain_->path(), &contents);
        status != KeychainStatus::Success) {
        return status;
    }
    const StoredItem* stored = contents.find(itemId_);
    if (stored == nullptr) {
        return KeychainStatus::ItemNotFound;
    }
    *access = stored->access;
    return KeychainStatus::Success;
}

KeychainStatus
KeychainItem::modifyAttributesAndData(const std::vector<AttributeValue>& attributes,
                                      std::optional<std::span<const std::uint8_t>> data) {
    return rewrite(keychain_->path(), [&](KeychainContents& contents) {
        StoredItem* stored = contents.find(itemId_);
        if (stored == nullptr) {
            return KeychainStatus::ItemNotFound;
        }
        if (!keychain_->isUnlocked(contents)) {
            return KeychainStatus::Locked;
        }
        // The edits go to a copy, so the duplicate check can compare the finished result with the
        // other items before it replaces the stored one.
        StoredItem changed = *stored;
        for (const AttributeValue& attribute : attributes) {
            changed.attributes.insert_or_assign(attribute.tag, attribute.bytes);
        }
        if (data) {
            changed.data.assign(data->begin(), data->end());
        }
        // The service and account together name an item: a change may not make two alike.
        for (const StoredItem& other : contents.items) {
            // The item itself is skipped, or a change of its data alone would be reported as a
            // duplicate. at() finds both tags in every item, because decodeItem insists on them
            // and a change can replace attributes but not take them away.
            if (other.itemId != itemId_ &&
                other.attributes.at(KeychainAttribute::Service) ==
                    changed.attributes.at(KeychainAttribute::Service) &&
                other.attributes.at(KeychainAttribute::Account) ==
                    changed.attributes.at(KeychainAttribute::Account)) {
                return KeychainStatus::DuplicateItem;
            }
        }
        *stored = std::move(changed);
        return KeychainStatus::Success;
    });
}

// Leaves nextItemId as it is, so the number is not given out again and an old reference to the
// removed item cannot reach a later one.
KeychainStatus KeychainItem::remove() {
    return rewrite(keychain_->path(), [&](KeychainContents& contents) {
        for (auto item = contents.items.begin(); item != contents.items.end(); ++item) {
            if (item->itemId == itemId_) {
                contents.items.erase(item);
                return KeychainStatus::Success;
            }
        }
        return KeychainStatus::ItemNotFound;
    });
}

// Makes new handles at each call, so a keychain with a password starts out locked here, even if
// another handle to the same file was unlocked. Reading data from an item found this way may first
// need unlock() on item.keychain().
std::vector<std::shared_ptr<Keychain>> defaultSearchList() {
    return {Keychain::open(paths::resolve(paths::kKVQTavrelKeychainPath)),
            Keychain::open(paths::resolve(paths::kKVQKeychainPath))};
}

KeychainStatus findGenericPasswordInSearchList(std::string_view service,
                                               std::optional<std::string_view> account,
                                               std::optional<KeychainItem>* item) {
    for (const std::shared_ptr<Keychain>& keychain : defaultSearchList()) {
        // A keychain that is missing or cannot be read is passed over like one without the item,
        // so the search still reaches the next. The caller sees only Success or ItemNotFound.
        if (keychain->findGenericPassword(service, account, item) == KeychainStatus::Success) {
            return KeychainStatus::Success;
        }
    }
    return KeychainStatus::ItemNotFound;
}

} // namespace tavrel::security
