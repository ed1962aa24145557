// TavrelConfigD with its product keychain: credentials written and read over the settings
// protocol, the keychain callback, the migrations and pre-configuration at start-up, and a
// managed product's restore from the remote-management files.
#include "configd/core/settings_keys.h"
#include "configd/keychain/keychain_item.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "configd/tests/daemon_fixture.h"
#include "foundation/crypto/kbqcoder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

// The sender these tests give with their writes; it comes back as the source in the change
// notification, which the tests compare.
constexpr std::string_view kKeychainGui = "com.tavrel.component.gui";

// Both fields travel enciphered, and the daemon's answers are compared with encryptString() of the
// same text. That works only while encryptString() gives the same output for the same input.
pl::Value credentials(std::string_view userName, std::string_view password) {
    return pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString(userName))},
                                    {"CredentialsPassword", pl::Value(encryptString(password))}});
}

// Adds a single cached settings client to the daemon fixture. Tests first write the keychain and
// preference files, then call startDaemon(), then use update(), because the daemon migrates and
// pre-configures only once, before it publishes its services.
class DaemonKeychainTest : public ConfigDaemonTest {
  protected:
    // One connection, so that each call is answered after the one-way calls made before it.
    std::shared_ptr<KVQGlobalSettingsClient> update() {
        if (!update_) {
            update_ = client(kKVQUpdatePreferencesServiceName);
        }
        return update_;
    }

    // Belongs to one run of the daemon: a test that starts another one resets it first, so that
    // the next update() makes a new client.
    std::shared_ptr<KVQGlobalSettingsClient> update_;
};

TEST_F(DaemonKeychainTest, CredentialsAreStoredEncipheredInAnInvisibleItemAndReadBack) {
    startDaemon();
    update()->setObjectForKeySender(credentials("usér", "pässwörd ✓"), "PrimaryServerCredentials",
                                    std::string(kKeychainGui));
    // A write of credentials is expected to bring two notices. The count is cumulative over the
    // test, so the three writes wait for 2, 4 and 6.
    ASSERT_TRUE(waitForChanges(2));
    std::optional<KeychainItemContents> first =
        readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label, "Primary Server");
    EXPECT_EQ(first->service, "Primary Server");
    EXPECT_EQ(first->account, "usér");
    EXPECT_EQ(first->description, "Tavrel Configuration");
    EXPECT_EQ(first->invisible, 1u);
    EXPECT_EQ(first->data.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 32 hexadecimal digits spell 16 bytes, one AES block, so the length must be a whole number of
    // blocks. The next check shows that the digits really hold the password.
    EXPECT_EQ(first->data.size() % 32, 0u);
    EXPECT_EQ(KVQKeychainItem::decryptAES(first->data), "pässwörd ✓");
    // The client never sees the stored cipher text: the daemon deciphers the item and answers in
    // the encryptString() form that the credentials were sent in.
    EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString("usér"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerPassword"), encryptString("pässwörd ✓"));

    // The same password again: the same cipher text.
    update()->setObjectForKeySender(credentials("usér", "pässwörd ✓"), "PrimaryServerCredentials",
                                    std::string(kKeychainGui));
    ASSERT_TRUE(waitForChanges(4));
    EXPECT_EQ(readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server")->data, first->data);

    // An empty password: empty data, still invisible.
    update()->setObjectForKeySender(credentials("proxy", ""), "SecondaryServerProxyCredentials",
                                    std::string(kKeychainGui));
    ASSERT_TRUE(waitForChanges(6));
    // Item names differ from settings keys: "SecondaryServerProxyCredentials" is kept under
    // "Secondary Proxy", as "PrimaryServerCredentials" is under "Primary Server".
    std::optional<KeychainItemContents> proxy =
        readKeychainItem(paths::kKVQTavrelKeychainPath, "Secondary Proxy");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->data, "");
    EXPECT_EQ(proxy->invisible, 1u);
    EXPECT_EQ(update()->stringForKey("SecondaryServerProxyPassword"), encryptString(""));
}

TEST_F(DaemonKeychainTest, AnEmptyUserNameWithoutAnItemCreatesAndAnnouncesNothing) {
    startDaemon();
    update()->setObjectForKeySender(credentials("", "secret"), "SecondaryServerCredentials",
                                    std::string(kKeychainGui));
    // A later write on the same connection marks where the first one's notices would be.
    update()->setIntegerForKeySender(15, "UpdateInterval", std::string(kKeychainGui));
    // An absence cannot be waited for, so the test waits for the marker instead. Both writes go
    // over one connection in order; had the first been announced, its notice would stand at
    // changes_[0] in place of the one for UpdateInterval.
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(changes_[0], change("UpdateInterval", kKeychainGui));
    EXPECT_FALSE(readKeychainItem(paths::kKVQTavrelKeychainPath, "Secondary Server"));
    EXPECT_EQ(update()->stringForKey("SecondaryServerPassword"), encryptString(""));
}

// Covers an item that the daemon did not write itself. Its password is taken as it stands, where
// deciphering it would give something else or fail.
TEST_F(DaemonKeychainTest, APlainItemIsReadAsHeldWithoutDeciphering) {
    makeKeychain(paths::kKVQTavrelKeychainPath);
    addPlainItem(paths::kKVQTavrelKeychainPath, "Primary Proxy", "legacy", "plain-pässword");
    startDaemon();
    // "Plain" concerns only how the item is held in the keychain; the answer to the client is
    // enciphered as usual.
    EXPECT_EQ(update()->stringForKey("PrimaryServerProxyUserName"), encryptString("legacy"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerProxyPassword"),
              encryptString("plain-pässword"));
}

TEST_F(DaemonKeychainTest, ChangesOfPreviousVersionItemsAreAnnouncedAndProductItemsAreNot) {
    makeKeychain(paths::kKVQTavrelKeychainPath);
    // The product keychain already has its own item for the secondary proxy, unlike in the test
    // that moves items at start-up. The previous version's item must still exist after the start,
    // or changing it below would fail.
    addPlainItem(paths::kKVQTavrelKeychainPath, "Secondary Proxy", "u", "p");
    makeKeychain(paths::kKVQKeychainPath, std::nullopt);
    addPlainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy", "u", "p");
    startDaemon();

    // The product's item is changed first, and the exact comparison below leaves no room for a
    // notice about it among those received.
    ASSERT_TRUE(changeItemData(paths::kKVQTavrelKeychainPath, "Secondary Proxy", "changed"));
    ASSERT_TRUE(changeItemData(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy", "changed"));
    ASSERT_TRUE(waitForChanges(2));
    // Only the item's data was changed, yet both settings drawn from the item are announced, user
    // name before password, with the keychain as source instead of a client's sender.
    EXPECT_EQ(changes_, (std::vector<pl::Dictionary>{
                            change("SecondaryServerProxyUserName", "com.tavrel.keychain"),
                            change("SecondaryServerProxyPassword", "com.tavrel.keychain")}));
}

// Gives each merge rule a key of its own. UpdateInterval is in both files, so the current 60 wins
// over the previous 30; UpdateUnits is only in the previous file, so its 2 is carried over;
// SecondaryServer is only in the current file and stays.
TEST_F(DaemonKeychainTest, StartUpMergesThePreviousPreferencesAndMovesTheirCredentials) {
    writeFile(paths::kPreviousUpdatePreferences,
              {{"UpdateInterval", pl::Value(30)}, {"UpdateUnits", pl::Value(2)}});
    writeFile(paths::kUpdatePreferences,
              {{"UpdateInterval", pl::Value(60)},
               {"SecondaryServer", pl::Value(true)},
               {"PrimaryServerUserName", pl::Value(encryptString("moved"))},
               {"PrimaryServerPassword", pl::Value(encryptString("secret"))},
               {"SecondaryServerUserName", pl::Value(encryptString("lone"))}});
    startDaemon();

    // Reads the file itself, to see what is left in it. The daemon runs its migrations before it
    // publishes the services, so their work is done once startDaemon() returns.
    const pl::Dictionary current = fileAt(paths::kUpdatePreferences);
    EXPECT_EQ(current.at("UpdateInterval"), pl::Value(60));
    EXPECT_EQ(current.at("SecondaryServer"), pl::Value(true));
    EXPECT_EQ(current.at("UpdateUnits"), pl::Value(2));
    EXPECT_FALSE(std::filesystem::exists(paths::resolve(paths::kPreviousUpdatePreferences)));
    // The primary server has both user name and password, so the pair leaves the file for the
    // keychain. The secondary server has a user name without a password, and that entry stays
    // where it was.
    EXPECT_EQ(current.count("PrimaryServerUserName"), 0u);
    EXPECT_EQ(current.count("PrimaryServerPassword"), 0u);
    EXPECT_EQ(current.at("SecondaryServerUserName"), pl::Value(encryptString("lone")));
    EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString("moved"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerPassword"), encryptString("secret"));
    // Migration is silent: a notice posted before the start-up announcements would have arrived by
    // now.
    EXPECT_TRUE(changes_.empty());
}

TEST_F(DaemonKeychainTest, StartUpMovesThePreviousVersionsItemsIntoTheProductKeychain) {
    makeKeychain(paths::kKVQKeychainPath, std::nullopt);
    addPlainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryServer", "old", "old-pässword");
    addPlainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy", "proxy", "proxy-secret");
    startDaemon();

    EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString("old"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerPassword"), encryptString("old-pässword"));
    EXPECT_EQ(update()->stringForKey("SecondaryServerProxyPassword"),
              encryptString("proxy-secret"));
    // The moved item takes on the product's form, invisible and under the name "Primary Server".
    // The next checks show that the items were moved and not copied.
    EXPECT_EQ(readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server")->invisible, 1u);
    EXPECT_FALSE(readKeychainItem(paths::kKVQKeychainPath, "TavrelAUPrimaryServer"));
    EXPECT_FALSE(readKeychainItem(paths::kKVQKeychainPath, "TavrelAUSecondaryProxy"));
    EXPECT_TRUE(changes_.empty());
}

// Runs the daemon as the product that takes a pre-configuration file: at start-up it compares the
// "Product" entry with kPreconfiguredProductGuid and skips the file for other products.
class DaemonPreconfigurationTest : public DaemonKeychainTest {
  protected:
    void SetUp() override {
        // The base comes first, as it makes the product directory and registers the observers that
        // must be listening before the daemon starts.
        DaemonKeychainTest::SetUp();
        writeFile(paths::kProductInfo, {{"Product", pl::Value(kPreconfiguredProductGuid)},
                                        {"ProductVersion", pl::Value("9.0.0")}});
    }
    static std::string file() { return paths::resolve(paths::kPreconfigurationFile); }
    // Server type and address are plain values, while user name and password use the
    // pre-configuration file's own cipher. The daemon has to convert them, since clients expect
    // the encryptString() form.
    static const pl::Dictionary& contents() {
        static const pl::Dictionary values{
            {"PrimaryServerType", pl::Value(1)},
            {"PrimaryServerURL", pl::Value("http://updates.example/tavrel")},
            {"PrimaryServerUserName", pl::Value(preconfigurationCipherText("installer"))},
            {"PrimaryServerPassword", pl::Value(preconfigurationCipherText("pässword"))}};
        return values;
    }
};

TEST_F(DaemonPreconfigurationTest, ThePreconfiguredProductAppliesTheFileOnceAndDeletesIt) {
    writeFile(paths::kPreconfigurationFile, contents());
    ::chmod(file().c_str(), 0644);
    startDaemon();
    // Exactly two notices, in this order: the credentials are applied as well, as the reads below
    // show, but without being announced. No wait is needed, because pre-configuration runs before
    // the services are published.
    EXPECT_EQ(changes_,
              (std::vector<pl::Dictionary>{change("PrimaryServerType", "com.tavrel.preconfig"),
                                           change("PrimaryServerURL", "com.tavrel.preconfig")}));
    EXPECT_EQ(fileAt(paths::kUpdatePreferences).at("PrimaryServerURL"),
              pl::Value("http://updates.example/tavrel"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString("installer"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerPassword"), encryptString("pässword"));
    // With the file gone, a later start finds nothing to apply again.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Runs the same checks over several unacceptable files, restarting the daemon for each one. A
// regular file with the wrong mode or owner is removed, whereas a FIFO is left in place.
TEST_F(DaemonPreconfigurationTest, AnUntrustedFileIsDeletedAndAFifoIsIgnoredWithoutHanging) {
    struct Case {
        const char* what;
        std::function<void()> make;
        bool remains;
    };
    std::vector<Case> cases = {
        {"a FIFO",
         [] {
             // mkfifo() does not create missing directories, which writeFile() does for the other
             // cases. Opening a FIFO for reading normally blocks until a writer appears, and none
             // does here, so a daemon that did so would never announce its services and
             // startDaemon() would run into kPatience.
             std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
             ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         },
         true},
        {"writable by others",
         [] {
             writeFile(paths::kPreconfigurationFile, contents());
             ::chmod(file().c_str(), 0666);
         },
         false},
    };
    // The case is added only where otherUser() finds an account to give the file to.
    if (std::optional<uid_t> other = otherUser()) {
        cases.push_back({"owned by another user",
                         [other] {
                             writeFile(paths::kPreconfigurationFile, contents());
                             // A group of -1 tells chown() to leave the group alone, so the owner
                             // is all that changes.
                             ASSERT_EQ(::chown(file().c_str(), *other, static_cast<gid_t>(-1)), 0);
                         },
                         false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        startDaemon();
        // startDaemon() does not clear changes_, so this also covers the earlier rounds.
        EXPECT_TRUE(changes_.empty());
        EXPECT_EQ(fileAt(paths::kUpdatePreferences).at("PrimaryServerURL"), pl::Value(""));
        EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString(""));
        // symlink_status() looks at the path itself, without following a link or opening the FIFO.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file())), c.remains);
        // Each round must leave nothing behind: the old daemon ends before the next one starts,
        // the client tied to it is dropped, and the FIFO makes way for a regular file. Removing a
        // file that is already gone is no error.
        daemon_->stop();
        update_.reset();
        std::filesystem::remove(file());
    }
}

TEST_F(DaemonKeychainTest, AManagedRestoreTakesTheRemoteManagementFiles) {
    writeFile(paths::kProductInfo, {{"Product", pl::Value(kManagedProductGuid)}});
    const std::string document =
        R"(<c><AUConfig platform="MacOSX"><primary_location><server UserName="managed")"
        R"( UserPassword="managed-secret"/></primary_location></AUConfig></c>)";
    // The document is stored enciphered, owned by the user the daemon runs as and writable by that
    // owner alone. The preferences beside it are an ordinary property list.
    writeFileWithOwner(paths::resolve(paths::kManagedUpdateConfigurationXml),
                       encryptString(document), ::geteuid(), 0644);
    writeFile(paths::kManagedUpdatePreferences, {{"UpdateInterval", pl::Value(15)}});
    startDaemon();

    update()->restoreDefaultsForKeysSender({"PrimaryServerCredentials", "UpdateInterval"},
                                           std::string(kKeychainGui));
    // One restore draws on two sources: the credentials come from the XML document and the
    // interval from the preferences file.
    EXPECT_EQ(update()->stringForKey("PrimaryServerUserName"), encryptString("managed"));
    EXPECT_EQ(update()->stringForKey("PrimaryServerPassword"), encryptString("managed-secret"));
    EXPECT_EQ(update()->integerForKeyIfAnswered("UpdateInterval"), 15);
    ASSERT_TRUE(waitForChanges(3));
    // The notice names the key as it was requested, "PrimaryServerCredentials", and gives the
    // defaults as its source, not the sender passed to the restore.
    EXPECT_EQ(changes_[0], change("PrimaryServerCredentials", "com.tavrel.component.defaults"));

    // A management file others may write is not taken.
    writeFile(paths::kManagedUpdatePreferences, {{"UpdateInterval", pl::Value(20)}});
    ::chmod(paths::resolve(paths::kManagedUpdatePreferences).c_str(), 0666);
    update()->restoreDefaultsForKeysSender({"UpdateInterval"}, std::string(kKeychainGui));
    // An answer of 20 would mean that the file had been read in spite of mode 0666, which lets
    // group and others write to it.
    EXPECT_EQ(update()->integerForKeyIfAnswered("UpdateInterval"), 15);
}

} // namespace
} // namespace tavrel::testing
