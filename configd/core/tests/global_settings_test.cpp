/*
 * Checks how settings are written, read, restored to defaults and protected from other users,
 * through a TestSettingsGroup on the domain com.tavrel.test. A test typically seeds the preference
 * file, acts on the group and compares what is on disk, what was announced and what was logged.
 * Announcements collect in the fixture across steps, so tests clear them before the step they
 * measure. Product and management files written by the tests select the behaviour that depends on
 * the installed product.
 */
#include "configd/core/global_settings.h"
#include "configd/core/tests/settings_test_fixture.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The file behind the domain com.tavrel.test: what is written here is read back with
// domainFile("com.tavrel.test"), so path and domain must stay in step.
constexpr std::string_view kTestPreferences = "/Library/Preferences/com.tavrel.test.plist";
constexpr std::string_view kGui = "com.tavrel.component.gui";

enum class Operation { SetObject, SetBool, Remove };

// One row of the write table: the state before, a single operation and the state after. In
// storedBefore and storedAfter, nullopt means that the key is absent from the file.
struct WriteCase {
    const char* name;
    std::optional<pl::Value> storedBefore;
    Operation operation;
    pl::Value value; // of SetObject; SetBool takes its boolean
    std::optional<std::string_view> sender;
    std::optional<pl::Value> storedAfter;
    bool announced;
};

class WritePathTest : public SettingsTest {};

TEST_F(WritePathTest, AnnouncesExactlyTheChangesMadeWithASender) {
    // An announcement needs both a real change and a sender; a change without a sender is stored
    // silently. Equality includes the type: the number 1 over true, and true over the number 1,
    // are changes that are stored and announced, although boolForKey reads both as true.
    const WriteCase cases[] = {
        {"equal value", pl::Value("V"), Operation::SetObject, pl::Value("V"), kGui, pl::Value("V"),
         false},
        {"changed value", pl::Value("V"), Operation::SetObject, pl::Value("C"), kGui,
         pl::Value("C"), true},
        {"new key", std::nullopt, Operation::SetObject, pl::Value(5), kGui, pl::Value(5), true},
        {"changed value without sender", pl::Value("V"), Operation::SetObject, pl::Value("C"),
         std::nullopt, pl::Value("C"), false},
        {"number over boolean", pl::Value(true), Operation::SetObject, pl::Value(1), kGui,
         pl::Value(1), true},
        {"removal of a present key", pl::Value("V"), Operation::Remove, pl::Value(), kGui,
         std::nullopt, true},
        {"removal of an absent key", std::nullopt, Operation::Remove, pl::Value(), kGui,
         std::nullopt, false},
        {"removal without sender", pl::Value("V"), Operation::Remove, pl::Value(), std::nullopt,
         std::nullopt, false},
        {"boolean over the number 1", pl::Value(1), Operation::SetBool, pl::Value(true), kGui,
         pl::Value(true), true},
        {"same boolean", pl::Value(true), Operation::SetBool, pl::Value(true), kGui,
         pl::Value(true), false},
        {"other boolean without sender", pl::Value(true), Operation::SetBool, pl::Value(false),
         std::nullopt, pl::Value(false), false},
    };
    for (const WriteCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Each row starts from its own file; otherwise "new key" would find the value left by the
        // row before it.
        std::filesystem::remove(resolved(kTestPreferences));
        if (test.storedBefore) {
            writeSuiteFile(kTestPreferences, {{"Key", *test.storedBefore}});
        }
        // Created after the file is in place and anew for each row, so no state held by a group
        // carries over.
        TestSettingsGroup group(environment(), {});
        clearPosted();
        switch (test.operation) {
        case Operation::SetObject:
            group.setObjectForKeySender(self_, test.value, "Key", test.sender);
            break;
        case Operation::SetBool:
            // The result of ifBool is dereferenced without a check, so a SetBool row must carry a
            // boolean value.
            group.setBoolForKeySender(self_, *test.value.ifBool(), "Key", test.sender);
            break;
        case Operation::Remove:
            group.removeObjectForKeySender(self_, "Key", test.sender);
            break;
        }
        const pl::Dictionary onDisk = domainFile("com.tavrel.test");
        const auto stored = onDisk.find("Key");
        // An absent key becomes nullopt, so that one comparison covers both a wrong value and a
        // wrong presence.
        EXPECT_EQ(stored == onDisk.end() ? std::nullopt : std::optional(stored->second),
                  test.storedAfter);
        // Stays empty for silent rows, so the comparison below also fails on an unexpected
        // announcement.
        std::vector<PostedNotification> expected;
        if (test.announced) {
            expected.push_back(changeOf("Key",
                                        test.operation == Operation::Remove
                                            ? KVQModificationType::Removed
                                            : KVQModificationType::Modified,
                                        test.sender));
        }
        EXPECT_EQ(posted(), expected);
    }
}

TEST_F(WritePathTest, ScalarSettersStoreNumbersOfTheirKind) {
    TestSettingsGroup group(environment(), {});
    group.setIntegerForKeySender(self_, -7, "Integer", kGui);
    group.setDoubleForKeySender(self_, 2.5, "Double", kGui);
    group.setFloatForKeySender(self_, 0.5f, "Float", kGui);
    // The float comes back as the double 0.5 without rounding, since 0.5 is exact in both types; a
    // value such as 0.1f would not equal 0.1.
    EXPECT_EQ(domainFile("com.tavrel.test"), (pl::Dictionary{{"Integer", pl::Value(-7)},
                                                             {"Double", pl::Value(2.5)},
                                                             {"Float", pl::Value(0.5)}}));
    clearPosted();
    // Writing -7 again must match the number read back from the file; if the two differed in kind,
    // this would count as a change and be announced.
    group.setIntegerForKeySender(self_, -7, "Integer", kGui);
    EXPECT_THAT(posted(), IsEmpty());
}

class ReadPathTest : public SettingsTest {};

// Typed reads convert between numbers but do not parse text: "12" read as an integer gives 0. On a
// mismatch the object reads give nullopt, the integer read 0 and the boolean read false, so the
// last two cannot tell a missing key from a stored zero or false.
TEST_F(ReadPathTest, TypedReadsAnswerOnlyTheirType) {
    writeSuiteFile(kTestPreferences, {{"Text", pl::Value("12")},
                                      {"One", pl::Value(1)},
                                      {"Real", pl::Value(2.9)},
                                      {"Flag", pl::Value(true)},
                                      {"List", pl::Value(pl::Array{pl::Value("a")})}});
    TestSettingsGroup group(environment(), {});
    EXPECT_EQ(group.stringForKey(self_, "Text"), "12");
    EXPECT_EQ(group.integerForKey(self_, "Text"), 0);
    EXPECT_EQ(group.stringForKey(self_, "One"), std::nullopt);
    EXPECT_EQ(group.integerForKey(self_, "One"), 1);
    // The fraction is cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(group.integerForKey(self_, "Real"), 2);
    EXPECT_DOUBLE_EQ(group.doubleForKey(self_, "One"), 1.0);
    // 2.9 has no exact binary form, so the comparison allows for float rounding.
    EXPECT_FLOAT_EQ(group.floatForKey(self_, "Real"), 2.9f);
    EXPECT_TRUE(group.boolForKey(self_, "One"));
    EXPECT_TRUE(group.boolForKey(self_, "Flag"));
    EXPECT_FALSE(group.boolForKey(self_, "Text"));
    EXPECT_FALSE(group.boolForKey(self_, "Missing"));
    // The conversion goes one way: the number 1 reads as true, but the boolean true reads as 0 and
    // not 1.
    EXPECT_EQ(group.integerForKey(self_, "Flag"), 0);
    EXPECT_EQ(group.arrayForKey(self_, "List"), pl::Array{pl::Value("a")});
    EXPECT_EQ(group.arrayForKey(self_, "Text"), std::nullopt);
    EXPECT_EQ(group.dictionaryForKey(self_, "List"), std::nullopt);
    EXPECT_EQ(group.dataForKey(self_, "Text"), std::nullopt);
    EXPECT_EQ(group.objectForKey("Flag"), pl::Value(true));
    EXPECT_THAT(posted(), IsEmpty());
}

TEST_F(ReadPathTest, OnlyTheUntypedReadFallsBackToTheDefaultAndNeverStoresIt) {
    TestSettingsGroup group(environment(), {{"Mode", pl::Value("N")}});
    EXPECT_EQ(group.stringForKey(self_, "Mode"), std::nullopt);

    EXPECT_EQ(group.objectForKey("Mode"), pl::Value("N"));
    EXPECT_EQ(domainFile("com.tavrel.test").count("Mode"), 0u);
    // Repeated after the untyped read on purpose: had the fallback been written to the file, this
    // would now give "N".
    EXPECT_EQ(group.stringForKey(self_, "Mode"), std::nullopt);
    EXPECT_EQ(group.objectForKey("NoDefault"), std::nullopt);
    EXPECT_THAT(posted(), IsEmpty());
}

TEST_F(WritePathTest, AChangeThatDoesNotReachTheDiskIsLoggedUndoneAndNotAnnounced) {
    TestSettingsGroup group(environment(), {});
    group.setObjectForKeySender(self_, pl::Value("V"), "Key", kGui);
    // The first write must succeed, or the silence checked later would prove nothing about the
    // failure.
    ASSERT_EQ(posted().size(), 1u);
    clearPosted();
    // The preferences folder turns into a file: no preference file can be written there.
    const std::string folder = resolved(paths::kPreferencesDir);
    // With a plain file where the folder was, creating anything below that path fails for root
    // too, whereas removing write permission would not stop root.
    std::filesystem::rename(folder, folder + ".aside");
    { std::ofstream blocker(folder); }

    log::ScopedLogCapture capture;
    group.setObjectForKeySender(self_, pl::Value("C"), "Key", kGui);
    group.setBoolForKeySender(self_, true, "Flag", kGui);
    EXPECT_THAT(posted(), IsEmpty());
    EXPECT_THAT(capture.messages(),
                Contains("The change of Key in com.tavrel.test was not stored and is not "
                         "announced"));
    // The failed value must not linger in memory either: the group answers as if the write had
    // never happened.
    EXPECT_EQ(group.objectForKey("Flag"), std::nullopt);

    // The blocking file has to go first, since a directory cannot be renamed onto an existing
    // plain file.
    std::filesystem::remove(folder);
    std::filesystem::rename(folder + ".aside", folder);
    // The same write that failed before. Had "C" been kept in memory after the failure, it would
    // now count as equal and be neither stored nor announced.
    group.setObjectForKeySender(self_, pl::Value("C"), "Key", kGui);
    EXPECT_EQ(posted().size(), 1u);
    EXPECT_EQ(domainFile("com.tavrel.test").at("Key"), pl::Value("C"));
}

TEST_F(ReadPathTest, RegisteringDefaultsReplacesThemWhole) {
    TestSettingsGroup group(environment(), {{"A", pl::Value(1)}, {"B", pl::Value(2)}});
    // The new set is not merged into the old one: A loses its default and B changes from 2 to 3.
    group.registerDefaults(self_, {{"B", pl::Value(3)}});
    EXPECT_EQ(group.registeredDefaults(), (pl::Dictionary{{"B", pl::Value(3)}}));
    EXPECT_EQ(group.objectForKey("A"), std::nullopt);
    EXPECT_EQ(group.objectForKey("B"), pl::Value(3));
    // Defaults live only in the group; registering them leaves the preference file empty.
    EXPECT_EQ(domainFile("com.tavrel.test"), pl::Dictionary{});
}

TEST_F(ReadPathTest, DictionaryRepresentationIsTheFileElseTheDefaults) {
    TestSettingsGroup group(environment(), {{"A", pl::Value(1)}});
    EXPECT_EQ(group.dictionaryRepresentation(self_), (pl::Dictionary{{"A", pl::Value(1)}}));
    // Written behind the group's back after its first answer; the next call must still see it. The
    // file then replaces the defaults as a whole, so A disappears instead of being merged with B.
    writeSuiteFile(kTestPreferences, {{"B", pl::Value(2)}});
    EXPECT_EQ(group.dictionaryRepresentation(self_), (pl::Dictionary{{"B", pl::Value(2)}}));
}

class RestoreTest : public SettingsTest {
  protected:
    const pl::Dictionary defaults_{
        {"WebProtectionApprovedSites", pl::Value(pl::Array{})},
        {"WebProtectionFilteringEnabled", pl::Value(true)},
        {"Other", pl::Value(5)},
    };
};

TEST_F(RestoreTest, WritesDefaultsOrCompanionValuesAsTheDefaultsComponent) {
    // Each key takes a different route. The approved sites have a companion value in the file,
    // which wins over the registered empty list; filtering has none and takes the registered true;
    // Other already equals its default of 5; Unknown has no default at all.
    writeSuiteFile(kTestPreferences,
                   {{"WebProtectionApprovedSites", pl::Value(pl::Array{pl::Value("a")})},
                    {"WebProtectionApprovedSitesDefault", pl::Value(pl::Array{pl::Value("b")})},
                    {"WebProtectionFilteringEnabled", pl::Value(false)},
                    {"Other", pl::Value(5)}});
    TestSettingsGroup group(environment(), defaults_);
    log::ScopedLogCapture capture;
    group.restoreDefaultsForKeysSender(
        self_, {"WebProtectionApprovedSites", "WebProtectionFilteringEnabled", "Other", "Unknown"},
        kGui);

    const pl::Dictionary onDisk = domainFile("com.tavrel.test");
    EXPECT_EQ(onDisk.at("WebProtectionApprovedSites"), pl::Value(pl::Array{pl::Value("b")}));
    EXPECT_EQ(onDisk.at("WebProtectionFilteringEnabled"), pl::Value(true));
    EXPECT_EQ(onDisk.at("Other"), pl::Value(5));
    EXPECT_EQ(onDisk.count("Unknown"), 0u);
    // The source is kSourceDefaults although the caller passed kGui. Other is missing because its
    // value did not change.
    EXPECT_THAT(posted(), ElementsAre(changeOf("WebProtectionApprovedSites",
                                               KVQModificationType::Modified, kSourceDefaults),
                                      changeOf("WebProtectionFilteringEnabled",
                                               KVQModificationType::Modified, kSourceDefaults)));
    EXPECT_THAT(capture.messages(), Contains("No default value for key:Unknown"));
}

TEST_F(RestoreTest, ManagedProductRestoresOnlyFromTheManagementFiles) {
    // This GUID in the product information is what makes the restore ignore the registered
    // defaults.
    writeSuiteFile(paths::kProductInfo, {{"Product", pl::Value(kManagedProductGuid)}});
    writeSuiteFile(paths::kManagedUpdatePreferences,
                   {{"Other", pl::Value(9)}, {"Shared", pl::Value("update")}});
    // Shared is in both management files with different values, which shows that the common file
    // wins over the update file.
    writeSuiteFile(paths::kManagedCommonPreferences, {{"Shared", pl::Value("common")}});
    writeSuiteFile(kTestPreferences,
                   {{"Other", pl::Value(1)},
                    {"WebProtectionFilteringEnabled", pl::Value(false)},
                    {"WebProtectionApprovedSitesDefault", pl::Value(pl::Array{pl::Value("b")})}});
    KVQSettingsEnvironment managed = environment();
    // Only this copy of the environment is altered; the callback supplies credentials in the same
    // encoded form that a client's write uses.
    managed.managedCredentials = [] {
        return pl::Dictionary{
            {"PrimaryServerCredentials",
             pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString("agent"))},
                                      {"CredentialsPassword", pl::Value(encryptString("pw"))}})}};
    };
    TestSettingsGroup group(managed, defaults_);
    log::ScopedLogCapture capture;
    group.restoreDefaultsForKeysSender(self_,
                                       {"Other", "Shared", "WebProtectionFilteringEnabled",
                                        "WebProtectionApprovedSites", "PrimaryServerCredentials"},
                                       std::nullopt);

    const pl::Dictionary onDisk = domainFile("com.tavrel.test");
    EXPECT_EQ(onDisk.at("Other"), pl::Value(9));
    EXPECT_EQ(onDisk.at("Shared"), pl::Value("common"));
    // The registered default is true, yet the value stays false: for a managed product a key
    // absent from the management files has no default, and this is logged.
    EXPECT_EQ(onDisk.at("WebProtectionFilteringEnabled"), pl::Value(false));
    // The companion value in the preference file still applies to a managed product.
    EXPECT_EQ(onDisk.at("WebProtectionApprovedSites"), pl::Value(pl::Array{pl::Value("b")}));
    EXPECT_EQ(onDisk.count("PrimaryServerCredentials"), 0u);
    // Restored credentials take the same route as written ones: plain text in the credential store
    // and nothing in the preference file.
    EXPECT_EQ(credentials_->find("Primary Server"), (StoredCredentials{"agent", "pw"}));
    EXPECT_THAT(capture.messages(),
                Contains("No default value for key:WebProtectionFilteringEnabled"));
}

class ProductFilesTest : public SettingsTest {};

TEST_F(ProductFilesTest, WarehouseTagFallsBackToRecommended) {
    struct Case {
        const char* name;
        std::optional<pl::Dictionary> description;
        std::string expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "RECOMMENDED"},
        {"no key", pl::Dictionary{{"GUIDs", pl::Value(pl::Array{})}}, "RECOMMENDED"},
        {"not a string", pl::Dictionary{{"WarehouseTag", pl::Value(3)}}, "RECOMMENDED"},
        {"tag", pl::Dictionary{{"WarehouseTag", pl::Value("BETA")}}, "BETA"},
    };
    // One group serves all rows, so the tag has to be read from the file at each call; a cached
    // answer would fail the last row.
    TestSettingsGroup group(environment(), {});
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the description of the previous row, as the first case needs the file to be
        // absent.
        std::filesystem::remove(resolved(paths::kProductDescription));
        if (test.description) {
            writeSuiteFile(paths::kProductDescription, *test.description);
        }
        EXPECT_EQ(group.warehouseTagString(), test.expected);
    }
}

TEST_F(ProductFilesTest, VersionDictionaryAddsTheStoredEngineVersion) {
    TestSettingsGroup group(environment(), {});
    // Without a product information file and a stored engine version the result is empty, not an
    // error.
    EXPECT_EQ(group.versionDictionary(), pl::Dictionary{});

    const pl::Dictionary engine{{"EngineVersion", pl::Value("1.2")}};
    writeSuiteFile(paths::kProductInfo,
                   {{"Product", pl::Value("P")}, {"ProductVersion", pl::Value("9.0.6")}});
    // The engine version goes through the ordinary setter into the group's own preference file,
    // whereas the other two entries come from the product information file.
    group.setObjectForKeySender(self_, pl::Value(engine), "OrvexVersion",
                                "com.tavrel.component.server");
    EXPECT_EQ(group.versionDictionary(), (pl::Dictionary{{"Product", pl::Value("P")},
                                                         {"ProductVersion", pl::Value("9.0.6")},
                                                         {"OrvexVersion", pl::Value(engine)}}));

    // The setter accepts any type, so the check is made on reading: a value that is not a
    // dictionary is left out of the result.
    group.setObjectForKeySender(self_, pl::Value("not a dictionary"), "OrvexVersion", kGui);
    EXPECT_EQ(group.versionDictionary().count("OrvexVersion"), 0u);
}

// The companion key is the key with "Default" appended, and only for keys on a fixed list;
// AutoLaunch shows that the suffix is not added to just any key.
TEST(CompanionKeyTest, OnlyTheWebProtectionKeysHaveOne) {
    EXPECT_EQ(KVQGlobalSettings::getDefaultKeyForKey("WebProtectionFilteringEnabled"),
              "WebProtectionFilteringEnabledDefault");
    EXPECT_EQ(KVQGlobalSettings::getDefaultKeyForKey("WebProtectionScanningEnabled"),
              "WebProtectionScanningEnabledDefault");
    EXPECT_EQ(KVQGlobalSettings::getDefaultKeyForKey("WebProtectionApprovedSites"),
              "WebProtectionApprovedSitesDefault");
    EXPECT_EQ(KVQGlobalSettings::getDefaultKeyForKey("AutoLaunch"), std::nullopt);
}

// Callers other than this process, identified as the kernel would report them.
class AuthorisationTest : public SettingsTest {
  protected:
    void SetUp() override {
        std::optional<CallerIdentity> administrator = administratorCaller();
        std::optional<CallerIdentity> user = ordinaryCaller();
        if (!administrator || !user) {
            // A skip in SetUp also keeps the test body from running, so no test uses the two
            // identities before they are assigned.
            GTEST_SKIP() << "needs the user nobody and an ordinary user other than this one";
        }
        administrator_ = *administrator;
        user_ = *user;
    }

    // Set when the fixture is constructed, thus before SetUp looks up the callers, and kept until
    // the fixture is destroyed.
    ScopedEnv adminGroup_{"TAVREL_ADMIN_GROUP", kTestAdminGroup};
    CallerIdentity administrator_;
    CallerIdentity user_;
    const CallerIdentity rootCaller_{0, 0, 1};
    const CallerIdentity unknown_{54321, 54321, 1};
};

TEST_F(AuthorisationTest, ChangesFromOtherUsersAreRefusedLoggedAndChangeNothing) {
    writeSuiteFile(kTestPreferences, {{"Key", pl::Value("V")}});
    TestSettingsGroup group(environment(), {{"Key", pl::Value("D")}});
    for (const CallerIdentity& refused : {user_, unknown_}) {
        // A new capture for each caller, so that the count of records starts again from zero.
        log::ScopedLogCapture capture;
        group.setObjectForKeySender(refused, pl::Value("X"), "Key", kGui);
        group.setBoolForKeySender(refused, true, "Key", kGui);
        group.setIntegerForKeySender(refused, 1, "Key", kGui);
        group.removeObjectForKeySender(refused, "Key", kGui);
        group.restoreDefaultsForKeysSender(refused, {"Key"}, kGui);
        // Credential keys are routed away from the preference file, so their refusal is checked
        // separately from that of an ordinary key.
        group.setObjectForKeySender(refused, pl::Value(pl::Dictionary{}),
                                    "PrimaryServerCredentials", kGui);
        group.registerDefaults(refused, {});
        // One record for each of the seven calls above: a refusal is logged exactly once, and
        // restoring defaults does not add a second warning for its key.
        EXPECT_EQ(capture.records().size(), 7u);
        for (const log::Entry& entry : capture.records()) {
            EXPECT_EQ(entry.level, log::Level::Warning) << entry.message;
        }
    }
    // Each refused call would have left a trace: the setters "X", true or 1, the removal no key,
    // and the restore the default "D".
    EXPECT_EQ(domainFile("com.tavrel.test"), (pl::Dictionary{{"Key", pl::Value("V")}}));
    EXPECT_EQ(group.registeredDefaults(), (pl::Dictionary{{"Key", pl::Value("D")}}));
    EXPECT_THAT(posted(), IsEmpty());
}

TEST_F(AuthorisationTest, RootAndAdministratorsMayChangeOnlyRootMayRegisterDefaults) {
    TestSettingsGroup group(environment(), {});
    group.setObjectForKeySender(administrator_, pl::Value("A"), "ByAdministrator", kGui);
    group.setBoolForKeySender(rootCaller_, true, "ByRoot", kGui);
    EXPECT_EQ(domainFile("com.tavrel.test"),
              (pl::Dictionary{{"ByAdministrator", pl::Value("A")}, {"ByRoot", pl::Value(true)}}));

    // An administrator may change values but not defaults. The same call from root succeeds just
    // below, so the refusal depends on the caller and not on the arguments.
    group.registerDefaults(administrator_, {{"Key", pl::Value(1)}});
    EXPECT_EQ(group.registeredDefaults(), pl::Dictionary{});
    group.registerDefaults(rootCaller_, {{"Key", pl::Value(1)}});
    EXPECT_EQ(group.registeredDefaults(), (pl::Dictionary{{"Key", pl::Value(1)}}));
}

} // namespace
} // namespace tavrel::testing
