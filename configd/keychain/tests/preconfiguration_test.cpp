/*
 * Checks how a pre-configuration file is applied to the update preferences and then removed. Plain
 * values go into the preference group and are announced; credentials go into the product keychain
 * without an announcement. SettingsTest supplies the environment and the record of posted changes,
 * and SetUp puts the keychain store into that environment so that stored() sees what the group
 * wrote. The last two tests cover refusals: a regular file with the wrong owner or mode is
 * deleted, while something that is not a regular file stays where it is.
 */
#include "configd/core/tests/settings_test_fixture.h"
#include "configd/core/update_preferences.h"
#include "configd/keychain/keychain_credential_store.h"
#include "configd/keychain/keychain_item.h"
#include "configd/keychain/preconfiguration.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

using ::testing::ElementsAre;

class PreconfigurationTest : public SettingsTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        ASSERT_TRUE(createKeychain());
        environment_ = environment();
        // The store has to be in the environment before the group is built from it in the next
        // step.
        environment_.credentials = std::make_shared<KVQKeychainCredentialStore>();
        group_ = std::make_unique<KVQUpdatePreferences>(environment_);
        // Standardizing comes before clearPosted, so whatever it announces is dropped and the
        // tests see only what preConfiguration posts.
        group_->standardizePreferenceFile();
        clearPosted();
    }

    static std::string file() { return paths::resolve(paths::kPreconfigurationFile); }

    static void writePreconfiguration(const pl::Dictionary& contents, uid_t owner, mode_t mode) {
        pl::EncodeResult encoded = pl::encode(pl::Value(contents), pl::Format::Xml);
        ASSERT_TRUE(encoded);
        // The view points into the encoded bytes, which live until the end of this function and so
        // outlast the call.
        writeFileWithOwner(file(),
                           std::string_view(reinterpret_cast<const char*>(encoded.bytes->data()),
                                            encoded.bytes->size()),
                           owner, mode);
    }

    static std::optional<StoredCredentials> stored(std::string_view serviceName) {
        return KVQKeychainCredentialStore().find(serviceName);
    }

    KVQSettingsEnvironment environment_;
    std::unique_ptr<KVQUpdatePreferences> group_;
};

TEST_F(PreconfigurationTest, NoFileIsNothingToDo) {
    // A missing file counts as success, in contrast to a refused one, which gives false.
    EXPECT_TRUE(preConfiguration(*group_));
    EXPECT_TRUE(posted().empty());
}

TEST_F(PreconfigurationTest, AppliesPlainValuesWithItsSourceAndCredentialsWithoutNotice) {
    // Four keys go in but only two changes may come out. ElementsAre checks number and order, so
    // an announcement for the user name or the password would fail the test.
    writePreconfiguration(
        {{"PrimaryServerType", pl::Value(1)},
         {"PrimaryServerURL", pl::Value("http://updates.example/tavrel")},
         {"PrimaryServerUserName", pl::Value(preconfigurationCipherText("installer"))},
         {"PrimaryServerPassword", pl::Value(preconfigurationCipherText("pässword"))}},
        ::geteuid(), 0644);
    EXPECT_TRUE(preConfiguration(*group_));
    EXPECT_THAT(posted(), ElementsAre(changeOf("PrimaryServerType", KVQModificationType::Modified,
                                               "com.tavrel.preconfig"),
                                      changeOf("PrimaryServerURL", KVQModificationType::Modified,
                                               "com.tavrel.preconfig")));
    EXPECT_EQ(domainFile("com.tavrel.dzr").at("PrimaryServerType"), pl::Value(1));
    EXPECT_EQ(stored("Primary Server"), (StoredCredentials{"installer", "pässword"}));
    // The file is gone once it has been applied, so a later run cannot apply it again.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PreconfigurationTest, OnlyTheLocationsTheFileNamesGetCredentials) {
    // Both locations start with credentials, so the test can tell an untouched item from one that
    // was overwritten.
    ASSERT_TRUE(KVQKeychainCredentialStore().add("Primary Server", {"kept", "kept"}, "d"));
    ASSERT_TRUE(KVQKeychainCredentialStore().add("Secondary Server", {"old", "old"}, "d"));
    writePreconfiguration(
        {{"SecondaryServerUserName", pl::Value(preconfigurationCipherText("new"))},
         // Not hexadecimal: that value is left empty.
         {"SecondaryServerPassword", pl::Value("not hex")},
         {"PrimaryServerURL", pl::Value("http://updates.example")}},
        ::geteuid(), 0600);
    EXPECT_TRUE(preConfiguration(*group_));
    // The file names the primary server's URL but none of its credential keys, so that item is
    // kept.
    EXPECT_EQ(stored("Primary Server"), (StoredCredentials{"kept", "kept"}));
    // The unreadable password becomes empty and replaces "old"; the former password is not carried
    // over to the new user name.
    EXPECT_EQ(stored("Secondary Server"), (StoredCredentials{"new", ""}));
}

TEST_F(PreconfigurationTest, AFileOthersCouldWriteIsDeletedUnread) {
    struct Case {
        const char* what;
        std::optional<uid_t> owner;
        mode_t mode;
    };
    // Each case breaks one condition only. The first keeps the acceptable mode 0644 and changes
    // the owner; the others keep the owner and add one write bit, 020 for the group in 0664 and
    // 002 for others in 0646.
    for (const Case& c : std::vector<Case>{{"another owner", otherUser(), 0644},
                                           {"writable by its group", ::geteuid(), 0664},
                                           {"writable by anybody", ::geteuid(), 0646}}) {
        SCOPED_TRACE(c.what);
        if (!c.owner) {
            continue; // giving a file away needs root
        }
        writePreconfiguration(
            {{"PrimaryServerURL", pl::Value("http://evil.example")},
             {"PrimaryServerUserName", pl::Value(preconfigurationCipherText("x"))}},
            *c.owner, c.mode);
        // The content itself would be acceptable, so the false result, the missing notices and the
        // empty keychain all come from the owner or the mode.
        EXPECT_FALSE(preConfiguration(*group_));
        EXPECT_FALSE(std::filesystem::exists(file()));
        EXPECT_TRUE(posted().empty());
        EXPECT_EQ(stored("Primary Server"), std::nullopt);
    }
}

TEST_F(PreconfigurationTest, AFifoLinkOrFolderInItsPlaceIsLeftAloneWithoutHanging) {
    std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
    writePreconfiguration({{"PrimaryServerURL", pl::Value("http://linked.example")}}, ::geteuid(),
                          0644);
    // A valid file with the right owner and mode is moved aside as the link's target. Followed,
    // the link would lead to something acceptable, so the refusal must come from the link itself.
    const std::string target = root_.path() + "/elsewhere.plist";
    std::filesystem::rename(file(), target);

    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a plain blocking open would leave the test hanging.
    for (const Case& c : std::vector<Case>{
             {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
             {"a link", [&] { std::filesystem::create_symlink(target, file()); }},
             {"a folder", [&] { std::filesystem::create_directory(file()); }},
         }) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_FALSE(preConfiguration(*group_));
        // symlink_status looks at the link itself and not at its target, so this shows that the
        // link was left in place.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file())));
        EXPECT_TRUE(posted().empty());
        // Frees the name for the next case. For the link this removes only the link and not its
        // target, and the folder can go because it is empty.
        std::filesystem::remove(file());
    }
}

} // namespace
} // namespace tavrel::testing
