/*
 * Turns keychain contents into a binary property list and back, makes and tests password checks,
 * and provides the lock that writers share. Decoding is strict: one malformed item makes the whole
 * file invalid, so callers may rely on the rules checked here, such as unique identities and the
 * presence of service and account. Encoding mirrors decoding key by key, so a change to one side
 * needs the same change to the other. A writer takes WriterLock first, then calls readContents and
 * writeContents while it holds the lock.
 */
#include "platform/security/keychain_file.h"

#include "platform/plist/atomic_file.h"
#include "platform/plist/codec.h"
#include "platform/plist/value.h"
#include "platform/posix/bounded_read.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace tavrel::security::detail {
namespace {

// Written into each file; decodeContents refuses any other number.
constexpr std::int64_t kFormatVersion = 1;
constexpr std::string_view kGenericPasswordClass = "genp";
constexpr std::size_t kPasswordSaltBytes = 16;
// A keychain holds a few small items; anything near this is not one of ours.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// Used for both reading and writing. An attribute name that is not in this table is skipped on
// reading and so disappears at the next rewrite; a new attribute needs its line here.
constexpr std::array<std::pair<KeychainAttribute, std::string_view>, 5> kAttributeNames = {{
    {KeychainAttribute::Label, "Label"},
    {KeychainAttribute::Service, "Service"},
    {KeychainAttribute::Account, "Account"},
    {KeychainAttribute::Description, "Description"},
    {KeychainAttribute::Invisible, "Invisible"},
}};

// Null stands both for a missing key and for a value that is not data.
const pl::Data* dataOf(const pl::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    return found != dictionary.end() ? found->second.ifData() : nullptr;
}

// Only ever clears *valid, so the caller must set it to true beforehand. All three keys are
// required, and one application that is not text spoils the whole record.
std::optional<KeychainAccess> decodeAccess(const pl::Value& value, bool* valid) {
    const pl::Dictionary* access = value.ifDictionary();
    if (access == nullptr) {
        *valid = false;
        return std::nullopt;
    }
    KeychainAccess decoded;
    const pl::Value* description = value.find("Description");
    const pl::Value* applications = value.find("TrustedApplications");
    const pl::Value* restricted = value.find("DecryptionRestricted");
    if (description == nullptr || !description->isString() || applications == nullptr ||
        !applications->isArray() || restricted == nullptr || !restricted->isBool()) {
        *valid = false;
        return std::nullopt;
    }
    decoded.description = *description->ifString();
    decoded.decryptionRestricted = *restricted->ifBool();
    for (const pl::Value& application : *applications->ifArray()) {
        if (!application.isString()) {
            *valid = false;
            return std::nullopt;
        }
        decoded.trustedApplications.push_back(*application.ifString());
    }
    return decoded;
}

std::optional<StoredItem> decodeItem(const pl::Value& value) {
    const pl::Value* itemId = value.find("ItemID");
    const pl::Value* itemClass = value.find("Class");
    const pl::Value* attributes = value.find("Attributes");
    const pl::Value* data = value.find("Data");
    // The null tests come before the uses of each pointer, so their order matters.
    if (itemId == nullptr || !itemId->ifUnsigned() || itemClass == nullptr ||
        itemClass->stringOr("") != kGenericPasswordClass || attributes == nullptr ||
        !attributes->isDictionary() || data == nullptr || !data->isData()) {
        return std::nullopt;
    }
    StoredItem item;
    item.itemId = *itemId->ifUnsigned();
    item.data = *data->ifData();
    for (const auto& [tag, name] : kAttributeNames) {
        // An absent attribute is simply left out, but one of the wrong type refuses the item.
        if (const pl::Value* attribute = attributes->find(name)) {
            if (!attribute->isData()) {
                return std::nullopt;
            }
            item.attributes.emplace(tag, *attribute->ifData());
        }
    }
    // Service and account name a generic-password item; every item has both.
    if (!item.attributes.contains(KeychainAttribute::Service) ||
        !item.attributes.contains(KeychainAttribute::Account)) {
        return std::nullopt;
    }
    // No "Access" key means that no access was recorded, which is valid. A malformed one refuses
    // the item rather than passing for none.
    if (const pl::Value* access = value.find("Access")) {
        bool valid = true;
        item.access = decodeAccess(*access, &valid);
        if (!valid) {
            return std::nullopt;
        }
    }
    return item;
}

std::optional<KeychainContents> decodeContents(const pl::Value& value) {
    const pl::Value* version = value.find("KeychainVersion");
    const pl::Value* nextItemId = value.find("NextItemID");
    const pl::Value* items = value.find("Items");
    if (version == nullptr || version->ifInteger() != kFormatVersion || nextItemId == nullptr ||
        !nextItemId->ifUnsigned() || items == nullptr || !items->isArray()) {
        return std::nullopt;
    }
    KeychainContents contents;
    // The lowest number not yet given out. With 6 here, items 1 to 5 are accepted; an item 6 is
    // refused, because the next one added would get the same number.
    contents.nextItemId = *nextItemId->ifUnsigned();
    const pl::Dictionary& top = *value.ifDictionary();
    const pl::Data* salt = dataOf(top, "PasswordSalt");
    const pl::Data* digest = dataOf(top, "PasswordDigest");
    // Salt and digest belong together: neither means no password, and one alone could not be
    // checked against anything.
    if ((salt == nullptr) != (digest == nullptr)) {
        return std::nullopt;
    }
    if (salt != nullptr) {
        contents.passwordCheck = PasswordCheck{*salt, *digest};
    }
    for (const pl::Value& itemValue : *items->ifArray()) {
        std::optional<StoredItem> item = decodeItem(itemValue);
        // Identities must stay unique, or an item reference could reach another item.
        if (!item || item->itemId >= contents.nextItemId || contents.find(item->itemId)) {
            return std::nullopt;
        }
        contents.items.push_back(std::move(*item));
    }
    return contents;
}

pl::Value encodeItem(const StoredItem& item) {
    pl::Dictionary attributes;
    for (const auto& [tag, name] : kAttributeNames) {
        if (auto found = item.attributes.find(tag); found != item.attributes.end()) {
            attributes.emplace(std::string(name), pl::Value(found->second));
        }
    }
    pl::Dictionary encoded{
        {"ItemID", pl::Value(item.itemId)},
        {"Class", pl::Value(kGenericPasswordClass)},
        {"Attributes", pl::Value(std::move(attributes))},
        {"Data", pl::Value(item.data)},
    };
    // The key is written only when access was recorded, so that decoding can tell none from an
    // empty list of applications.
    if (item.access) {
        pl::Array applications;
        for (const std::string& application : item.access->trustedApplications) {
            applications.emplace_back(application);
        }
        encoded.emplace("Access",
                        pl::Value(pl::Dictionary{
                            {"Description", pl::Value(item.access->description)},
                            {"TrustedApplications", pl::Value(std::move(applications))},
                            {"DecryptionRestricted", pl::Value(item.access->decryptionRestricted)},
                        }));
    }
    return pl::Value(std::move(encoded));
}

pl::Value encodeContents(const KeychainContents& contents) {
    pl::Array items;
    for (const StoredItem& item : contents.items) {
        items.push_back(encodeItem(item));
    }
    pl::Dictionary encoded{
        {"KeychainVersion", pl::Value(kFormatVersion)},
        {"NextItemID", pl::Value(contents.nextItemId)},
        {"Items", pl::Value(std::move(items))},
    };
    if (contents.passwordCheck) {
        encoded.emplace("PasswordSalt", pl::Value(contents.passwordCheck->salt));
        encoded.emplace("PasswordDigest", pl::Value(contents.passwordCheck->digest));
    }
    return pl::Value(std::move(encoded));
}

} // namespace

// Compares bytes and length, with no folding of case or Unicode forms: "Mail" does not match
// "mail". A missing attribute matches no text, not even an empty one.
bool StoredItem::hasText(KeychainAttribute tag, std::string_view text) const {
    auto found = attributes.find(tag);
    return found != attributes.end() &&
           std::string_view(reinterpret_cast<const char*>(found->second.data()),
                            found->second.size()) == text;
}

// The pointer leads into the items vector, so adding or erasing items may invalidate it.
StoredItem* KeychainContents::find(std::uint64_t itemId) {
    for (StoredItem& item : items) {
        if (item.itemId == itemId) {
            return &item;
        }
    }
    return nullptr;
}

// Casting const away is sound because the other overload changes nothing, and the result is const
// again.
const StoredItem* KeychainContents::find(std::uint64_t itemId) const {
    return const_cast<KeychainContents*>(this)->find(itemId);
}

KeychainStatus readContents(const std::string& path, KeychainContents* contents) {
    // Never through a symbolic link, and never hanging on a FIFO put in the file's place.
    BoundedRead read = readRegularFile(path, kMaxFileSize, LinkPolicy::DoNotFollow);
    switch (read.outcome) {
    case BoundedRead::Outcome::Read:
        break;
    case BoundedRead::Outcome::Missing:
        return KeychainStatus::NoSuchKeychain;
    // Something is at the path, but it is no keychain file, which is a different answer from a
    // failed read.
    case BoundedRead::Outcome::NotRegular:
    case BoundedRead::Outcome::TooLarge:
        return KeychainStatus::InvalidKeychain;
    case BoundedRead::Outcome::Failed:
        return KeychainStatus::IoError;
    }
    pl::DecodeResult decodedValue = pl::decode(std::span<const std::uint8_t>(read.bytes));
    if (!decodedValue) {
        return KeychainStatus::InvalidKeychain;
    }
    // Decoded into a local first, so the caller's contents change only on Success.
    std::optional<KeychainContents> decoded = decodeContents(*decodedValue.value);
    if (!decoded) {
        return KeychainStatus::InvalidKeychain;
    }
    *contents = std::move(*decoded);
    return KeychainStatus::Success;
}

KeychainStatus writeContents(const std::string& path, const KeychainContents& contents) {
    // Encoding finishes before the file is touched, so a failure here leaves the old keychain in
    // place.
    pl::EncodeResult encoded = pl::encode(encodeContents(contents), pl::Format::Binary);
    if (!encoded) {
        return KeychainStatus::IoError;
    }
    return pl::writeFileAtomically(path, *encoded.bytes, 0600) ? KeychainStatus::Success
                                                               : KeychainStatus::IoError;
}

// Hashes the salt followed by the password: 16 bytes of salt and a password of 8 bytes make a
// 24-byte input and a 32-byte digest. An empty result means that hashing failed.
std::vector<std::uint8_t> passwordDigest(std::span<const std::uint8_t> salt,
                                         std::string_view password) {
    std::vector<std::uint8_t> salted(salt.begin(), salt.end());
    salted.insert(salted.end(), password.begin(), password.end());
    // Sized for the longest digest the library can produce, then cut to the length it reports.
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const bool done = EVP_Digest(salted.data(), salted.size(), digest.data(), &length, EVP_sha256(),
                                 nullptr) == 1;
    // The buffer holds the password in clear, so it is wiped before the result is looked at, on
    // failure too. OPENSSL_cleanse is used because a plain memset before the buffer is freed may
    // be optimised away.
    OPENSSL_cleanse(salted.data(), salted.size());
    if (!done) {
        return {};
    }
    digest.resize(length);
    return digest;
}

std::optional<PasswordCheck> makePasswordCheck(std::string_view password) {
    PasswordCheck check;
    check.salt.resize(kPasswordSaltBytes);
    // A fresh random salt gives the same password a different digest in each keychain. Without
    // random bytes there is no check value at all, rather than one with a predictable salt.
    if (RAND_bytes(check.salt.data(), static_cast<int>(check.salt.size())) != 1) {
        return std::nullopt;
    }
    check.digest = passwordDigest(check.salt, password);
    if (check.digest.empty()) {
        return std::nullopt;
    }
    return check;
}

bool passwordMatches(const PasswordCheck& check, std::string_view password) {
    const std::vector<std::uint8_t> digest = passwordDigest(check.salt, password);
    // The empty test keeps a failed hash from matching an empty stored digest. The sizes must
    // agree before CRYPTO_memcmp, which reads the same number of bytes from both sides and takes
    // the same time wherever they differ.
    return !digest.empty() && digest.size() == check.digest.size() &&
           CRYPTO_memcmp(digest.data(), check.digest.data(), digest.size()) == 0;
}

KeychainStatus WriterLock::acquire(const std::string& keychainPath,
                                   std::optional<WriterLock>* lock) {
    // The lock sits on a file of its own because each write replaces the keychain file: a lock on
    // the old file would not stop a writer that opens the new one. For the same reason the lock
    // file must not be deleted or replaced while writers may be using it.
    const std::string lockPath = keychainPath + ".lock";
    UniqueFd file(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
        return KeychainStatus::IoError;
    }
    constexpr auto kRetryInterval = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + kWriterLockPatience;
    // LOCK_NB makes flock return at once, so the loop itself can limit the wait. With a pause of
    // at least 1 ms and a patience of 100 ms, it makes about 100 tries at most.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // A signal interrupted the call, which says nothing about the lock, so it is tried again
        // without a pause.
        if (errno == EINTR) {
            continue;
        }
        // Only a lock held by someone else is worth waiting for; any other error ends the loop at
        // once as IoError.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return errno == EWOULDBLOCK ? KeychainStatus::Busy : KeychainStatus::IoError;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    // The lock belongs to the open descriptor, so it lasts as long as the WriterLock that now owns
    // the file.
    lock->emplace(WriterLock(std::move(file)));
    return KeychainStatus::Success;
}

} // namespace tavrel::security::detail
