/*
 * Pins the dot-separated report name that carries a machine's settings. The fixture supplies four
 * settings groups as a fresh machine has them; a test changes some, builds the name through
 * reportName(), and compares either the whole text or one label of it. The tests that do without
 * the fixture pass null groups or call static functions, which is enough for the system digits,
 * the server-location code and the decoders. The table of settings cases shares one fixture
 * object, so its loop rebuilds the groups and files between cases.
 */
#include "configd/feedback/feedback_report_name.h"
#include "configd/feedback/tests/feedback_test_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

// Holds one dot, so it adds two labels of its own after the seven that the Label enum names.
constexpr std::string_view kDomain = "feedback.example";
constexpr std::string_view kBusinessCustomerId = "c4d2a7e19b3f4c088e5a1f6b2d907e34";
// Expected where an ID is missing, empty or not 32 characters long. It is built at start-up and
// copied into kSettingsCases, so it has to stay defined above that table.
const std::string kZeroId(32, '0');

// Label positions in the report name.
enum Label { Versions, OnAccess, DeviceControl, ScansUpdates, CustomerId, MachineId, Web };

class FeedbackReportNameTest : public FeedbackGroupsTest {
  protected:
    // Reads the group pointers at the time of the call, so a name made before SetUp runs again
    // would not follow the new groups.
    KVQFeedbackReportName reportName(KVQFeedbackSystemQueries system = snowLeopard64()) {
        return KVQFeedbackReportName(common_, deviceControl_, appControl_, update_, system);
    }
    std::vector<std::string> labels() { return labelsOf(reportName().featureFeedback(kDomain)); }
};

TEST_F(FeedbackReportNameTest, AFreshMachineReportsTheDefaults) {
    const std::string name = reportName().featureFeedback(kDomain);
    // The first label joins the system digits 1006084 (10, 06, 08, then 4 for a 64-bit kernel) and
    // the product digits 090006 (9.0.6). The customer ID is the business one here because nothing
    // has replaced it.
    EXPECT_EQ(name, "1006084090006.100001000." + std::string(18, '0') + ".110100123." +
                        std::string(kBusinessCustomerId) + "." + machineId() +
                        ".1100.feedback.example");
}

// With no groups the version label is unchanged, as it depends on none of them. The fourth label
// still keeps its other digits and loses only the primary location: 110100123 becomes 110000123.
TEST_F(FeedbackReportNameTest, MissingGroupsGiveZeros) {
    KVQFeedbackReportName name(nullptr, nullptr, nullptr, nullptr, snowLeopard64());
    EXPECT_EQ(name.featureFeedback(kDomain), "1006084090006.000000000." + std::string(18, '0') +
                                                 ".110000123." + kZeroId + "." + kZeroId +
                                                 ".0000.feedback.example");
}

// Lets the table's lambdas, which stand outside the fixture, reach its protected groups. The
// references hold only until SetUp replaces the groups, so the loop builds a new Groups for each
// case.
struct Groups {
    KVQCommonPreferences& common;
    KVQDeviceControlPreferences& deviceControl;
    KVQAppControlPreferences& appControl;
    KVQUpdatePreferences& update;
};

// One change to a fresh machine and the single label it is compared in; effects on other labels go
// unchecked.
struct SettingsCase {
    const char* what;
    std::function<void(const Groups&)> change;
    Label label;
    std::string expected;
};

// Makes the same write as the fixture's store(), which is protected and so out of reach for the
// lambdas below.
void setGroup(KVQGlobalSettings& group, std::string_view key, pl::Value value) {
    group.setObjectForKeyChangeTypeSender(value, key, KVQModificationType::Modified, std::nullopt);
}
// Writes type and URL together because type 2 is judged by its URL, while types 0 and 1 have a
// fixed code.
void setPrimary(KVQGlobalSettings& update, int type, std::string_view url) {
    setGroup(update, "PrimaryServerType", pl::Value(type));
    setGroup(update, "PrimaryServerURL", pl::Value(url));
}

// Entries are distinct (site0.example, site1.example and so on), so the count holds even if
// duplicates were dropped.
pl::Array approvedSites(int count) {
    pl::Array sites;
    for (int index = 0; index < count; ++index) {
        sites.emplace_back("site" + std::to_string(index) + ".example");
    }
    return sites;
}

// Expected values are best read against the fresh labels: 100001000 for on-access, eighteen zeros
// for devices, 110100123 for scans and updates, 1100 for web. In the on-access label the fourth
// digit is the action when disinfection is off (copy 1, move 2, unknown 0). With disinfection on,
// the fourth digit is 1 and the action moves to the fifth (move 2, delete 3).
const SettingsCase kSettingsCases[] = {
    {"no disinfection, move",
     [](const Groups& g) { setGroup(g.common, "NonDisinfectAction", pl::Value("M")); }, OnAccess,
     "100201000"},
    {"disinfection, then move",
     [](const Groups& g) {
         setGroup(g.common, "EnableDisinfect", pl::Value(true));
         setGroup(g.common, "NonDisinfectAction", pl::Value("M"));
     },
     OnAccess, "100121000"},
    {"disinfection, then delete",
     [](const Groups& g) {
         setGroup(g.common, "EnableDisinfect", pl::Value(true));
         setGroup(g.common, "NonDisinfectAction", pl::Value("D"));
     },
     OnAccess, "100131000"},
    {"no disinfection, copy",
     [](const Groups& g) { setGroup(g.common, "NonDisinfectAction", pl::Value("C")); }, OnAccess,
     "100101000"},
    {"unknown action",
     [](const Groups& g) { setGroup(g.common, "NonDisinfectAction", pl::Value("X")); }, OnAccess,
     "100001000"},
    {"switches off and on",
     [](const Groups& g) {
         // The two switches turned off clear digits one and six, which are 1 on a fresh machine;
         // the four turned on set digits two, three, seven and nine.
         setGroup(g.common, "AutoLaunch", pl::Value(false));
         setGroup(g.common, "InArchives", pl::Value(true));
         setGroup(g.common, "NetworkVolumes", pl::Value(true));
         setGroup(g.common, "NimbrelEnabled", pl::Value(false));
         setGroup(g.appControl, "ac:onAccess", pl::Value(true));
         setGroup(g.appControl, "OnDemandAndScheduledScanning", pl::Value(true));
     },
     OnAccess, "011000101"},
    {"device policies",
     [](const Groups& g) {
         // Scanning sets the first digit. From the third digit on, a device has a pair: its access
         // type, then 1 if it has exemptions. The floppy drive gives 21 at digits three and four.
         setGroup(g.deviceControl, "ScanningEnabled", pl::Value(true));
         setGroup(g.deviceControl, "DevicesFloppyDrive",
                  pl::Value(pl::Dictionary{{"accessType", pl::Value(2)},
                                           {"DeviceExemptions", pl::Value(pl::Array{"x"})}}));
         // An access type stored as text counts like a number, and an empty exemption list counts
         // as none, so the modem gives 30 at digits eleven and twelve.
         setGroup(g.deviceControl, "DevicesModem",
                  pl::Value(pl::Dictionary{{"accessType", pl::Value("3")},
                                           {"DeviceExemptions", pl::Value(pl::Array{})}}));
         // With no exemption list at all the second digit of the pair is 0 as well: 10 in the last
         // two places.
         setGroup(g.deviceControl, "DevicesInfrared",
                  pl::Value(pl::Dictionary{{"accessType", pl::Value(1)}}));
     },
     DeviceControl, "102100000030000010"},
    {"HTTP server", [](const Groups& g) { setPrimary(g.update, 1, "http://updates.example"); },
     ScansUpdates, "110400123"},
    {"share in capitals", [](const Groups& g) { setPrimary(g.update, 2, "SMB://server/share"); },
     ScansUpdates, "110300123"},
    {"afp share", [](const Groups& g) { setPrimary(g.update, 2, "afp://server/share"); },
     ScansUpdates, "110200123"},
    {"share URL of six characters", [](const Groups& g) { setPrimary(g.update, 2, "afp://"); },
     ScansUpdates, "110000123"},
    {"shortest share URL", [](const Groups& g) { setPrimary(g.update, 2, "smb://a"); },
     ScansUpdates, "110300123"},
    {"other share", [](const Groups& g) { setPrimary(g.update, 2, "nfs://server/share"); },
     ScansUpdates, "110000123"},
    {"unknown server type", [](const Groups& g) { setPrimary(g.update, 7, "smb://server"); },
     ScansUpdates, "110000123"},
    {"secondary server on",
     [](const Groups& g) {
         // The secondary location is the fifth digit and uses the same codes as the primary, so
         // type 1 gives 4. The next case leaves the switch off, and the stored type then has no
         // effect.
         setGroup(g.update, "SecondaryServer", pl::Value(true));
         setGroup(g.update, "SecondaryServerType", pl::Value(1));
     },
     ScansUpdates, "110140123"},
    {"secondary server off",
     [](const Groups& g) { setGroup(g.update, "SecondaryServerType", pl::Value(1)); }, ScansUpdates,
     "110100123"},
    {"empty customer ID",
     [](const Groups&) {
         // A customer file that holds no valid ID makes the customer ID "".
         const std::string path = paths::resolve(paths::kCustomerIdFile);
         // Opening an ofstream does not make missing folders, so they have to exist first.
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // the report name is built.
         std::ofstream(path) << "not an id";
     },
     CustomerId, kZeroId},
    {"short machine ID",
     [](const Groups& g) {
         // This ID has 31 characters; one of the wrong length is replaced by zeros as a whole, not
         // padded.
         setGroup(g.common, "NimbrelMachineID", pl::Value("0123456789abcdef0123456789abcde"));
     },
     MachineId, kZeroId},
    {"machine ID with white space",
     [](const Groups& g) {
         // The space and the line feed make 34 characters. The ID is accepted, so trimming comes
         // before the length check.
         setGroup(g.common, "NimbrelMachineID", pl::Value(" 0123456789abcdef0123456789abcdef\n"));
     },
     MachineId, "0123456789abcdef0123456789abcdef"},
    {"300 approved sites",
     [](const Groups& g) {
         // The last two digits are the site count in hexadecimal, held at 255: 300 sites give ff.
         setGroup(g.common, "WebProtectionApprovedSites", pl::Value(approvedSites(300)));
     },
     Web, "11ff"},
    {"17 approved sites, scanning off",
     [](const Groups& g) {
         // Seventeen is 11 in hexadecimal, and the second digit falls to 0 with scanning off,
         // hence 1011.
         setGroup(g.common, "WebProtectionApprovedSites", pl::Value(approvedSites(17)));
         setGroup(g.common, "WebProtectionScanningEnabled", pl::Value(false));
     },
     Web, "1011"},
};

TEST_F(FeedbackReportNameTest, EachSettingLandsInItsLabel) {
    for (const SettingsCase& settingsCase : kSettingsCases) {
        SCOPED_TRACE(settingsCase.what);
        // The framework calls SetUp once per test, not once per case, so the loop calls it again
        // to get fresh groups.
        FeedbackGroupsTest::SetUp();
        settingsCase.change(Groups{*common_, *deviceControl_, *appControl_, *update_});
        const std::vector<std::string> all = labels();
        // Seven report labels and two from the domain. Being an assertion, it leaves the test
        // before the indexing below could run past the end.
        ASSERT_EQ(all.size(), 9u);
        EXPECT_EQ(all[settingsCase.label], settingsCase.expected);
        // Drops what this case left behind, such as the customer file, before the next SetUp. The
        // path must go through resolve, since a plain "/Library" would name the machine's own
        // folder.
        std::filesystem::remove_all(paths::resolve("/Library"));
    }
}

// Scripted answers to the three system queries; nullopt stands for a query that gives no answer.
struct SystemCase {
    const char* what;
    GQJSystemInfo::GestaltQuery gestalt;
    std::optional<long> byteOrder;
    std::optional<std::string> machine;
    std::string expected;
};

TEST(FeedbackSystemVersionTest, VersionAndArchitectureDigit) {
    const auto failing = [](sysinfo::GestaltSelector) { return std::optional<std::int32_t>(); };
    // Answers only the combined form, 0x1068 for 10.6.8. The expected 1000000 shows that its minor
    // and bug-fix digits are not used when the separate queries fail.
    const auto separateFailing = [](sysinfo::GestaltSelector selector) {
        return selector == sysinfo::GestaltSelector::SystemVersion
                   ? std::optional<std::int32_t>(0x1068)
                   : std::nullopt;
    };
    // Two digits each for major, minor and bug fix, then one for the architecture. On 10.4 and
    // 10.5 byte order decides it (1234 gives 1, 4321 gives 2); on 10.6 the machine name does (i386
    // gives 3, x86_64 gives 4). The other releases listed give 0, as does an answer that is
    // missing or not recognised.
    const SystemCase cases[] = {
        {"10.6.8 64-bit", gestaltFor(10, 6, 8), 1234, "x86_64", "1006084"},
        {"10.6.8 32-bit", gestaltFor(10, 6, 8), 1234, "i386", "1006083"},
        {"10.6.8 unknown machine", gestaltFor(10, 6, 8), 1234, std::nullopt, "1006080"},
        {"10.5.8 Intel", gestaltFor(10, 5, 8), 1234, "x86_64", "1005081"},
        {"10.4.11 PowerPC", gestaltFor(10, 4, 11), 4321, "ppc", "1004112"},
        {"10.5.8 odd byte order", gestaltFor(10, 5, 8), 3412, "x86_64", "1005080"},
        {"10.5.8 byte order unknown", gestaltFor(10, 5, 8), std::nullopt, "x86_64", "1005080"},
        {"10.8.5", gestaltFor(10, 8, 5), 1234, "x86_64", "1008050"},
        {"10.3.9 from the combined form", gestaltFor(10, 3, 9), 4321, "ppc", "1003090"},
        {"query fails", failing, 1234, "x86_64", "1000000"},
        {"separate queries fail", separateFailing, 1234, "x86_64", "1000000"},
    };
    for (const SystemCase& systemCase : cases) {
        SCOPED_TRACE(systemCase.what);
        KVQFeedbackSystemQueries system;
        system.gestalt = systemCase.gestalt;
        // These lambdas refer to the loop's current case, so the name built from them must not
        // outlive the iteration.
        system.byteOrder = [&] { return systemCase.byteOrder; };
        system.machineName = [&] { return systemCase.machine; };
        KVQFeedbackReportName name(nullptr, nullptr, nullptr, nullptr, system);
        EXPECT_EQ(name.systemVersion(), systemCase.expected);
    }
}

TEST(FeedbackLocationCodeTest, ServerTypesAndShareURLs) {
    struct Case {
        std::int64_t type;
        std::optional<std::string> url;
        int expected;
    };
    const Case cases[] = {
        {0, std::nullopt, 1},       {1, std::nullopt, 4},       {2, "smb://host/share", 3},
        {2, "SmB://host", 3},       {2, "afp://host/share", 2}, {2, "AFP://host/share", 0},
        {2, "afp://", 0},           {2, "smb://", 0},           {2, std::nullopt, 0},
        {2, "ftp://host/share", 0}, {3, "smb://host/share", 0}, {-1, std::nullopt, 0},
    };
    for (const Case& location : cases) {
        EXPECT_EQ(KVQFeedbackReportName::autoUpdateLocationTypeForLocationType(location.type,
                                                                               location.url),
                  location.expected)
            << location.type << " " << location.url.value_or("(none)");
    }
}

TEST(FeedbackDecodersTest, FirstLabelDecodesToVersions) {
    struct Case {
        std::string label;
        std::optional<std::string> system;
        std::optional<std::string> product;
    };
    // The label is seven system digits and six product digits, and each half is decoded on its
    // own: a major version of 09 loses the system but keeps 9.0.6. Twelve characters are too few
    // for either. An architecture digit that does not belong to the release, such as 3 on 10.4, is
    // left out of the text, and product digits 000000 mean no version.
    const Case cases[] = {
        {"1006084090006", "10.6.8 (64-bit)", "9.0.6"},
        {"1006083090006", "10.6.8 (32-bit)", "9.0.6"},
        {"1005081100203", "10.5.8 Intel", "10.2.3"},
        {"1004112090006", "10.4.11 PPC", "9.0.6"},
        {"1004113090006", "10.4.11", "9.0.6"},
        {"1008050000000", "10.8.5", std::nullopt},
        {"0906084090006", std::nullopt, "9.0.6"},
        {"100608409000", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& label : cases) {
        EXPECT_EQ(KVQFeedbackReportName::parseOSVersionFromVersions(label.label), label.system)
            << label.label;
        EXPECT_EQ(KVQFeedbackReportName::parseProductVersionFromVersions(label.label),
                  label.product)
            << label.label;
    }
}

} // namespace
} // namespace tavrel::testing
