/*
 * Follows credentials through KVQUpdatePreferences: a dictionary written under a location's write
 * key lands in the credential store, is announced, and comes back in encoded form under that
 * location's two read keys. The tests look at credentials_ for the stored item, at posted() for
 * the announcements and at the preference file for what must stay out of it. Where earlier steps
 * also announce, clearPosted() has to run before the step under test.
 */
#include "configd/core/tests/settings_test_fixture.h"
#include "configd/core/update_preferences.h"
#include "foundation/crypto/kbqcoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kGuiComponent = "com.tavrel.component.gui";

// Both fields are encoded here, while the store is later expected to hold plain text: decoding is
// part of the write path under test.
pl::Value credentialsDictionary(std::string_view userName, std::string_view password) {
    return pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString(userName))},
                                    {"CredentialsPassword", pl::Value(encryptString(password))}});
}

class CredentialRoutingTest : public SettingsTest {
  protected:
    // Built at the first call and then reused, so items a test adds to credentials_ beforehand
    // exist before the group does.
    KVQUpdatePreferences& group() {
        if (!group_) {
            group_ = std::make_unique<KVQUpdatePreferences>(environment());
        }
        return *group_;
    }

    std::unique_ptr<KVQUpdatePreferences> group_;
};

TEST_F(CredentialRoutingTest, EachWriteKeyReachesItsItemAndIsAnnouncedTwiceWithASender) {
    for (const CredentialLocation& location : kCredentialLocations) {
        SCOPED_TRACE(location.writeKey);
        // ElementsAre below accepts exactly two announcements; without this, the second location
        // would see four.
        clearPosted();
        // The user name contains the service name, so a write routed to the wrong item shows up as
        // a mismatch. The password's non-ASCII letter checks that encoding and decoding keep UTF-8
        // intact.
        const std::string user = "user of " + std::string(location.serviceName);
        group().setObjectForKeySender(self_, credentialsDictionary(user, "pässword"),
                                      location.writeKey, kGuiComponent);
        EXPECT_EQ(credentials_->find(location.serviceName), (StoredCredentials{user, "pässword"}));
        EXPECT_EQ(credentials_->description(location.serviceName), "Tavrel Configuration");
        // The order matters: the location's own key first, then kCredentialFollowUpKey, which is
        // PrimaryServerType even for the secondary server and the proxies.
        EXPECT_THAT(posted(), ElementsAre(changeOf(location.writeKey, KVQModificationType::Modified,
                                                   kGuiComponent),
                                          changeOf("PrimaryServerType",
                                                   KVQModificationType::Modified, kGuiComponent)));
        EXPECT_EQ(group().stringForKey(self_, location.userNameReadKey), encryptString(user));
        EXPECT_EQ(group().stringForKey(self_, location.passwordReadKey), encryptString("pässword"));
    }
    const pl::Dictionary onDisk = domainFile("com.tavrel.dzr");
    for (const CredentialLocation& location : kCredentialLocations) {
        EXPECT_EQ(onDisk.count(std::string(location.writeKey)), 0u);
        EXPECT_EQ(onDisk.count(std::string(location.passwordReadKey)), 0u);
    }
}

TEST_F(CredentialRoutingTest, WriteWithoutSenderIsAnnouncedOnceWithoutSource) {
    group().setObjectForKeySender(self_, credentialsDictionary("u", "p"),
                                  "PrimaryServerCredentials", std::nullopt);
    // Ordinary settings written without a sender are not announced at all; a credential write
    // still announces its own key and drops only the follow-up.
    EXPECT_THAT(posted(), ElementsAre(changeOf("PrimaryServerCredentials",
                                               KVQModificationType::Modified, std::nullopt)));
    EXPECT_EQ(credentials_->find("Primary Server"), (StoredCredentials{"u", "p"}));
}

TEST_F(CredentialRoutingTest, EqualCredentialsAreStillAnnounced) {
    group().setObjectForKeySender(self_, credentialsDictionary("u", "p"),
                                  "PrimaryServerCredentials", kGuiComponent);
    clearPosted();
    group().setObjectForKeySender(self_, credentialsDictionary("u", "p"),
                                  "PrimaryServerCredentials", kGuiComponent);
    // Equal ordinary values are silent, but credentials are not compared: the repeated write gives
    // its own key and the follow-up, hence 2.
    EXPECT_EQ(posted().size(), 2u);
}

TEST_F(CredentialRoutingTest, AWriteThatStoresNothingIsNotAnnounced) {
    // No item yet and no user name: no item can be made, so nothing changed.
    group().setObjectForKeySender(self_, credentialsDictionary("", "p"),
                                  "SecondaryServerCredentials", kGuiComponent);
    EXPECT_EQ(credentials_->find("Secondary Server"), std::nullopt);
    EXPECT_TRUE(posted().empty());
    // The password "p" was dropped together with the missing item, so the read gives the encoded
    // empty string.
    EXPECT_EQ(group().stringForKey(self_, "SecondaryServerPassword"), encryptString(""));
}

TEST_F(CredentialRoutingTest, AnExistingItemIsUpdatedEvenToEmpty) {
    // Added straight to the store, so the write meets an existing item; only then can an empty
    // field be stored.
    credentials_->add("Primary Proxy", {"old", "old"}, "Tavrel Configuration");
    group().setObjectForKeySender(self_, credentialsDictionary("new", ""),
                                  "PrimaryServerProxyCredentials", kGuiComponent);
    EXPECT_EQ(credentials_->find("Primary Proxy"), (StoredCredentials{"new", ""}));
    // No value at all (nil) empties both fields.
    group().setObjectForKeySender(self_, pl::Value(), "PrimaryServerProxyCredentials",
                                  kGuiComponent);
    EXPECT_EQ(credentials_->find("Primary Proxy"), (StoredCredentials{"", ""}));
}

TEST_F(CredentialRoutingTest, ReadKeysWithoutAnItemGiveTheObscuredEmptyString) {
    EXPECT_EQ(group().stringForKey(self_, "PrimaryServerPassword"), encryptString(""));
    // The untyped read takes no caller and does not give the encoded empty string that
    // stringForKey gives for the same key.
    EXPECT_EQ(group().objectForKey("PrimaryServerPassword"), std::nullopt);
}

TEST_F(CredentialRoutingTest, DictionaryRepresentationCarriesTheEightReadKeys) {
    credentials_->add("Secondary Proxy", {"proxyuser", "proxypass"}, "Tavrel Configuration");
    // No file yet: the registered defaults plus the read keys.
    pl::Dictionary representation = group().dictionaryRepresentation(self_);
    EXPECT_EQ(representation.at("UpdateInterval"), pl::Value(60));
    EXPECT_EQ(representation.at("SecondaryServerProxyUserName"), encryptString("proxyuser"));
    EXPECT_EQ(representation.at("SecondaryServerProxyPassword"), encryptString("proxypass"));
    EXPECT_EQ(representation.at("PrimaryServerUserName"), encryptString(""));
    std::size_t readKeys = 0;
    for (const CredentialLocation& location : kCredentialLocations) {
        // Each count is 0 or 1, so the sum reaches 8 only if both read keys of all four locations
        // are present.
        readKeys += representation.count(std::string(location.userNameReadKey)) +
                    representation.count(std::string(location.passwordReadKey));
    }
    EXPECT_EQ(readKeys, 8u);
}

TEST_F(CredentialRoutingTest, OtherUsersReadCredentialsAsEmpty) {
    // Set before the caller is looked up and kept for the whole test, so both steps see the same
    // administrator group.
    ScopedEnv adminGroup("TAVREL_ADMIN_GROUP", kTestAdminGroup);
    const std::optional<CallerIdentity> other = ordinaryCaller();
    if (!other) {
        GTEST_SKIP() << "needs an ordinary user other than this one";
    }
    credentials_->add("Primary Server", {"user", "secret"}, "Tavrel Configuration");

    EXPECT_EQ(group().stringForKey(*other, "PrimaryServerPassword"), encryptString(""));
    EXPECT_EQ(group().stringForKey(*other, "PrimaryServerUserName"), encryptString(""));
    const pl::Dictionary representation = group().dictionaryRepresentation(*other);
    EXPECT_EQ(representation.at("PrimaryServerPassword"), encryptString(""));
    // Only the credentials are blanked for this caller; ordinary settings stay readable.
    EXPECT_EQ(representation.at("UpdateInterval"), pl::Value(60));

    const CallerIdentity root{0, 0, 1};
    // Root gets the real password from the same group, which shows that the empty answers above
    // came from the caller's identity and not from a missing item.
    EXPECT_EQ(group().stringForKey(root, "PrimaryServerPassword"), encryptString("secret"));
}

} // namespace
} // namespace tavrel::testing
