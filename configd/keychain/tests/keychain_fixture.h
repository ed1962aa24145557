// Helpers shared by the keychain, migration and pre-configuration tests, in process and through
// the running daemon: keychain files made and read directly through platform/security, files
// with a chosen owner and mode, and pre-configuration cipher text. Test code only.
#pragma once

#include "platform/security/keychain.h"
#include "platform/testsupport/owned_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::testing {

// An item as the keychain file holds it.
struct KeychainItemContents {
    std::string label;
    std::string service;
    std::string account;
    std::string description;
    std::optional<std::uint32_t> invisible;
    std::string data;
    std::optional<security::KeychainAccess> access;
};

// Makes the keychain at a suite path (and its folder); with a password, the product keychain's
// own by default.
void makeKeychain(std::string_view suitePath,
                  std::optional<std::string> password = std::string("Brenqa"));
// Adds an item as the previous version did: plain password, not invisible.
void addPlainItem(std::string_view suitePath, std::string_view service, std::string_view account,
                  std::string_view password);
// The item of that service (any account); nullopt when there is none.
std::optional<KeychainItemContents> readKeychainItem(std::string_view suitePath,
                                                     std::string_view service);
// Replaces an item's data; false when there is no such item.
bool changeItemData(std::string_view suitePath, std::string_view service, std::string_view data);

// The hexadecimal cipher text of the text under the pre-configuration key material, as the
// installation tooling writes it.
std::string preconfigurationCipherText(std::string_view clear);
// The clear text of a product keychain item's data (the password's cipher text as hexadecimal
// text), as the configuration daemon reads it back; nullopt when it does not decrypt.
std::optional<std::string> decryptedItemData(std::string_view data);

} // namespace tavrel::testing
