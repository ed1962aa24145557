/*
 * Checks the three steps that carry settings and credentials over from the previous version:
 * merging the old preferences file, moving credential pairs from the preferences into the product
 * keychain, and moving labelled items from the system keychain. Each test lays out the old state
 * under its own root, runs one step and looks at both ends, what arrived and what is left at the
 * source. Credentials that could not be stored must still be at the source afterwards.
 */
#include "configd/keychain/keychain_credential_store.h"
#include "configd/keychain/keychain_item.h"
#include "configd/keychain/migration.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace KVQUpdatePreferencesMigration;

class MigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the folders are made here, not the product keychain, because migrateCredentials
        // moves nothing once that file exists.
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        std::filesystem::create_directories(paths::resolve(paths::kPreferencesDir));
    }

    static void write(std::string_view suitePath, const pl::Dictionary& contents) {
        std::filesystem::create_directories(
            std::filesystem::path(paths::resolve(suitePath)).parent_path());
        ASSERT_TRUE(pl::writeFile(paths::resolve(suitePath), pl::Value(contents), pl::Format::Xml));
    }
    // A missing file, one that does not decode and one whose top level is not a dictionary all
    // give std::nullopt.
    static std::optional<pl::Dictionary> read(std::string_view suitePath) {
        pl::DecodeResult decoded = pl::readFile(paths::resolve(suitePath));
        if (!decoded || !decoded.value->isDictionary()) {
            return std::nullopt;
        }
        return *decoded.value->ifDictionary();
    }
    static bool exists(std::string_view suitePath) {
        return std::filesystem::exists(paths::resolve(suitePath));
    }
    // Looks through the credential store, so the tests compare user name and password in clear
    // although the keychain holds the password enciphered.
    static std::optional<StoredCredentials> stored(std::string_view serviceName) {
        return KVQKeychainCredentialStore().find(serviceName);
    }

    testing::ScopedRoot root_;
};

TEST_F(MigrationTest, ThePreviousUpdatePreferencesMergeUnderTheCurrentOnes) {
    write(paths::kPreviousUpdatePreferences,
          {{"UpdateInterval", pl::Value(30)}, {"OnlyOld", pl::Value("kept")}});
    write(paths::kUpdatePreferences,
          {{"UpdateInterval", pl::Value(60)}, {"SecondaryServer", pl::Value(true)}});
    // UpdateInterval is in both files, 30 in the old and 60 in the current one, and the current
    // value wins. OnlyOld has no counterpart and is added, so the merged file has three keys.
    migrateV8toV9();
    EXPECT_EQ(read(paths::kUpdatePreferences), (pl::Dictionary{{"UpdateInterval", pl::Value(60)},
                                                               {"SecondaryServer", pl::Value(true)},
                                                               {"OnlyOld", pl::Value("kept")}}));
    EXPECT_FALSE(exists(paths::kPreviousUpdatePreferences));
}

TEST_F(MigrationTest, UnreadablePreferencesAreHandledWithoutLoss) {
    // An unreadable old file gives way to the current one and is removed.
    write(paths::kUpdatePreferences, {{"UpdateInterval", pl::Value(60)}});
    {
        // Written with plain file calls because write() can produce only a valid property list.
        std::FILE* file =
            std::fopen(paths::resolve(paths::kPreviousUpdatePreferences).c_str(), "w");
        std::fputs("not a property list", file);
        // Closing flushes the buffer, so the text is on disk before the migration reads it.
        ASSERT_EQ(std::fclose(file), 0);
    }
    migrateV8toV9();
    EXPECT_EQ(read(paths::kUpdatePreferences), (pl::Dictionary{{"UpdateInterval", pl::Value(60)}}));
    EXPECT_FALSE(exists(paths::kPreviousUpdatePreferences));

    // Neither readable: nothing is touched.
    std::filesystem::remove(paths::resolve(paths::kUpdatePreferences));
    {
        std::FILE* file =
            std::fopen(paths::resolve(paths::kPreviousUpdatePreferences).c_str(), "w");
        std::fputs("still not", file);
        ASSERT_EQ(std::fclose(file), 0);
    }
    migrateV8toV9();
    // With no current file to fall back on, the old one stays in place although it cannot be read,
    // and no new preferences file is made from nothing.
    EXPECT_TRUE(exists(paths::kPreviousUpdatePreferences));
    EXPECT_FALSE(exists(paths::kUpdatePreferences));
}

TEST_F(MigrationTest, CredentialPairsMoveToTheKeychainAndOnlyTheirKeysLeaveTheFile) {
    // Two of the four locations have a complete pair. An empty password still counts as one, so
    // the proxy pair moves; the lone user name of the secondary server does not.
    write(paths::kUpdatePreferences,
          {{"UpdateInterval", pl::Value(60)},
           {"PrimaryServerUserName", pl::Value(encryptString("primary"))},
           {"PrimaryServerPassword", pl::Value(encryptString("pässword"))},
           {"SecondaryServerProxyUserName", pl::Value(encryptString("proxy"))},
           {"SecondaryServerProxyPassword", pl::Value(encryptString(""))},
           // A lone user name cannot be moved: it stays where it is.
           {"SecondaryServerUserName", pl::Value(encryptString("lone"))}});
    migrateCredentials();
    EXPECT_TRUE(exists(paths::kKVQTavrelKeychainPath));
    EXPECT_EQ(stored("Primary Server"), (StoredCredentials{"primary", "pässword"}));
    EXPECT_EQ(stored("Secondary Proxy"), (StoredCredentials{"proxy", ""}));
    EXPECT_EQ(stored("Secondary Server"), std::nullopt);
    // The four keys of the two moved pairs are gone, while the interval and the lone user name
    // remain with their values unchanged.
    EXPECT_EQ(read(paths::kUpdatePreferences),
              (pl::Dictionary{{"UpdateInterval", pl::Value(60)},
                              {"SecondaryServerUserName", pl::Value(encryptString("lone"))}}));

    // Once the keychain exists, nothing more is moved.
    write(paths::kUpdatePreferences,
          {{"PrimaryServerProxyUserName", pl::Value(encryptString("late"))},
           {"PrimaryServerProxyPassword", pl::Value(encryptString("late"))}});
    // This pair is complete and would have moved in the first run. The keychain made by that run
    // is what stops it, so both keys stay in the file.
    migrateCredentials();
    EXPECT_EQ(stored("Primary Proxy"), std::nullopt);
    EXPECT_EQ(read(paths::kUpdatePreferences)->size(), 2u);
}

TEST_F(MigrationTest, APairWithAnEmptyUserNameStaysInTheFile) {
    // Both keys are present, so the pair looks complete until the user name is restored and turns
    // out empty. The product keychain takes no item without a user name, so nothing may be deleted
    // from the file.
    write(paths::kUpdatePreferences, {{"PrimaryServerUserName", pl::Value(encryptString(""))},
                                      {"PrimaryServerPassword", pl::Value(encryptString("p"))}});
    migrateCredentials();
    EXPECT_EQ(stored("Primary Server"), std::nullopt);
    EXPECT_EQ(read(paths::kUpdatePreferences)->size(), 2u);
}

TEST_F(MigrationTest, PreviousVersionItemsMoveFromTheSystemKeychain) {
    // Made without a password of its own, unlike the product keychain.
    testing::makeKeychain(paths::kKVQKeychainPath, std::nullopt);
    testing::addPlainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryServer", "old-user",
                          "old-pässword");
    testing::addPlainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy", "proxy", "");
    // Its label is not one of the previous version's, so the migration has to pass over it.
    testing::addPlainItem(paths::kKVQKeychainPath, "Unrelated", "someone", "theirs");

    EXPECT_TRUE(migrateKeyChainItems());
    EXPECT_EQ(stored("Primary Server"), (StoredCredentials{"old-user", "old-pässword"}));
    EXPECT_EQ(stored("Secondary Proxy"), (StoredCredentials{"proxy", ""}));
    // The plain item was added without this attribute, so its presence shows that the item was
    // stored the way the product stores its own and not copied as it was.
    EXPECT_EQ(testing::readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server")->invisible,
              1u);
    EXPECT_FALSE(testing::readKeychainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryServer"));
    EXPECT_FALSE(testing::readKeychainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy"));
    EXPECT_TRUE(testing::readKeychainItem(paths::kKVQKeychainPath, "Unrelated"));

    // The first run left no item with a previous label, so there is nothing to do and the result
    // is false.
    EXPECT_FALSE(migrateKeyChainItems());
}

TEST_F(MigrationTest, AnItemThatCannotBeMovedStaysInTheSystemKeychain) {
    testing::makeKeychain(paths::kKVQKeychainPath, std::nullopt);
    // No user name: the product keychain cannot take it.
    testing::addPlainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryProxy", "", "secret");
    // The result is true although the item did not move: it says that there were previous items to
    // deal with, not that all of them arrived.
    EXPECT_TRUE(migrateKeyChainItems());
    EXPECT_TRUE(testing::readKeychainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryProxy"));
    EXPECT_EQ(stored("Primary Proxy"), std::nullopt);

    // Without the product folder the product keychain cannot even be made.
    std::filesystem::remove_all(paths::resolve(paths::kProductDir));
    // Removing the product folder does not touch the system keychain, so a second item can still
    // be added there. Its user name and password are fine; only the destination is missing.
    testing::addPlainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryServer", "u", "p");
    EXPECT_TRUE(migrateKeyChainItems());
    EXPECT_TRUE(testing::readKeychainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryServer"));
}

} // namespace
} // namespace tavrel
