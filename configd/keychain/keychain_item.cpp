/*
 * Finds, adds, changes and deletes generic-password items through one process-wide keychain
 * handle, enciphering passwords on the way in and deciphering them on the way out. openKeychain
 * sets the handle; without one, look-ups and additions fall back to the platform's search list. An
 * item read back holds its data as stored plus a flag taken from the invisible attribute, and
 * nothing is deciphered until password() is called. The password writers set that attribute in the
 * same write as the cipher text, so flag and data agree. addKeyChainItem ties this together: it
 * looks up by service, then updates or adds.
 */
#include "configd/keychain/keychain_item.h"

#include "configd/keychain/keychain_crypto.h"
#include "configd/keychain/keychain_secrets.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/sysinfo/sysinfo.h"

#include <cstring>
#include <filesystem>
#include <mutex>

namespace tavrel {

using security::AttributeBytes;
using security::Keychain;
using security::KeychainAttribute;
using security::KeychainItem;
using security::KeychainStatus;

namespace {

// The current keychain (the platform's customKeychain): one per process.
std::mutex currentKeychainMutex;
std::shared_ptr<Keychain> currentKeychain; // guarded by currentKeychainMutex

// Hands out a copy of the shared pointer, so a caller works on the keychain without holding the
// mutex, and its handle stays alive even if openKeychain or closeKeychain replaces the current one
// meanwhile.
std::shared_ptr<Keychain> current() {
    std::lock_guard lock(currentKeychainMutex);
    return currentKeychain;
}

std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A failed read and a missing attribute both give an empty string, so callers cannot tell them
// apart.
std::string attributeText(const KeychainItem& item, KeychainAttribute tag) {
    std::optional<AttributeBytes> value;
    if (item.copyAttribute(tag, &value) != KeychainStatus::Success || !value) {
        return {};
    }
    return textOf(*value);
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The path of the running program, "" when it cannot be found.
std::string thisProgram() {
    std::error_code error;
    // The overload with an error code reports failure without throwing; the empty result then
    // makes createAccessForService answer nullopt.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

} // namespace

bool KVQKeychainItem::openKeychain(std::string_view suitePath) {
    const std::string path = paths::resolve(suitePath);
    std::shared_ptr<Keychain> opened = Keychain::open(path);
    // The suite path is compared as passed, before resolving, so another spelling of the same file
    // is opened without being unlocked here.
    if (suitePath == paths::kKVQTavrelKeychainPath) {
        const KeychainStatus status = opened->unlock(keychainPassword());
        // A missing keychain is expected before the first credentials; anything else means
        // the credentials will read as empty, which is worth a line.
        if (status != KeychainStatus::Success && status != KeychainStatus::NoSuchKeychain) {
            tavrellogger_log(log::Level::Warning, "Cannot unlock " + path + ": " +
                                                      std::string(security::describe(status)));
        }
    }
    // The mutex is taken only after opening and unlocking, so current() never waits for that work.
    // The new handle becomes current even when the unlock failed.
    std::lock_guard lock(currentKeychainMutex);
    currentKeychain = std::move(opened);
    return true;
}

std::shared_ptr<Keychain> KVQKeychainItem::keychain() {
    return current();
}

bool KVQKeychainItem::closeKeychain() {
    std::lock_guard lock(currentKeychainMutex);
    currentKeychain.reset();
    return true;
}

bool KVQKeychainItem::lockKeychain() {
    std::shared_ptr<Keychain> keychain = current();
    if (!keychain) {
        return false;
    }
    keychain->lock();
    return true;
}

bool KVQKeychainItem::unlockKeychain() {
    std::shared_ptr<Keychain> keychain = current();
    // False means either no current keychain or a failed unlock; the left side of the && keeps
    // unlock from being called through a null pointer.
    return keychain && keychain->unlock(keychainPassword()) == KeychainStatus::Success;
}

bool KVQKeychainItem::deleteKeychainItem(const KVQKeychainItem& item) {
    KeychainItem core = item.coreKeychainItem();
    return core.remove() == KeychainStatus::Success;
}

std::optional<KVQKeychainItem> KVQKeychainItem::genericKeychainItemForServiceWithUsername(
    std::string_view serviceName, std::optional<std::string_view> userName) {
    std::optional<KeychainItem> found;
    const std::shared_ptr<Keychain> keychain = current();
    const KeychainStatus status =
        keychain ? keychain->findGenericPassword(serviceName, userName, &found)
                 : security::findGenericPasswordInSearchList(serviceName, userName, &found);
    if (status != KeychainStatus::Success) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    if (found->copyData(&data) != KeychainStatus::Success) {
        return std::nullopt;
    }
    // The data goes in as stored, perhaps still cipher text; the flag set below decides how
    // password() reads it.
    KVQKeychainItem item(*found, attributeText(*found, KeychainAttribute::Service),
                         attributeText(*found, KeychainAttribute::Account), textOf(data));
    std::optional<KVQKeychainAttributeValue> invisible =
        getKeychainAttributeFromItem(KeychainAttribute::Invisible, *found);
    // Without a readable invisible attribute the pointer is null and the item counts as plain. Any
    // nonzero number marks it as enciphered.
    const std::uint32_t* flag = invisible ? std::get_if<std::uint32_t>(&*invisible) : nullptr;
    item.setEncrypted(flag != nullptr && *flag != 0);
    return item;
}

std::optional<KVQKeychainItem>
KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
    std::string_view serviceName, std::string_view userName,
    std::optional<std::string_view> password, std::string_view description) {
    if (serviceName.empty() || userName.empty()) {
        return std::nullopt;
    }
    const std::string cipherText = encryptAES(password);
    // Invisible 1 is what makes a later look-up treat the data as cipher text, so it has to go in
    // together with the enciphered password.
    const std::vector<security::AttributeValue> attributes = {
        {KeychainAttribute::Label, security::textAttribute(serviceName)},
        {KeychainAttribute::Service, security::textAttribute(serviceName)},
        {KeychainAttribute::Account, security::textAttribute(userName)},
        {KeychainAttribute::Description, security::textAttribute(description)},
        {KeychainAttribute::Invisible, security::integerAttribute(1)},
    };
    std::shared_ptr<Keychain> keychain = current();
    if (!keychain) {
        // The first entry of the search list receives the item; front() needs that list to have at
        // least one entry.
        keychain = security::defaultSearchList().front();
    }
    std::optional<KeychainItem> added;
    const KeychainStatus status = keychain->addGenericPassword(
        attributes, bytesOf(cipherText), createAccessForService(serviceName), &added);
    if (status != KeychainStatus::Success) {
        tavrellogger_log(log::Level::Debug, "Cannot add the keychain item " +
                                                std::string(serviceName) + ": " +
                                                std::string(security::describe(status)));
        return std::nullopt;
    }
    // The answer is read back from the keychain instead of being built from the arguments, so it
    // carries the stored values and the enciphered flag. It is nullopt when this look-up fails,
    // even though the item has been added.
    return genericKeychainItemForServiceWithUsername(serviceName, userName);
}

std::optional<security::KeychainAccess>
KVQKeychainItem::createAccessForService(std::string_view serviceName) {
    const std::string program = thisProgram();
    if (program.empty()) {
        return std::nullopt;
    }
    security::KeychainAccess access;
    access.description = std::string(serviceName);
    access.trustedApplications = {program, paths::resolve(paths::kConfigDaemonProgram)};
    // Systems before 10.7 could not restrict decryption without prompting every other program.
    access.decryptionRestricted = sysinfo::emulatedOsVersion().minor > 6;
    return access;
}

std::optional<KVQKeychainAttributeValue>
KVQKeychainItem::getKeychainAttributeFromItem(KeychainAttribute tag, const KeychainItem& item) {
    std::optional<AttributeBytes> value;
    if (item.copyAttribute(tag, &value) != KeychainStatus::Success || !value) {
        return std::nullopt;
    }
    if (tag != KeychainAttribute::Invisible) {
        return textOf(*value);
    }
    // The stored width picks the integer type, and memcpy copies the bytes without any alignment
    // demand on the buffer. Values of two and four bytes are taken in the machine's byte order: on
    // a little-endian machine the bytes 01 00 read as 1.
    switch (value->size()) {
    case 1:
        return std::uint32_t{(*value)[0]};
    case 2: {
        std::uint16_t number = 0;
        std::memcpy(&number, value->data(), sizeof number);
        return std::uint32_t{number};
    }
    case 4: {
        std::uint32_t number = 0;
        std::memcpy(&number, value->data(), sizeof number);
        return number;
    }
    default:
        tavrellogger_log(log::Level::Warning, "Unexpected integer format in keychain item.");
        return std::uint32_t{0};
    }
}

std::string KVQKeychainItem::encryptAES(std::optional<std::string_view> text) {
    // Empty text is kept out of the cipher, where padding would turn it into a full block. Other
    // text grows to the next multiple of 16 bytes and then doubles as hexadecimal: 8 bytes give 16
    // bytes and 32 digits, 16 bytes give 32 bytes and 64 digits.
    if (!text || text->empty()) {
        return {};
    }
    return encipherToHexText(*text, AesKeyMaterialKind::Keychain).value_or("");
}

std::optional<std::string> KVQKeychainItem::decryptAES(std::optional<std::string_view> hexText) {
    if (!hexText) {
        return std::nullopt;
    }
    return decipherHexText(*hexText, AesKeyMaterialKind::Keychain);
}

// The enciphered flag starts out false, so code that builds an item from cipher text must call
// setEncrypted afterwards, as the look-up does.
KVQKeychainItem::KVQKeychainItem(KeychainItem coreKeychainItem, std::string serviceName,
                                 std::string userName, std::string password)
    : kcPassword(std::move(password)), kcUsername(std::move(userName)),
      kcServiceName(std::move(serviceName)), coreKeychainItem_(std::move(coreKeychainItem)) {}

std::optional<std::string> KVQKeychainItem::password() const {
    // Empty data must not reach decryptAES, which answers nullopt for text that gives no bytes;
    // returned here, it reads as an empty password and not as a failure.
    if (!kcPasswordEncrypted || kcPassword.empty()) {
        return kcPassword;
    }
    std::optional<std::string> deciphered = decryptAES(kcPassword);
    if (!deciphered) {
        tavrellogger_log(log::Level::Warning,
                         "Cannot decipher the password of the keychain item " + kcServiceName);
    }
    return deciphered;
}

bool KVQKeychainItem::modifyAttributeWithTagToBeString(KeychainAttribute tag,
                                                       std::string_view text) {
    // Passing nullopt for the data, as opposed to an empty vector, is what leaves the stored
    // password alone.
    return coreKeychainItem_.modifyAttributesAndData({{tag, security::textAttribute(text)}},
                                                     std::nullopt) == KeychainStatus::Success;
}

bool KVQKeychainItem::replaceField(std::string& field, std::optional<std::string_view> text,
                                   KeychainAttribute tag) {
    // Text equal to the field causes no write and also answers false, so false alone does not mean
    // that the keychain refused.
    if (!text || *text == field) {
        return false;
    }
    field = std::string(*text);
    return modifyAttributeWithTagToBeString(tag, *text);
}

bool KVQKeychainItem::setServiceName(std::optional<std::string_view> serviceName) {
    return replaceField(kcServiceName, serviceName, KeychainAttribute::Service);
}

bool KVQKeychainItem::setUsername(std::optional<std::string_view> userName) {
    return replaceField(kcUsername, userName, KeychainAttribute::Account);
}

bool KVQKeychainItem::setLabel(std::optional<std::string_view> label) {
    return replaceField(kcLabel, label, KeychainAttribute::Label);
}

bool KVQKeychainItem::setPassword(std::optional<std::string_view> password) {
    const std::string cipherText = encryptAES(password);
    const std::vector<std::uint8_t> data = bytesOf(cipherText);
    // Data and marker go in one call, so a formerly plain item cannot end up with cipher text but
    // no marker. The fields below change only after the keychain has accepted the write, which
    // keeps the object in step with it on failure.
    if (coreKeychainItem_.modifyAttributesAndData(
            {{KeychainAttribute::Invisible, security::integerAttribute(1)}}, data) !=
        KeychainStatus::Success) {
        return false;
    }
    kcPassword = cipherText;
    kcPasswordEncrypted = true;
    return true;
}

bool KVQKeychainItem::setUsernameAndPassword(std::optional<std::string_view> userName,
                                             std::optional<std::string_view> password) {
    if (!userName || !password) {
        return false;
    }
    const std::string cipherText = encryptAES(password);
    const std::vector<std::uint8_t> data = bytesOf(cipherText);
    // Account, marker and password travel in one call, so a new user name is not stored by a
    // separate write from its password.
    if (coreKeychainItem_.modifyAttributesAndData(
            {{KeychainAttribute::Account, security::textAttribute(*userName)},
             {KeychainAttribute::Invisible, security::integerAttribute(1)}},
            data) != KeychainStatus::Success) {
        return false;
    }
    kcUsername = std::string(*userName);
    kcPassword = cipherText;
    kcPasswordEncrypted = true;
    return true;
}

bool createKeychain() {
    std::shared_ptr<Keychain> created;
    // The handle received in created is dropped on return; the current keychain is left as it was,
    // and openKeychain is still needed to select the new one.
    const KeychainStatus status = Keychain::create(paths::resolve(paths::kKVQTavrelKeychainPath),
                                                   keychainPassword(), &created);
    if (status != KeychainStatus::Success) {
        tavrellogger_log(log::Level::Error, "TavrelConfigD: error creating Tavrel.keychain");
        tavrellogger_log(log::Level::Debug, std::string(security::describe(status)));
        return false;
    }
    return true;
}

bool addKeyChainItem(std::optional<std::string_view> serviceName,
                     std::optional<std::string_view> obscuredUserName,
                     std::optional<std::string_view> obscuredPassword) {
    if (!serviceName || !obscuredUserName || !obscuredPassword) {
        return false;
    }
    const std::string userName = decryptString(*obscuredUserName);
    const std::string password = decryptString(*obscuredPassword);
    // No user name is given, so an item of this service matches whatever its account. A changed
    // user name therefore updates the existing item and does not add a second one beside it.
    if (std::optional<KVQKeychainItem> item =
            KVQKeychainItem::genericKeychainItemForServiceWithUsername(*serviceName,
                                                                       std::nullopt)) {
        return item->setUsernameAndPassword(userName, password);
    }
    return KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
               *serviceName, userName, password, kKVQKeychainItemDescription)
        .has_value();
}

} // namespace tavrel
