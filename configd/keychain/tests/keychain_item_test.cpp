/*
 * Checks the product's keychain items, the credential store on top of them and the table of
 * previous labels. Each KeychainItemTest starts with a newly made product keychain under its own
 * root; items are written through KVQKeychainItem and then read back either the same way or
 * through readKeychainItem, which opens the file separately and shows the raw attributes.
 * KVQKeychainItem's static calls share one open keychain, so SetUp must open it before an item is
 * touched and TearDown closes it again. The label table needs no keychain and is tested without
 * the fixture.
 */
#include "configd/keychain/keychain_callback.h"
#include "configd/keychain/keychain_credential_store.h"
#include "configd/keychain/keychain_item.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

using testing::KeychainItemContents;
using testing::readKeychainItem;

class KeychainItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder has to be there before createKeychain, which cannot make the keychain without
        // it.
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        ASSERT_TRUE(createKeychain());
        ASSERT_TRUE(KVQKeychainItem::openKeychain(paths::kKVQTavrelKeychainPath));
    }
    // The open keychain is static state that would otherwise outlast the test. It is closed here
    // while root_ still exists, because members are destroyed only after TearDown.
    void TearDown() override { KVQKeychainItem::closeKeychain(); }

    testing::ScopedRoot root_;
};

TEST_F(KeychainItemTest, AnAddedItemCarriesEveryAttributeAndAnEncipheredPassword) {
    // The values are checked twice, first through the returned item and then from the file, so an
    // item that merely remembers its arguments would not pass. The non-ASCII letter shows that the
    // password's bytes survive the round trip.
    std::optional<KVQKeychainItem> item =
        KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
            "Primary Server", "user", "pässword", "Tavrel Configuration");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->serviceName(), "Primary Server");
    EXPECT_EQ(item->username(), "user");
    EXPECT_TRUE(item->encrypted());
    EXPECT_EQ(item->password(), "pässword");

    std::optional<KeychainItemContents> stored =
        readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->label, "Primary Server");
    EXPECT_EQ(stored->service, "Primary Server");
    EXPECT_EQ(stored->account, "user");
    EXPECT_EQ(stored->description, "Tavrel Configuration");
    EXPECT_EQ(stored->invisible, 1u);
    // This comparison needs encryptAES to give the same text each time for the same input.
    EXPECT_EQ(stored->data, KVQKeychainItem::encryptAES("pässword"));
    ASSERT_TRUE(stored->access);
    EXPECT_EQ(stored->access->description, "Primary Server");
    EXPECT_TRUE(stored->access->decryptionRestricted);
    // The count is a fatal check because the next line indexes the second entry.
    ASSERT_EQ(stored->access->trustedApplications.size(), 2u);
    EXPECT_EQ(stored->access->trustedApplications[1],
              paths::resolve("/Library/Tavrel Anti-Virus/TavrelConfigD"));
}

TEST_F(KeychainItemTest, AdditionsNeedAServiceAndAUserName) {
    // An empty user name and an empty service are each refused on their own, with no item
    // returned.
    EXPECT_FALSE(KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        "Primary Server", "", "p", "d"));
    EXPECT_FALSE(KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        "", "u", "p", "d"));
    // No password: empty data, still invisible.
    ASSERT_TRUE(KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        "Primary Proxy", "u", std::nullopt, "d"));
    std::optional<KeychainItemContents> stored =
        readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Proxy");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, "");
    EXPECT_EQ(stored->invisible, 1u);
    // A password that was never given reads as an empty string, not as std::nullopt. The latter is
    // kept for data that cannot be deciphered, as a later test shows.
    EXPECT_EQ(KVQKeychainItem::genericKeychainItemForServiceWithUsername("Primary Proxy", "u")
                  ->password(),
              "");
}

TEST_F(KeychainItemTest, SettersWriteOnlyWhatChanged) {
    std::optional<KVQKeychainItem> item =
        KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
            "Secondary Server", "old", "old", "d");
    ASSERT_TRUE(item);
    // The setters return true only when something was written. The name "old" equals the stored
    // one and std::nullopt means no new value, so both calls give false.
    EXPECT_FALSE(item->setUsername("old"));
    EXPECT_FALSE(item->setUsername(std::nullopt));
    EXPECT_TRUE(item->setLabel("Relabelled"));
    EXPECT_TRUE(item->setUsernameAndPassword("new", "nëw"));
    // The name is already "new" and no password is given, so nothing is left to write.
    EXPECT_FALSE(item->setUsernameAndPassword("new", std::nullopt));

    // A second lookup shows that the new values reached the keychain and are not just held in the
    // first object.
    std::optional<KVQKeychainItem> again =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Secondary Server", "new");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->password(), "nëw");
    // The label changed but the service did not, so the item is still found under "Secondary
    // Server".
    EXPECT_EQ(readKeychainItem(paths::kKVQTavrelKeychainPath, "Secondary Server")->label,
              "Relabelled");
    // The rename altered the existing item; no second one is left under the former name.
    EXPECT_FALSE(
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Secondary Server", "old"));
}

TEST_F(KeychainItemTest, PlainItemsReadAsHeldAndUndecipherableOnesAsNoPassword) {
    // The item is added behind the product code's back, with its password in clear, as the state
    // before migration would have it.
    testing::addPlainItem(paths::kKVQTavrelKeychainPath, "Primary Server", "u", "plain-text");
    std::optional<KVQKeychainItem> plain =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Primary Server", std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted());
    EXPECT_EQ(plain->password(), "plain-text");

    // Marked enciphered, but its data is not cipher text of ours: no password, never a part.
    ASSERT_TRUE(plain->setPassword("x"));
    // setPassword has just turned the plain item into an enciphered one, and changeItemData
    // replaces only the data, so the mark stays. The new text is 32 hexadecimal digits, 16 bytes
    // or one whole AES block, so its length alone gives no reason to turn it down.
    ASSERT_TRUE(testing::changeItemData(paths::kKVQTavrelKeychainPath, "Primary Server",
                                        "00112233445566778899aabbccddeeff"));
    std::optional<KVQKeychainItem> broken =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Primary Server", std::nullopt);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->encrypted());
    EXPECT_EQ(broken->password(), std::nullopt);
    // The store turns the missing password into an empty one, so its caller still gets the user
    // name "u".
    EXPECT_EQ(KVQKeychainCredentialStore().find("Primary Server"), (StoredCredentials{"u", ""}));
}

TEST_F(KeychainItemTest, ALockedKeychainHidesItsItemsUntilUnlocked) {
    ASSERT_TRUE(KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        "Primary Server", "u", "p", "d"));
    KVQKeychainItem::lockKeychain();
    // While locked, the item looks the same to a caller as one that does not exist: the lookup
    // returns nothing. Unlocking brings it back without reopening the keychain.
    EXPECT_FALSE(
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Primary Server", std::nullopt));
    EXPECT_TRUE(KVQKeychainItem::unlockKeychain());
    EXPECT_TRUE(
        KVQKeychainItem::genericKeychainItemForServiceWithUsername("Primary Server", std::nullopt));
}

TEST_F(KeychainItemTest, TheInvisibleAttributeReadsAsANumberOfOneTwoOrFourBytes) {
    ASSERT_TRUE(KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
        "Primary Server", "u", "p", "d"));
    // The platform item underneath is used so that attribute bytes of odd lengths can be planted.
    std::optional<security::KeychainItem> core;
    ASSERT_EQ(
        KVQKeychainItem::keychain()->findGenericPassword("Primary Server", std::nullopt, &core),
        security::KeychainStatus::Success);
    struct Case {
        security::AttributeBytes bytes;
        std::uint32_t value;
    };
    // The length decides, not just the content: {1} reads as 1, while {1, 0, 0} also begins with 1
    // but reads as 0 because three bytes are not a supported length. Empty bytes read as 0 too and
    // still count as a value, since the result must be present in each case.
    for (const Case& c : std::vector<Case>{{{1}, 1},
                                           {security::integerAttribute(1), 1},
                                           {{1, 0, 0}, 0}, // logged, read as 0
                                           {{}, 0}}) {
        ASSERT_EQ(core->modifyAttributesAndData({{security::KeychainAttribute::Invisible, c.bytes}},
                                                std::nullopt),
                  security::KeychainStatus::Success);
        std::optional<KVQKeychainAttributeValue> value =
            KVQKeychainItem::getKeychainAttributeFromItem(security::KeychainAttribute::Invisible,
                                                          *core);
        ASSERT_TRUE(value);
        // std::get throws when the variant holds another type, so this also checks that Invisible
        // comes back as a number. The label below must come back as a string.
        EXPECT_EQ(std::get<std::uint32_t>(*value), c.value) << c.bytes.size() << " bytes";
    }
    EXPECT_EQ(std::get<std::string>(*KVQKeychainItem::getKeychainAttributeFromItem(
                  security::KeychainAttribute::Label, *core)),
              "Primary Server");
    // The handle outlives the removed item, and reading an attribute through it must then give
    // std::nullopt.
    ASSERT_EQ(core->remove(), security::KeychainStatus::Success);
    EXPECT_EQ(
        KVQKeychainItem::getKeychainAttributeFromItem(security::KeychainAttribute::Label, *core),
        std::nullopt);
}

TEST_F(KeychainItemTest, AddKeyChainItemRestoresObscuredValuesAndUpdatesAnExistingItem) {
    // Without a user name nothing is added, even though a password is given.
    EXPECT_FALSE(addKeyChainItem("Primary Server", std::nullopt, encryptString("p")));
    ASSERT_TRUE(addKeyChainItem("Primary Server", encryptString("u"), encryptString("p")));
    // The second call has a different user name, yet it must replace the first item's values: the
    // store then finds "v" and "q" in clear. The arguments are obscured with encryptString, so
    // they are restored on the way in.
    ASSERT_TRUE(addKeyChainItem("Primary Server", encryptString("v"), encryptString("q")));
    EXPECT_EQ(KVQKeychainCredentialStore().find("Primary Server"), (StoredCredentials{"v", "q"}));
}

TEST(KeychainCallbackTest, OnlyThePreviousVersionsLabelsStandForSettingsKeys) {
    struct Case {
        std::string_view label;
        std::optional<std::pair<std::string_view, std::string_view>> keys;
    };
    // The match is exact and case-sensitive: a current service name and a label in lower case both
    // give nothing. The proxy labels map to keys with "ServerProxy" in them, so
    // "TavrelAUPrimaryProxy" gives "PrimaryServerProxyUserName".
    for (const Case& c : std::vector<Case>{
             {"TavrelAUPrimaryServer", {{"PrimaryServerUserName", "PrimaryServerPassword"}}},
             {"TavrelAUPrimaryProxy",
              {{"PrimaryServerProxyUserName", "PrimaryServerProxyPassword"}}},
             {"TavrelAUSecondaryServer", {{"SecondaryServerUserName", "SecondaryServerPassword"}}},
             {"TavrelAUSecondaryProxy",
              {{"SecondaryServerProxyUserName", "SecondaryServerProxyPassword"}}},
             {"Secondary Proxy", std::nullopt},
             {"tavrelauprimaryserver", std::nullopt},
         }) {
        std::optional<LegacyCredentialKeys> keys = legacyCredentialKeysForLabel(c.label);
        // This must hold before the keys are compared: it guarantees that c.keys has a value
        // whenever keys does.
        ASSERT_EQ(keys.has_value(), c.keys.has_value()) << c.label;
        if (keys) {
            EXPECT_EQ(keys->userNameKey, c.keys->first);
            EXPECT_EQ(keys->passwordKey, c.keys->second);
        }
    }
}

} // namespace
} // namespace tavrel
