/*
 * Checks where the customer ID comes from and how reading it keeps the stored copy current.
 * KVQCommonPreferences::customerID() derives the ID from the customer file or, failing that, from
 * a default chosen by edition; a read of NimbrelCustomerID stores and announces that result when
 * it differs from the stored value. The tests steer this by writing or removing the customer file
 * and the product description.
 */
#include "configd/core/common_preferences.h"
#include "configd/core/tests/settings_test_fixture.h"
#include "foundation/systeminfo/home_edition.h"
#include "platform/paths/paths.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr std::string_view kHomeDefault = "5b7e19f03c2d4f61a0b76d2e8c1f4a3b";
constexpr std::string_view kBusinessDefault = "c4d2a7e19b3f4c088e5a1f6b2d907e34";

// The text as UTF-16, little-endian, after a byte-order mark.
std::string utf16LittleEndian(std::string_view ascii) {
    std::string bytes = "\xFF\xFE";
    for (char character : ascii) {
        // Low byte first: 'A' becomes 41 00. The zero high byte is right for ASCII input only.
        bytes.push_back(character);
        bytes.push_back('\0');
    }
    return bytes;
}

class CustomerIdTest : public SettingsTest {
  protected:
    void makeHomeEdition() {
        // The edition is recognised by this GUID in the product description; without the file, the
        // business default applies.
        writeSuiteFile(paths::kProductDescription,
                       {{"GUIDs", pl::Value(pl::Array{pl::Value(kHomeEditionProductGuid)})}});
    }
};

TEST_F(CustomerIdTest, ComesFromTheCustomerFileElseTheEditionDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no customer file
        bool homeEdition;
        std::string_view expected;
    };
    // A readable file with a malformed ID gives an empty string, not the edition default, as the
    // empty file in the home edition shows. The dashed GUID has the very digits of
    // kBusinessDefault, yet still gives "": dashes are not stripped. White space around the ID is
    // trimmed and letters are lower-cased.
    const Case cases[] = {
        {"no file, business edition", std::nullopt, false, kBusinessDefault},
        {"no file, home edition", std::nullopt, true, kHomeDefault},
        {"empty file", std::string(), true, ""},
        {"mixed case and a line end", std::string("0123456789abcdefABCDEF0123456789\n"), false,
         "0123456789abcdefabcdef0123456789"},
        {"surrounded by white space", std::string(" \t00000000000000000000000000000001\r\n "),
         false, "00000000000000000000000000000001"},
        {"GUID with dashes", std::string("C4D2A7E1-9B3F-4C08-8E5A-1F6B2D907E34"), false, ""},
        {"31 digits", std::string("0123456789ABCDEF0123456789ABCDE"), false, ""},
        {"not hexadecimal", std::string("0123456789ABCDEF0123456789ABCDEG"), false, ""},
        {"UTF-16 with byte-order mark", utf16LittleEndian("ABCDEF0123456789ABCDEF0123456789\n"),
         false, "abcdef0123456789abcdef0123456789"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The rows share one folder, so the home edition's description from the third row would
        // otherwise still apply to the fourth. Removing an absent file is no error.
        std::filesystem::remove(resolved(paths::kCustomerIdFile));
        std::filesystem::remove(resolved(paths::kProductDescription));
        if (test.file) {
            writeSuiteText(paths::kCustomerIdFile, *test.file);
        }
        if (test.homeEdition) {
            makeHomeEdition();
        }
        EXPECT_EQ(KVQCommonPreferences::customerID(), test.expected);
    }
}

TEST_F(CustomerIdTest, ReadingTheIdStoresAChangeOnceAndAnnouncesIt) {
    KVQCommonPreferences common(environment());
    // Stores the ID without announcing it, so the read that follows finds nothing to change.
    common.standardizePreferenceFile();
    EXPECT_EQ(domainFile("com.tavrel.kvq").at("NimbrelCustomerID"), pl::Value(kBusinessDefault));
    EXPECT_EQ(common.stringForKey(self_, "NimbrelCustomerID"), std::string(kBusinessDefault));
    EXPECT_THAT(posted(), IsEmpty());

    const std::string delivered = "00112233445566778899aabbccddeeff";
    writeSuiteText(paths::kCustomerIdFile, delivered + "\n");
    // The read itself notices the new file, stores its ID and announces it as kSourceCustomerId;
    // no setter is called.
    EXPECT_EQ(common.stringForKey(self_, "NimbrelCustomerID"), delivered);
    EXPECT_EQ(domainFile("com.tavrel.kvq").at("NimbrelCustomerID"), pl::Value(delivered));
    EXPECT_THAT(posted(), ElementsAre(changeOf("NimbrelCustomerID", KVQModificationType::Modified,
                                               kSourceCustomerId)));

    clearPosted();
    EXPECT_EQ(common.stringForKey(self_, "NimbrelCustomerID"), delivered);
    EXPECT_THAT(posted(), IsEmpty());
}

TEST_F(CustomerIdTest, AClientsValueLastsOnlyUntilTheNextRead) {
    KVQCommonPreferences common(environment());
    // The value is well-formed, so it is replaced because the read derives the ID anew, not
    // because it fails a format check.
    common.setObjectForKeySender(self_, pl::Value("ffffffffffffffffffffffffffffffff"),
                                 "NimbrelCustomerID", "com.tavrel.component.gui");
    // Drops the announcement of the client's own write, leaving only the correction made by the
    // read.
    clearPosted();
    EXPECT_EQ(common.stringForKey(self_, "NimbrelCustomerID"), std::string(kBusinessDefault));
    EXPECT_THAT(posted(), ElementsAre(changeOf("NimbrelCustomerID", KVQModificationType::Modified,
                                               kSourceCustomerId)));
}

TEST_F(CustomerIdTest, ACustomerFileOthersMayWriteIsIgnored) {
    writeSuiteText(paths::kCustomerIdFile, "00112233445566778899aabbccddeeff");
    ASSERT_EQ(::chmod(resolved(paths::kCustomerIdFile).c_str(), 0666), 0);
    // A file with mode 0666 counts as absent, so the default is returned rather than the empty
    // string of a malformed file.
    EXPECT_EQ(KVQCommonPreferences::customerID(), kBusinessDefault);
    ASSERT_EQ(::chmod(resolved(paths::kCustomerIdFile).c_str(), 0644), 0);
    EXPECT_EQ(KVQCommonPreferences::customerID(), "00112233445566778899aabbccddeeff");
}

TEST(MachineIdTest, IsANewLowerCaseUuidWithoutDashes) {
    const std::string first = KVQCommonPreferences::machineID();
    EXPECT_THAT(first, MatchesRegex("[0-9a-f]{32}"));
    // Each call makes a new ID, so a caller that needs a lasting one must keep the result.
    EXPECT_NE(first, KVQCommonPreferences::machineID());
}

} // namespace
} // namespace tavrel::testing
