/*
 * Exercises catalogue reading, trailer checks, set comparison and the restart index, on files in a
 * temporary directory or on text in memory. Most catalogue tests start from one good two-file
 * catalogue; table rows alter it, and the test compares the answer, the error word, the paths read
 * and the log. Outputs are checked after failures too, because what was read before a bad record
 * has to stay in the set.
 */
#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "platform/log/capture.h"
#include "platform/testsupport/testsupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel {
namespace {

using updatetest::CatalogueWriter;

// The catalogue writer and gw_cidsync_verify must get the same key, or even the unaltered
// catalogue would fail its trailer check.
constexpr kbq_key kCidKey = {'5', 'A', '3', 'C', '9', 'E', '7', '1'};
// The catalogue's own GUID stands second, so a reader that compared only the first one would fail
// the good rows.
const std::vector<std::string> kGuids = {"{00000000-0000-0000-0000-000000000001}",
                                         std::string(updatetest::kTestProductGuid)};

// Gives the paths in entry order, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> pathsOf(const EntrySet& set) {
    std::vector<std::string> paths;
    for (const FileEntry& entry : set.entries()) {
        paths.push_back(entry.path);
    }
    return paths;
}

// b.dat is added before a.dat, so file order differs from entry order. Its MAC 0x80000001 has the
// top bit set and becomes -2147483647 as a signed number.
CatalogueWriter twoFileCatalogue() {
    CatalogueWriter writer;
    writer.folders = {"Contents", "Contents\\Packages"};
    writer.addRecord("Contents\\b.dat", 10, 0x80000001);
    writer.addRecord("Contents\\a.dat", 20, 7);
    return writer;
}

// One row: a change to the good catalogue and what reading it must give. paths is compared for
// failing rows as well.
struct CatalogueCase {
    const char* name;
    std::function<void(CatalogueWriter&)> change;
    std::vector<std::string> guids;
    int answer;
    std::uint32_t checkError; // only read when the answer is 1
    std::vector<std::string> paths;
    bool logsIllegalPath;
};

// Failing rows expect no paths when the fault lies in the header or the folder table, and both
// good paths when it lies in a record added behind them.
std::vector<CatalogueCase> catalogueCases() {
    const auto none = [](CatalogueWriter&) {};
    const std::vector<std::string> both = {"Contents/a.dat", "Contents/b.dat"};
    // A path of 1023 characters gives the record length 1032, the longest that is still read; the
    // row that appends "q" gives 1033 and is corrupt.
    const std::string longPath(1023, 'p');
    return {
        {"Good", none, kGuids, 0, 0, both, false},
        {"IdentifierInOtherCase",
         [](CatalogueWriter& w) { w.formatIdentifier = "{9c07b2e4-3f16-4A8D-81e5-c4a2d07b9f61}"; },
         kGuids, 0, 0, both, false},
        {"ThirtyNinthByteNotZero", [](CatalogueWriter& w) { w.identifierTerminator = 'X'; }, kGuids,
         0, 0, both, false},
        {"OtherIdentifier",
         [](CatalogueWriter& w) { w.formatIdentifier[5] = '0'; },
         kGuids,
         1,
         kGWCheckErrorCatalogueCorrupt,
         {},
         false},
        {"VersionBytesSwapped",
         [](CatalogueWriter& w) {
             w.versionByteOne = 0;
             w.versionByteZero = 1;
         },
         kGuids,
         1,
         kGWCheckErrorCatalogueCorrupt,
         {},
         false},
        {"GuidInOtherCase",
         [](CatalogueWriter& w) {
             // std::tolower is undefined for negative values other than EOF, hence the step
             // through unsigned char.
             for (char& c : w.productGuid) {
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             }
         },
         kGuids, 0, 0, both, false},
        {"ForeignGuid",
         [](CatalogueWriter& w) { w.productGuid = "{11111111-2222-3333-4444-555555555555}"; },
         kGuids,
         1,
         kGWCheckErrorWrongProduct,
         {},
         false},
        {"NoProductGuids", none, {}, 1, kGWCheckErrorWrongProduct, {}, false},
        {"WrongTag",
         [](CatalogueWriter& w) { w.tag = 0x0055; },
         kGuids,
         1,
         kGWCheckErrorCatalogueCorrupt,
         {},
         false},
        {"RecordLength1032IsRead",
         [longPath](CatalogueWriter& w) { w.addRecord(longPath, 1, 1); },
         kGuids,
         0,
         0,
         {"Contents/a.dat", "Contents/b.dat", longPath},
         false},
        {"RecordLength1033IsCorrupt",
         [longPath](CatalogueWriter& w) { w.addRecord(longPath + "q", 1, 1); }, kGuids, 1,
         kGWCheckErrorCatalogueCorrupt, both, false},
        {"RecordLength8IsCorrupt",
         [](CatalogueWriter& w) { w.records.push_back(updatetest::u32le(8) + std::string(8, 0)); },
         kGuids, 1, kGWCheckErrorCatalogueCorrupt, both, false},
        {"RecordLengthBelow8IsCorrupt",
         [](CatalogueWriter& w) { w.records.push_back(updatetest::u32le(3) + std::string(8, 0)); },
         kGuids, 1, kGWCheckErrorCatalogueCorrupt, both, false},
        {"DotDotInFolderTable",
         [](CatalogueWriter& w) { w.folders.push_back("Contents\\..\\x"); },
         kGuids,
         1,
         kGWCheckErrorCatalogueCorrupt,
         {},
         true},
        {"DotDotInRecord", [](CatalogueWriter& w) { w.addRecord("..\\etc\\passwd", 1, 1); }, kGuids,
         1, kGWCheckErrorCatalogueCorrupt, both, true},
        {"DsStoreSkipped", [](CatalogueWriter& w) { w.addRecord("Contents\\.ds_store", 6, 6); },
         kGuids, 0, 0, both, false},
        {"BackslashesAndEdgeSeparators",
         [](CatalogueWriter& w) { w.addRecord("\\\\Contents\\Packages\\c.dat\\/", 3, 3); },
         kGuids,
         0,
         0,
         {"Contents/a.dat", "Contents/b.dat", "Contents/Packages/c.dat"},
         false},
        {"RecordCutShort", [](CatalogueWriter& w) { w.records.push_back(updatetest::u32le(40)); },
         kGuids, 1, kGWCheckErrorCatalogueCorrupt, both, false},
        {"FolderTableLongerThanFile",
         [](CatalogueWriter& w) {
             // Records and afterEnd are emptied too, so nothing behind the table can be read as an
             // entry. The row expects success with an empty set, not a corrupt catalogue.
             w.rawFolderTable = "x";
             w.records.clear();
             w.afterEnd.clear();
         },
         kGuids,
         0,
         0,
         {},
         false},
    };
}

// GoogleTest builds a new fixture object for each test, so no test sees a catalogue left by
// another. Within one test, write reuses the same file name and replaces the previous contents.
class CatalogueReading : public ::testing::Test {
  protected:
    std::string write(const CatalogueWriter& writer) {
        const std::string path = dir_ / "catalog";
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
        // that return void.
        EXPECT_TRUE(updatetest::writeWholeFile(path, writer.bytes(kCidKey)));
        return path;
    }
    testing::ScopedTempDir dir_;
};

TEST_F(CatalogueReading, EdgeCases) {
    for (const CatalogueCase& c : catalogueCases()) {
        SCOPED_TRACE(c.name);
        CatalogueWriter writer = twoFileCatalogue();
        c.change(writer);
        log::ScopedLogCapture capture;
        EntrySet set;
        std::vector<std::string> folders;
        // The odd start value makes a failing call that leaves the word unset stand out.
        std::uint32_t checkError = 99;
        EXPECT_EQ(gw_cidsync_catalog(write(writer), c.guids, set, &folders, checkError), c.answer);
        if (c.answer == 1) {
            EXPECT_EQ(checkError, c.checkError);
        }
        EXPECT_EQ(pathsOf(set), c.paths);
        const auto messages = capture.messages();
        // Only whole messages equal to this text count, and the illegal path must be logged
        // exactly once, not once per check.
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "gw_cidsync_catalog: illegal path in catalog"),
                  c.logsIllegalPath ? 1 : 0);
    }
}

TEST_F(CatalogueReading, FolderTableHasForwardSlashesAndNoFixedCapacity) {
    CatalogueWriter writer = twoFileCatalogue();
    for (int i = 0; i < 3000; ++i) {
        writer.folders.push_back("F\\" + std::to_string(i));
    }
    EntrySet set;
    std::vector<std::string> folders;
    std::uint32_t checkError = 0;
    ASSERT_EQ(gw_cidsync_catalog(write(writer), kGuids, set, &folders, checkError), 0);
    // Two folders come from twoFileCatalogue and 3000 from the loop, so the last index 3001
    // belongs to i = 2999. The two lookups also show that the table keeps its file order.
    ASSERT_EQ(folders.size(), 3002u);
    EXPECT_EQ(folders[1], "Contents/Packages");
    EXPECT_EQ(folders[3001], "F/2999");
}

TEST_F(CatalogueReading, SizeAndMacKeepTheirBitsAndOrderAsSigned) {
    EntrySet set;
    std::uint32_t checkError = 0;
    ASSERT_EQ(gw_cidsync_catalog(write(twoFileCatalogue()), kGuids, set, nullptr, checkError), 0);
    // Entry order puts a.dat first, so index 1 is b.dat, although it was written first.
    const FileEntry& b = set.entries()[1];
    EXPECT_EQ(static_cast<std::uint32_t>(b.checksum), 0x80000001u);
    // As signed numbers -2147483647 comes before 7; compared unsigned, 2147483649 would come after
    // it.
    EXPECT_LT(gw_cidsync_comparision({"x", 1, b.checksum}, {"x", 1, 7}), 0);
    EXPECT_EQ(gw_cidsync_comparision({"Contents/A.DAT", 20, 7}, {"contents/a.dat", 20, 7}), 0);
}

TEST_F(CatalogueReading, MissingFileIsALocalError) {
    EntrySet set;
    std::uint32_t checkError = 0;
    EXPECT_EQ(gw_cidsync_catalog(dir_ / "absent", kGuids, set, nullptr, checkError), 1);
    EXPECT_EQ(checkError, kGWCheckErrorLocalFile);
}

// Derives only to share the temporary directory under a suite name of its own.
class CatalogueVerification : public CatalogueReading {};

TEST_F(CatalogueVerification, TrailerChecks) {
    const std::string good = twoFileCatalogue().bytes(kCidKey);
    struct Case {
        const char* name;
        std::string bytes;
        int answer;
        std::uint32_t checkError;
    };
    // Three bytes cannot hold the four-byte trailer, so this row fails before any MAC could be
    // compared.
    std::vector<Case> cases = {{"Good", good, 0, 0}, {"ThreeBytes", "abc", 1, 1}};
    // The flips hit the first byte, the second version byte at offset 40, the middle, and the last
    // byte before the trailer (size - 5). The trailer stays intact each time, so the mismatch
    // comes from the covered bytes.
    for (std::size_t at : {std::size_t{0}, std::size_t{40}, good.size() / 2, good.size() - 5}) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        cases.push_back({"OneFlippedByte", flipped, 1, kGWCheckErrorCatalogueCorrupt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / "catalog";
        ASSERT_TRUE(updatetest::writeWholeFile(path, c.bytes));
        std::uint32_t mac = 0;
        std::uint64_t size = 0;
        std::uint32_t checkError = 99;
        EXPECT_EQ(gw_cidsync_verify(path, 1, kCidKey, mac, size, checkError), c.answer);
        // The size is expected on failure as well, even for the three-byte file.
        EXPECT_EQ(size, c.bytes.size());
        if (c.answer == 1) {
            EXPECT_EQ(checkError, c.checkError);
        } else {
            // Writing the returned MAC out as little-endian again must give the file's last four
            // bytes.
            EXPECT_EQ(updatetest::u32le(mac), c.bytes.substr(c.bytes.size() - 4));
        }
    }
}

TEST_F(CatalogueVerification, MissingFileIsALocalError) {
    std::uint32_t mac = 0;
    std::uint64_t size = 0;
    std::uint32_t checkError = 0;
    EXPECT_EQ(gw_cidsync_verify(dir_ / "absent", 1, kCidKey, mac, size, checkError), 1);
    EXPECT_EQ(checkError, kGWCheckErrorLocalFile);
}

TEST_F(CatalogueVerification, WithoutTrailerGivesTheMacOfTheWholeFile) {
    const std::string bytes = "manifest contents\n";
    ASSERT_TRUE(updatetest::writeWholeFile(dir_ / "m", bytes));
    std::uint32_t mac = 0;
    std::uint64_t size = 0;
    std::uint32_t checkError = 0;
    ASSERT_EQ(gw_cidsync_verify(dir_ / "m", 0, kCidKey, mac, size, checkError), 0);
    // With the flag at 0 the last four bytes are ordinary content, so the MAC equals that of the
    // whole buffer.
    EXPECT_EQ(mac, kbqmaa_of(kCidKey, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size())));
    EXPECT_EQ(size, bytes.size());
}

// Takes the entries by value so that they can be moved into the set; the order given does not
// matter, since readers see them sorted.
EntrySet setOf(std::vector<FileEntry> entries) {
    EntrySet set;
    for (FileEntry& entry : entries) {
        set.add(std::move(entry));
    }
    return set;
}

// One set on both sides meets both conditions for the answer 1: every entry is found and the
// counts agree. The entries are added out of order, so the found set must sort them itself.
TEST(EntrySetCompare, WithItselfEverythingIsFound) {
    const EntrySet a = setOf({{"b", 1, 2}, {"A", 3, 4}, {"c", 5, -6}});
    EntrySet found;
    EntrySet missing;
    EXPECT_EQ(gw_cidsync_compare(a, a, found, missing), 1);
    EXPECT_EQ(pathsOf(found), (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_TRUE(missing.empty());
}

TEST(EntrySetCompare, WithAnEmptySetNothingIsFound) {
    const EntrySet a = setOf({{"b", 1, 2}, {"A", 3, 4}});
    EntrySet found;
    EntrySet missing;
    EXPECT_EQ(gw_cidsync_compare(a, EntrySet{}, found, missing), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(pathsOf(missing), (std::vector<std::string>{"A", "b"}));
}

// Dir/File differs only in case and matches, x differs in size, y in MAC. The found path keeps the
// spelling of a, not that of b.
TEST(EntrySetCompare, ChangedSizeOrMacIsAnotherFileAndCaseIsNot) {
    const EntrySet a = setOf({{"Dir/File", 1, 2}, {"x", 1, 2}, {"y", 1, 2}});
    const EntrySet b = setOf({{"dir/file", 1, 2}, {"x", 9, 2}, {"y", 1, 9}});
    EntrySet found;
    EntrySet missing;
    EXPECT_EQ(gw_cidsync_compare(a, b, found, missing), 0);
    EXPECT_EQ(pathsOf(found), (std::vector<std::string>{"Dir/File"}));
    EXPECT_EQ(pathsOf(missing), (std::vector<std::string>{"x", "y"}));
}

// Nothing of a is missing, yet 1 entry against 2 answers 0. An empty missing set therefore does
// not by itself mean that the sets match.
TEST(EntrySetCompare, SubsetOfALargerSetIsNotAMatch) {
    const EntrySet a = setOf({{"x", 1, 2}});
    const EntrySet b = setOf({{"x", 1, 2}, {"y", 1, 2}});
    EntrySet found;
    EntrySet missing;
    EXPECT_EQ(gw_cidsync_compare(a, b, found, missing), 0);
    EXPECT_TRUE(missing.empty());
}

TEST(RestartIndex, WrittenLinesReadBack) {
    testing::ScopedTempDir dir;
    const std::string index = dir / "rstrtidx.txt";
    const std::vector<FileEntry> entries = {{"Contents/a.dat", 20, -7}, {"b", 0, 0}};
    for (const FileEntry& entry : entries) {
        ASSERT_EQ(gw_cidsync_write(index, entry), 0);
    }
    // The MAC stands before the size, the reverse of the field order in FileEntry. It is written
    // unsigned: -7 becomes 4294967296 - 7 = 4294967289.
    EXPECT_EQ(updatetest::readWholeFile(index), "Contents/a.dat,4294967289,20\nb,0,0\n");
    // The struct keyword is needed because a function named stat hides the type.
    struct stat status {};
    ASSERT_EQ(::stat(index.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EntrySet read;
    EXPECT_EQ(gw_cidsync_restart(index, read), 0);
    // Reading sorts: ignoring case, "b" comes before "Contents/a.dat", so the two entries return
    // in the opposite order.
    EXPECT_EQ(read.entries(), (std::vector<FileEntry>{entries[1], entries[0]}));
}

TEST(RestartIndex, ReadingStopsQuietlyAtTheFirstBadLine) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> paths;
    };
    // 1043 characters and the five bytes of ",1,2" with its line feed make a line of 1048 bytes,
    // which counts as bad.
    const std::string longLine = std::string(1043, 'p') + ",1,2\n";
    // A bad line ends the reading, so "d" is lost although its own line is good. A last line
    // without its line feed is dropped too, and 4294967296 is one more than 32 bits hold.
    const std::vector<Case> cases = {
        {"ThirdLineWithoutComma", "a,1,2\nb,3,4\nc 5 6\nd,7,8\n", {"a", "b"}},
        {"LastLineWithoutLineFeed", "a,1,2\nb,3,4", {"a"}},
        {"NumbersDoNotScan", "a,1,2\nb,x,4\n", {"a"}},
        {"NumberTooLarge", "a,1,2\nb,4294967296,4\n", {"a"}},
        {"LineOf1048Bytes", "a,1,2\n" + longLine, {"a"}},
        {"Empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntrySet set;
        gw_cidsync_restart_bytes(c.text, set);
        EXPECT_EQ(pathsOf(set), c.paths);
    }
}

TEST(RestartIndex, MissingFileAnswersOne) {
    EntrySet set;
    EXPECT_EQ(gw_cidsync_restart("/nonexistent/rstrtidx.txt", set), 1);
    // Writing creates the index file but not its folder, so a missing folder fails here as well.
    EXPECT_EQ(gw_cidsync_write("/nonexistent/rstrtidx.txt", {"a", 1, 2}), 1);
}

} // namespace
} // namespace tavrel
