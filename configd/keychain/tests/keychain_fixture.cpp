/*
 * Makes, fills, reads and alters keychain files directly through the platform keychain classes, so
 * that tests can compare what the product code stored with the file itself. The item helpers start
 * from a suite path, open and unlock the file anew on each call and keep no handle afterwards. The
 * file must therefore exist already, made by makeKeychain or by the product code. The two cipher
 * helpers at the end touch no file and run the product's own encipherment, so tests need no fixed
 * cipher text.
 */
#include "configd/keychain/tests/keychain_fixture.h"

#include "configd/keychain/keychain_crypto.h"
#include "configd/keychain/keychain_item.h"
#include "platform/paths/paths.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

using security::Keychain;
using security::KeychainAttribute;
using security::KeychainItem;
using security::KeychainStatus;

// Uses the password that makeKeychain gives by default. The migration tests also come through here
// with a keychain made with std::nullopt as its password.
std::shared_ptr<Keychain> openUnlocked(std::string_view suitePath) {
    std::shared_ptr<Keychain> keychain = Keychain::open(paths::resolve(suitePath));
    keychain->unlock("Brenqa");
    return keychain;
}

// An attribute that yields no value reads as an empty string, so a caller cannot tell a missing
// attribute from an empty one.
std::string text(const KeychainItem& item, KeychainAttribute tag) {
    std::optional<security::AttributeBytes> value;
    item.copyAttribute(tag, &value);
    return value ? std::string(value->begin(), value->end()) : std::string();
}

} // namespace

void makeKeychain(std::string_view suitePath, std::optional<std::string> password) {
    const std::string path = paths::resolve(suitePath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::shared_ptr<Keychain> keychain;
    // A fatal assertion in a helper returns from the helper alone: the calling test is marked as
    // failed but runs on.
    ASSERT_EQ(Keychain::create(path, password, &keychain), KeychainStatus::Success) << path;
}

void addPlainItem(std::string_view suitePath, std::string_view service, std::string_view account,
                  std::string_view password) {
    std::optional<KeychainItem> item;
    const std::vector<std::uint8_t> data(password.begin(), password.end());
    // The service name goes into the label as well, so an item added as "TavrelAUPrimaryServer"
    // carries that text in both attributes. The password bytes are stored as given.
    ASSERT_EQ(openUnlocked(suitePath)->addGenericPassword(
                  {{KeychainAttribute::Label, security::textAttribute(service)},
                   {KeychainAttribute::Service, security::textAttribute(service)},
                   {KeychainAttribute::Account, security::textAttribute(account)}},
                  data, std::nullopt, &item),
              KeychainStatus::Success);
}

std::optional<KeychainItemContents> readKeychainItem(std::string_view suitePath,
                                                     std::string_view service) {
    std::optional<KeychainItem> item;
    if (openUnlocked(suitePath)->findGenericPassword(service, std::nullopt, &item) !=
        KeychainStatus::Success) {
        return std::nullopt;
    }
    KeychainItemContents contents;
    contents.label = text(*item, KeychainAttribute::Label);
    contents.service = text(*item, KeychainAttribute::Service);
    contents.account = text(*item, KeychainAttribute::Account);
    contents.description = text(*item, KeychainAttribute::Description);
    std::optional<security::AttributeBytes> invisible;
    item->copyAttribute(KeychainAttribute::Invisible, &invisible);
    // Only a value of exactly four bytes is taken; with another length the field stays empty,
    // which a test sees as different from 0. The copy keeps the host's byte order and needs no
    // alignment of the source.
    if (invisible && invisible->size() == sizeof(std::uint32_t)) {
        std::uint32_t value = 0;
        std::memcpy(&value, invisible->data(), sizeof value);
        contents.invisible = value;
    }
    std::vector<std::uint8_t> data;
    item->copyData(&data);
    contents.data.assign(data.begin(), data.end());
    item->copyAccess(&contents.access);
    return contents;
}

bool changeItemData(std::string_view suitePath, std::string_view service, std::string_view data) {
    std::optional<KeychainItem> item;
    if (openUnlocked(suitePath)->findGenericPassword(service, std::nullopt, &item) !=
        KeychainStatus::Success) {
        return false;
    }
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    // The empty attribute list leaves label, account and marks as they are. The bytes go in
    // without encipherment, which lets a test plant data that the product code would not write.
    return item->modifyAttributesAndData({}, bytes) == KeychainStatus::Success;
}

std::string preconfigurationCipherText(std::string_view clear) {
    std::optional<std::string> cipher =
        encipherToHexText(clear, AesKeyMaterialKind::Preconfiguration);
    // A function that returns a value cannot use the fatal assertions, so a failure is recorded
    // here and the caller goes on with an empty string.
    EXPECT_TRUE(cipher);
    return cipher.value_or("");
}

std::optional<std::string> decryptedItemData(std::string_view data) {
    return KVQKeychainItem::decryptAES(data);
}

} // namespace tavrel::testing
