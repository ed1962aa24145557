// KVQKeychainItem: the configuration daemon's view of one generic-password item of a keychain,
// and the class operations that find, add and delete items in the current keychain.
//
// The product keychain ("/Library/Tavrel Anti-Virus/Tavrel.keychain") holds one item per update
// location ("Primary Server", ...), whose password data is the AES cipher text of the password
// (keychain_crypto.h) as lower-case hexadecimal text, marked by the invisible attribute 1. Items
// of the previous version (in the system keychain) hold plain passwords and are not invisible;
// both kinds read back through password().
//
// The current keychain is one process-wide handle: openKeychain replaces it, closeKeychain
// clears it, and without one look-ups search the product keychain and then the system keychain
// and additions go to the product keychain. Nothing here waits: the platform's keychain needed
// pauses to settle, a keychain file replaced whole does not.
//
// Not for: routing settings keys to items (keychain_credential_store.h) or change events
// (keychain_callback.h).
//
// Threads: any thread, but the current keychain is shared by the whole process: the daemon uses
// it from its main thread only.
#pragma once

#include "platform/security/keychain.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel {

inline constexpr std::string_view kKVQKeychainItemDescription = "Tavrel Configuration";

// An attribute as read from an item: text, or for the invisible attribute an unsigned number.
using KVQKeychainAttributeValue = std::variant<std::string, std::uint32_t>;

class KVQKeychainItem {
  public:
    // --- Class operations ---

    // Makes the keychain at the suite path the current one (the previous handle is dropped);
    // the product keychain is unlocked with its password. A missing file is not created: later
    // look-ups and additions fail.
    static bool openKeychain(std::string_view suitePath);
    // The current handle; nullptr when there is none.
    static std::shared_ptr<security::Keychain> keychain();
    // Clears the current handle; always true.
    static bool closeKeychain();
    static bool lockKeychain();
    // Unlocks the current keychain with the keychain password (there is no prompt here).
    static bool unlockKeychain();
    static bool deleteKeychainItem(const KVQKeychainItem& item);

    // The generic-password item of the service and, when given, the user name; nullopt when
    // there is none or its data cannot be read.
    static std::optional<KVQKeychainItem>
    genericKeychainItemForServiceWithUsername(std::string_view serviceName,
                                              std::optional<std::string_view> userName);
    // Adds an item with the enciphered password (nullopt: empty data), label and service the
    // service name, account the user name, the description, invisible 1 and the access of
    // createAccessForService; answers the item as looked up again. nullopt when the service or
    // user name is empty or the keychain refuses.
    static std::optional<KVQKeychainItem>
    addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        std::string_view serviceName, std::string_view userName,
        std::optional<std::string_view> password, std::string_view description);
    // The access recorded with a new item: described by the service name, trusted applications
    // this program and the installed daemon, decryption restricted to them on systems after
    // 10.6. nullopt when this program's path cannot be found.
    static std::optional<security::KeychainAccess>
    createAccessForService(std::string_view serviceName);
    // One attribute of an item: the invisible attribute as a number (a stored value of other
    // than 1, 2 or 4 bytes is logged as "Unexpected integer format in keychain item." and reads
    // as 0), any other as text. nullopt when the item cannot be read (for example once deleted)
    // or lacks the attribute.
    static std::optional<KVQKeychainAttributeValue>
    getKeychainAttributeFromItem(security::KeychainAttribute tag,
                                 const security::KeychainItem& item);

    // The keychain cipher text of the text's UTF-8 bytes as lower-case hexadecimal text; "" for
    // no text, empty text, or a cipher that cannot be set up.
    static std::string encryptAES(std::optional<std::string_view> text);
    // The inverse; nullopt for no text, text that is not hexadecimal or gives no bytes, and
    // cipher text that does not decipher to UTF-8 text.
    static std::optional<std::string> decryptAES(std::optional<std::string_view> hexText);

    // --- Instance operations ---

    KVQKeychainItem(security::KeychainItem coreKeychainItem, std::string serviceName,
                    std::string userName, std::string password);

    const std::string& serviceName() const { return kcServiceName; }
    const std::string& username() const { return kcUsername; }
    const std::string& label() const { return kcLabel; }
    const security::KeychainItem& coreKeychainItem() const { return coreKeychainItem_; }
    bool encrypted() const { return kcPasswordEncrypted; }
    void setEncrypted(bool encrypted) { kcPasswordEncrypted = encrypted; }

    // A plain item's password as held; an enciphered one deciphered ("" for empty data).
    // nullopt, logged, when an enciphered password does not decipher: never a part of one.
    std::optional<std::string> password() const;

    // Each writes its one attribute when the text is given and differs from the field; true
    // only when such a write succeeded.
    bool setServiceName(std::optional<std::string_view> serviceName);
    bool setUsername(std::optional<std::string_view> userName);
    bool setLabel(std::optional<std::string_view> label);
    // Writes the enciphered password as the data, with the invisible attribute 1.
    bool setPassword(std::optional<std::string_view> password);
    // With both given: the account, the invisible attribute 1 and the enciphered password, in
    // one write.
    bool setUsernameAndPassword(std::optional<std::string_view> userName,
                                std::optional<std::string_view> password);
    // Writes one text attribute without touching the data.
    bool modifyAttributeWithTagToBeString(security::KeychainAttribute tag, std::string_view text);

  private:
    bool replaceField(std::string& field, std::optional<std::string_view> text,
                      security::KeychainAttribute tag);

    std::string kcPassword; // hexadecimal cipher text when kcPasswordEncrypted
    bool kcPasswordEncrypted = false;
    std::string kcUsername;
    std::string kcLabel;
    std::string kcServiceName;
    security::KeychainItem coreKeychainItem_;
};

// Makes the product keychain with the keychain password. It joins the look-ups without a
// keychain by itself (platform/security's search list). A failure is logged as
// "TavrelConfigD: error creating Tavrel.keychain".
bool createKeychain();

// With all three given: restores the user name and password from their obscured form
// (kbqcoder) and updates the current keychain's item of that service (any account), or adds one
// described "Tavrel Configuration". True when the keychain took them.
bool addKeyChainItem(std::optional<std::string_view> serviceName,
                     std::optional<std::string_view> obscuredUserName,
                     std::optional<std::string_view> obscuredPassword);

} // namespace tavrel
