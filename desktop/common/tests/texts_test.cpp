/*
 * These tests cover filling text formats, looking up translations and stopping on a broken
 * invariant. One table of format, arguments and expected text drives two tests: the first fills
 * each row as given, the second fills it with absent, missing and surplus placeholders. The table
 * fixture writes a property list into a temporary folder, loads it as the process-wide table and
 * checks what lookups then answer. That table is shared state, so the fixture empties it after
 * each test; the format tests count on English keys coming back unchanged.
 */
#include "desktop/common/internal_consistency.h"
#include "desktop/common/text_lookup.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

using S = std::string_view;
using N = std::int64_t;
using R = double;
// Holds the variant's empty alternative, which stands for a value the caller did not have. It is
// filled in as "", just as if the argument had not been passed.
const FormatArgument kAbsent = std::monostate{};

// One row of the table. It is filled by position in braces, so the order of the fields must stay
// format, arguments, expected text.
struct FormatCase {
    // Serves both as the lookup key and as the format itself, and is printed when a check on the
    // row fails.
    const char* format;
    // Each value's type must suit its placeholder: texts for %@ and %s, integers for %d, %ld and
    // %C, doubles for %f.
    std::vector<FormatArgument> arguments;
    // The exact result, trailing spaces and line breaks included.
    const char* text;
};

// Every text format of the desktop application and the agent, filled as the programs fill
// them (predicate formats such as "self.path matches[cd] %@" are not texts and not here).
const std::vector<FormatCase>& programFormats() {
    // Rows worth knowing before a change to the filler: %C takes a character code, so 0x2014
    // becomes a dash. With one decimal, 0.25 gives 0.2 and 12.75 gives 12.8, since both are exact
    // halves and go to the even digit. A format may skip a numbered argument: "Downloaded:
    // %1$2.1f%3$@" has three arguments and never shows the second. %02d pads 3 to "03" but leaves
    // 11 as it is.
    static const std::vector<FormatCase> cases = {
        {" %@ \n", {S("Tavrel")}, " Tavrel \n"},
        {"%1$@: %2$d %3$@ %4$d %5$d:%6$02d",
         {S("Mon"), N(14), S("Dec"), N(2026), N(9), N(5)},
         "Mon: 14 Dec 2026 9:05"},
        {"%@ ", {S("Vx.Test")}, "Vx.Test "},
        {"%@ %@", {S("a"), S("b")}, "a b"},
        {"%@ %C %@",
         {S("Scan This Mac"), N(0x2014), S("Tavrel Anti-Virus")},
         "Scan This Mac \u2014 Tavrel Anti-Virus"},
        {"%@ %ld", {S("Threats:"), N(3)}, "Threats: 3"},
        {"%@ [%@]", {S("Scan"), S("id-1")}, "Scan [id-1]"},
        {"%@ and %@", {S("USB"), S("FireWire")}, "USB and FireWire"},
        {"%@ in %@", {S("Documents"), S("/Users/bob")}, "Documents in /Users/bob"},
        {"%@ threats found", {S("12")}, "12 threats found"},
        {"%@", {S("x")}, "x"},
        {"%@, %@", {S("a"), S("b")}, "a, b"},
        {"%@, ...", {S("a")}, "a, ..."},
        {"%@/", {S("/Users")}, "/Users/"},
        {"%d more items", {N(4)}, "4 more items"},
        {"%ld threats have been detected", {N(2)}, "2 threats have been detected"},
        {"%ld", {N(-1)}, "-1"},
        {"'%@' %@ has been detected",
         {S("Vx.Test"), S("threat")},
         "'Vx.Test' threat has been detected"},
        {"'%@' is already in the list of allowed websites",
         {S("example.org")},
         "'example.org' is already in the list of allowed websites"},
        {"'%@' is not a valid entry. Enter a domain name, IP address, or IP address range.",
         {S("::")},
         "'::' is not a valid entry. Enter a domain name, IP address, or IP address range."},
        {"/Users/Shared-%ld/", {N(2)}, "/Users/Shared-2/"},
        {"Are you sure that you want to set the %@ preferences to defaults?",
         {S("Update")},
         "Are you sure that you want to set the Update preferences to defaults?"},
        {"Caught exception while getting configd value for MessagingEnabled: %@",
         {kAbsent},
         "Caught exception while getting configd value for MessagingEnabled: "},
        {"Checking %1$@ file server %2$s…", {S("SMB"), S("nas")}, "Checking SMB file server nas…"},
        {"Checking %1$@ server %2$s…", {S("HTTP"), S("upd")}, "Checking HTTP server upd…"},
        {"Checking %@ server…", {S("Tavrel")}, "Checking Tavrel server…"},
        {"Copied: %1$2.1f of %2$2.1f%3$@", {R(1.5), R(20.0), S(" MB")}, "Copied: 1.5 of 20.0 MB"},
        {"Copying %1$d of %2$d files", {N(3), N(9)}, "Copying 3 of 9 files"},
        {"Could not check %1$@ file server %2$s",
         {S("AFP"), S("nas")},
         "Could not check AFP file server nas"},
        {"Could not check %1$@ server %2$s",
         {S("HTTP"), S("upd")},
         "Could not check HTTP server upd"},
        {"Could not check %@ server", {S("Tavrel")}, "Could not check Tavrel server"},
        {"Could not contact %1$@ file server %2$s",
         {S("SMB"), S("nas")},
         "Could not contact SMB file server nas"},
        {"Could not contact %1$@ server %2$s",
         {S("HTTP"), S("upd")},
         "Could not contact HTTP server upd"},
        {"Could not contact %@ server", {S("Tavrel")}, "Could not contact Tavrel server"},
        {"Counting Items: %@", {S("1,204")}, "Counting Items: 1,204"},
        {"Downloaded: %1$2.1f of %2$2.1f%3$@",
         {R(0.25), R(3.0), S(" MB")},
         "Downloaded: 0.2 of 3.0 MB"},
        {"Downloaded: %1$2.1f%3$@", {R(12.75), R(0.0), S(" KB")}, "Downloaded: 12.8 KB"},
        {"Downloading %1$d of %2$d files", {N(1), N(2)}, "Downloading 1 of 2 files"},
        {"Error occurred getting global setting: %@",
         {S("x")},
         "Error occurred getting global setting: x"},
        {"Error occurred setting global setting: %@",
         {S("x")},
         "Error occurred setting global setting: x"},
        {"Error occurred setting local setting: %@",
         {S("x")},
         "Error occurred setting local setting: x"},
        {"Error occurred updating scan schedule: %@",
         {S("x")},
         "Error occurred updating scan schedule: x"},
        {"Error restoring defaults for '%@'",
         {S("Logging")},
         "Error restoring defaults for 'Logging'"},
        {"Exception: %@",
         {S("NSInvalidArgumentException")},
         "Exception: NSInvalidArgumentException"},
        {"Gave up waiting for scan with identifier: %@",
         {S("id-9")},
         "Gave up waiting for scan with identifier: id-9"},
        {"Items remaining: %@", {S("12,345")}, "Items remaining: 12,345"},
        {"Last scanned: %@", {S("Never")}, "Last scanned: Never"},
        {"Next scheduled scan: %@", {S("Today, 10:00")}, "Next scheduled scan: Today, 10:00"},
        {"Removing duplicate scan '%@' [%@]",
         {S("Home"), S("id-2")},
         "Removing duplicate scan 'Home' [id-2]"},
        {"Scan %@", {S("Home")}, "Scan Home"},
        {"Scan %d items in %@", {N(3), S("Finder")}, "Scan 3 items in Finder"},
        {"The scan '%@' could not be saved.",
         {S("Weekly")},
         "The scan 'Weekly' could not be saved."},
        {"The scan '%@' with identifier '%@' could not be updated",
         {S("Home"), S("id-2")},
         "The scan 'Home' with identifier 'id-2' could not be updated"},
        {"Unable to locate scan '%@' [%@]",
         {S("Home"), S("id-2")},
         "Unable to locate scan 'Home' [id-2]"},
        {"Unhandled location type:%d", {N(7)}, "Unhandled location type:7"},
        {"Unhandled notification named: %@", {S("x")}, "Unhandled notification named: x"},
        {"Unrecognized alert type: %ld", {N(9)}, "Unrecognized alert type: 9"},
        {"Unrecognized email report type: %@", {S("Q")}, "Unrecognized email report type: Q"},
        {"Unrecognized email report type: %ld", {N(5)}, "Unrecognized email report type: 5"},
        {"WP Error occurred setting global setting: %@",
         {S("x")},
         "WP Error occurred setting global setting: x"},
        {"Your Mac has attempted to use %@ device in a way that is not consistent with your "
         "organization's security policy.",
         {S("a USB")},
         "Your Mac has attempted to use a USB device in a way that is not consistent with your "
         "organization's security policy."},
        {"Your Mac has attempted to use %@ device. Your organization's security policy only "
         "allows read access to this device.",
         {S("a USB")},
         "Your Mac has attempted to use a USB device. Your organization's security policy only "
         "allows read access to this device."},
        {"Your Mac has attempted to use devices of the following types in ways that are not "
         "consistent with your organization's security policy:\n%@",
         {S("USB")},
         "Your Mac has attempted to use devices of the following types in ways that are not "
         "consistent with your organization's security policy:\nUSB"},
        {"Your Mac has attempted to use devices of the following types listed below. Your "
         "organization's security policy only allows read access to these devices.\n%@",
         {S("USB")},
         "Your Mac has attempted to use devices of the following types listed below. Your "
         "organization's security policy only allows read access to these devices.\nUSB"},
        {"ZTKWebProtectionSettings: Error occurred setting global setting: %@",
         {S("x")},
         "ZTKWebProtectionSettings: Error occurred setting global setting: x"},
        {"[%@]%@", {S("play"), S("Home")}, "[play]Home"},
        {"\n\t%@", {S("a")}, "\n\ta"},
        {"scanning%02d", {N(3)}, "scanning03"},
        {"scanning_hover%02d", {N(11)}, "scanning_hover11"},
        {"selection.schedule.%@", {S("Monday")}, "selection.schedule.Monday"},
        {"unhandled setting key: %@", {S("Foo")}, "unhandled setting key: Foo"},
        {"updating%02d", {N(0)}, "updating00"},
        {"updating_hover%02d", {N(9)}, "updating_hover09"},
    };
    // Built at the first call and kept until the program ends, so both tests can hold references
    // into it.
    return cases;
}

// Goes through localizedString as the programs do. With an empty shared table that gives back the
// key, so the English format is what gets filled.
TEST(Texts, EveryProgramFormatFillsAsWritten) {
    for (const FormatCase& each : programFormats()) {
        // The format is added to the message because all rows share this one check; without it a
        // failure would not name its row.
        EXPECT_EQ(fillFormat(localizedString(each.format), each.arguments), each.text)
            << each.format;
    }
}

// The fault mended: an absent value, a missing argument or an extra placeholder in any of the
// programs' formats gives text; nothing reaches printf.
TEST(Texts, EveryProgramFormatSurvivesMissingAndAbsentArguments) {
    // Calls fillFormat directly, without the lookup, so only the filler is under test here.
    for (const FormatCase& each : programFormats()) {
        // As many arguments as the row has, each one empty: the count is right but no value is
        // there.
        const std::vector<FormatArgument> absent(each.arguments.size(), kAbsent);
        const std::string withAbsent = fillFormat(each.format, absent);
        const std::string withNone = fillFormat(each.format, {});
        // An empty value and no value must read the same. "Scan %d items in %@" gives "Scan  items
        // in " both ways, with two spaces where the number was.
        EXPECT_EQ(withAbsent, withNone) << each.format;
        // None of the formats holds a literal percent sign, so one left in the result would mean a
        // placeholder that was not recognised.
        EXPECT_EQ(withNone.find('%'), std::string::npos) << each.format;
        // Adds three placeholders beyond the row's arguments, and %n, which printf would treat as
        // an order to write to memory.
        const std::string extra = std::string(each.format) + " %@ %s %d %n";
        // The three extra placeholders become "", leaving the four spaces around them, and the
        // unknown %n stays as text. This also holds for rows with numbered placeholders: a plain
        // %@ after %1$@ must not start again at the first argument.
        EXPECT_EQ(fillFormat(extra, each.arguments), std::string(each.text) + "    %n")
            << each.format;
    }
}

// For tests that load a table from a file. GoogleTest makes a new fixture object for each test, so
// each gets a folder of its own.
class TextTableTest : public ::testing::Test {
  protected:
    // Puts the empty table back even when a check failed. Otherwise a later test in the same
    // process would see the German texts: "Scan %@" filled with "Home" would give "Home prüfen"
    // instead of "Scan Home".
    void TearDown() override { TextTable::setShared({}); }
    testing::ScopedTempDir folder;
};

// Takes one file through the whole path: write, read, share, look up, fill. Its entries cover a
// plain translation, numbered placeholders, a translation with wrong placeholders and a value that
// is no text.
TEST_F(TextTableTest, TranslationsFromAFileAndTheKeyWhenMissing) {
    const std::string file = folder.path() + "/de.plist";
    // An ASSERT, as the checks below mean nothing when the file could not be written.
    ASSERT_TRUE(pl::writeFile(file,
                              pl::Dictionary{{"Scan %@", "%@ prüfen"},
                                             {"Copying %1$d of %2$d files", "Datei %1$d von %2$d"},
                                             // A bad translation: wrong placeholders, a number.
                                             {"Exception: %@", "Ausnahme: %s %d %s"},
                                             {"Close", 5}},
                              pl::Format::Xml));
    // Stays empty on success, which is how the test tells a table that was read from the empty one
    // a failure gives.
    std::string error;
    TextTable::setShared(TextTable::fromFile(file, &error));
    ASSERT_TRUE(error.empty()) << error;
    // The lookup comes first and the filling second, so the argument lands where the translation
    // puts its placeholder, here at the front.
    EXPECT_EQ(localizedFormat("Scan %@", "Home"), "Home prüfen");
    EXPECT_EQ(localizedFormat("Copying %1$d of %2$d files", 3, 9), "Datei 3 von 9");
    // The one argument goes to the first %s. The %d and the second %s find none and become "", so
    // the two spaces before them stay at the end of the text.
    EXPECT_EQ(localizedFormat("Exception: %@", "boom"), "Ausnahme: boom  ");
    // The entry's value is the number 5, so it was left out on reading and the key answers for
    // itself.
    EXPECT_EQ(localizedString("Close"), "Close");
    // A key the file never had takes the same way back to English.
    EXPECT_EQ(localizedString("Stop Scan"), "Stop Scan");
}

// The folder exists but the file does not, so the read itself fails. The table is asked directly
// and never shared.
TEST_F(TextTableTest, AnUnreadableFileGivesAnEmptyTableAndAReason) {
    std::string error;
    const TextTable table = TextTable::fromFile(folder.path() + "/missing.plist", &error);
    EXPECT_FALSE(error.empty());
    // A failed load still gives a table that can be used, one that answers in English.
    EXPECT_EQ(table.localizedString("Scan %@"), "Scan %@");
}

#ifndef NDEBUG
// Compiled only where NDEBUG is not defined, so builds that define it do not have this test.
TEST(InternalConsistency, DebugBuildsStopAtTheBrokenInvariant) {
    // EXPECT_DEATH runs the call in a child process and matches what it wrote to standard error
    // against a pattern. The pattern leaves out the bracketed part of the message, as brackets
    // have a meaning of their own in a pattern.
    EXPECT_DEATH(raiseInternalInconsistency("-[DisclosableView restoreSubviews]: hiddenSubviews "
                                            "array is nil"),
                 "hiddenSubviews array is nil");
}
#endif

} // namespace
} // namespace tavrel::app
