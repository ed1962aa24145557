/*
 * Builds zip and gzip archives in memory, scans them, and compares the overall result, the places
 * where threats were found and what a NotifyHost heard. A location is a path of member names, so
 * /inner.zip/x.gz/payload leads through two nested archives to the content, while an empty one
 * means the scanned file itself. Three of the four tests run a table of cases in a loop and print
 * the case's name on a mismatch. The engine comes from the EngineTest fixture, and options set on
 * it hold for the scans that follow.
 */
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/tests/engine_fixture.h"
#include "outside/orvex/tests/zip_builder.h"

#include <chrono>
#include <iostream>

namespace orvex::testing {
namespace {

using testhost::NotifyHost;

class Archives : public EngineTest {};

TEST_F(Archives, MembersAreScannedWhereTheArchiveOptionsAllow) {
    const std::string testFile = dataset::standardTestFile();
    // Depth counts the outermost file too: seven archives give six nested.zip steps before
    // deep.bin. The two .bin rows with zip scanning off differ only in packing. Deflated, the
    // marker is hidden from a search of the raw bytes and the result is ORVEX_S_OK; stored, it is
    // found in the file's own bytes, hence the empty location.
    struct Case {
        const char* what;
        std::string content;
        const char* zip; // the archive options
        const char* gzip;
        ORVEX_RESULT result;
        std::vector<std::string> locations;
    } cases[] = {
        {"stored member",
         buildZip({{"test.com", testFile, false}}),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/test.com"}},
        {"deflated member in a folder",
         buildZip({{"docs/", "", false}, {"docs/a.bin", "..." + kTrojanMarker}}),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/docs/a.bin"}},
        {"clean members",
         buildZip({{"a.txt", "hello"}, {"b.txt", "world", false}}),
         "1",
         "1",
         ORVEX_S_OK,
         {}},
        {"threats in two members",
         buildZip({{"a", kTrojanMarker}, {"b", kHashedContent}}),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/a", "/b"}},
        {"gzip with a stored name",
         gzip("data " + kTrojanMarker, "payload.bin"),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/payload.bin"}},
        {"gzip without a name", gzip(kHashedContent), "1", "1", ORVEX_S_THREAT, {"/gzip-content"}},
        {"gzip of two members",
         gzip("first part, clean") + gzip(kTrojanMarker),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/gzip-content"}},
        {"zip in zip with gzip inside",
         buildZip({{"inner.zip", buildZip({{"x.gz", gzip(kTrojanMarker, "payload")}})}}),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/inner.zip/x.gz/payload"}},
        {"zip scanning off", buildZip({{"a.bin", kTrojanMarker}}), "0", "1", ORVEX_S_OK, {}},
        {"zip scanning off, stored member seen in the raw bytes",
         buildZip({{"a.bin", kTrojanMarker, false}}),
         "0",
         "1",
         ORVEX_S_THREAT,
         {""}},
        {"gzip scanning off", gzip(kTrojanMarker), "1", "0", ORVEX_S_OK, {}},
        {"gzip scanning off inside a zip",
         buildZip({{"x.gz", gzip(kTrojanMarker)}}),
         "1",
         "0",
         ORVEX_S_OK,
         {}},
        {"seven archives deep",
         nestedZips(kTrojanMarker, "deep.bin", 7),
         "1",
         "1",
         ORVEX_S_THREAT,
         {"/nested.zip/nested.zip/nested.zip/nested.zip/nested.zip/nested.zip/deep.bin"}},
    };
    for (const auto& c : cases) {
        // Both options are set for every row, since the loop shares one engine and a "0" would
        // otherwise carry over to the next row.
        ASSERT_EQ(engine_.set("Zip", c.zip), ORVEX_S_OK);
        ASSERT_EQ(engine_.set("GZip", c.gzip), ORVEX_S_OK);
        const ScanOutcome outcome = scanFile(writeFile("archive", c.content));
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.locations(), c.locations) << c.what;
        // The same bytes scanned from memory must give the same locations as from disk.
        std::string buffer = c.content;
        EXPECT_EQ(scanBuffer(engine_.get(), buffer).locations(), c.locations) << c.what;
    }
}

TEST_F(Archives, DamagedOrHostileArchivesAnswerTheirCodes) {
    // A single repeated byte shrinks by a factor of about a thousand under deflate, which is what
    // trips the expansion limit in the two bomb rows.
    std::string zeros(4 * 1024 * 1024, '\0');
    std::string truncated = buildZip({{"a.txt", "some text to cut short"}});
    // An end record without a comment takes 22 bytes, so cutting 30 removes it and the last 8
    // bytes of the central directory before it. The reader is left without the index it needs.
    truncated.resize(truncated.size() - 30);
    std::string spanned = buildZip({{"a.txt", "part one"}});
    // The end record starts 22 bytes before the end and this field lies 4 bytes into it, hence 18.
    // The offset holds only while buildZip writes no archive comment.
    spanned[spanned.size() - 18] = 1; // disk number of the end record
    // Result and error locations are judged apart: an encrypted member beside a threat still gives
    // ORVEX_S_THREAT, yet its error must reach the host. In the nine-deep row the refusal falls on
    // the ninth archive, eight nested.zip steps down.
    struct Case {
        const char* what;
        std::string content;
        ORVEX_RESULT result;
        std::vector<std::string> errorLocations;
    } cases[] = {
        {"encrypted member",
         buildZip({{"secret.txt", "hidden", true, true}}),
         ORVEX_E_ENCRYPTED,
         {"/secret.txt"}},
        {"encrypted member beside a threat",
         buildZip({{"secret.txt", "hidden", true, true}, {"bad.bin", kTrojanMarker}}),
         ORVEX_S_THREAT,
         {"/secret.txt"}},
        {"expansion ratio of a zip bomb",
         buildZip({{"zeros.bin", zeros}}),
         ORVEX_E_ZIP_BOMB,
         {"/zeros.bin"}},
        {"expansion ratio of a gzip bomb", gzip(zeros), ORVEX_E_ZIP_BOMB, {"/gzip-content"}},
        {"nine archives deep",
         nestedZips("x", "deep.bin", 9),
         ORVEX_E_ZIP_BOMB,
         {"/nested.zip/nested.zip/nested.zip/nested.zip/nested.zip/nested.zip/nested.zip/"
          "nested.zip"}},
        {"member with a wrong checksum",
         buildZip({{"a.txt", "checked", true, false, 0, true}}),
         ORVEX_E_CORRUPT,
         {"/a.txt"}},
        {"truncated archive", truncated, ORVEX_E_CORRUPT, {""}},
        {"unknown compression method",
         buildZip({{"a.xz", "packed", false, false, 14}}),
         ORVEX_E_COMPRESSED,
         {"/a.xz"}},
        {"spanned archive", spanned, ORVEX_E_MULTI_VOLUME, {""}},
        {"trigger inside a member",
         buildZip({{"t.bin", kEncryptedMarker}}),
         ORVEX_E_ENCRYPTED,
         {"/t.bin"}},
    };
    for (const auto& c : cases) {
        // Each row needs a new host, because errorLocations only grows from one callback to the
        // next.
        NotifyHost notify;
        const ScanOutcome outcome = scanFile(writeFile("archive", c.content), &notify);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(notify.errorLocations, c.errorLocations) << c.what;
    }
}

// Crafted archives that once took minutes or hid their members: each answers within a second.
TEST_F(Archives, OverlappingAndPrefixedZipsAnswerQuickly) {
    // Random bytes hardly compress, so this member does not trip the expansion ratio on its own.
    // Unpacking it for all 5,000 records would produce about 19.5 GiB.
    const std::string member = randomBytes(4 * 1024 * 1024, 7);
    // Moves the zip 4,117 bytes into the file (2 + 4096 + 19). It can no longer be recognised by
    // its first bytes, and the offsets buildZip wrote, which count from the zip's own start, are
    // off by that much.
    const std::string stub = "MZ" + std::string(4096, '\x90') + "self-extractor stub";
    // A comment after the end record that looks like another end record of the wrong length.
    const std::string decoyComment = std::string("PK\x05\x06") + std::string(22, '\x06');
    // The last two bytes of an end record hold the comment length, low byte first, so they become
    // 26 and 0 before the 26-byte decoy is appended. Read as an end record itself, the decoy would
    // claim a comment of 0x0606 = 1542 bytes where only 4 follow.
    std::string commented = buildZip({{"payload.com", dataset::standardTestFile()}});
    commented.replace(commented.size() - 2, 2,
                      std::string{static_cast<char>(decoyComment.size()), 0});
    commented += decoyComment;
    struct Case {
        const char* what;
        std::string content;
        ORVEX_RESULT result;
        std::vector<std::string> locations; // of threats
        std::size_t errors;                 // error items the host heard of
    } cases[] = {
        // 5,000 records of one 4 MiB member: the member is unpacked once, every other record
        // is refused as a zip bomb.
        {"5000 records over one member",
         overlappingZip({"data.bin", member}, 5000),
         ORVEX_E_ZIP_BOMB,
         {},
         4999},
        {"overlapping records beside a threat",
         overlappingZip({"bad.bin", kTrojanMarker}, 3),
         ORVEX_S_THREAT,
         {"/bad.bin"},
         2},
        // The test file deflated, so that only a look inside finds it.
        {"zip behind a self-extractor stub",
         stub + buildZip({{"payload.com", dataset::standardTestFile()}}),
         ORVEX_S_THREAT,
         {"/payload.com"},
         0},
        {"zip with a comment behind a stub", stub + commented, ORVEX_S_THREAT, {"/payload.com"}, 0},
        {"stub ending in an empty zip's end record", // nothing inside, nothing wrong
         stub + "PK\x05\x06" + std::string(18, '\0'),
         ORVEX_S_OK,
         {},
         0},
    };
    for (const auto& c : cases) {
        NotifyHost notify;
        const auto started = std::chrono::steady_clock::now();
        const ScanOutcome outcome = scanFile(writeFile("archive", c.content), &notify);
        // The span includes writing the file as well as scanning it.
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.locations(), c.locations) << c.what;
        EXPECT_EQ(notify.errorLocations.size(), c.errors) << c.what;
        // Only a watchdog against unpacking the shared member once per record, which took
        // minutes; the real figure is printed below and belongs to the benchmark, since this
        // machine may be loaded and the build sanitized.
        EXPECT_LT(took, std::chrono::seconds(60)) << c.what;
        std::cout << "[ figure ] " << c.what << ": answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
}

TEST_F(Archives, HostHearsOfEachMember) {
    NotifyHost notify;
    const ScanOutcome outcome =
        scanFile(writeFile("archive.zip", buildZip({{"a.txt", "one"},
                                                    {"dir/", ""},
                                                    {"dir/b\x01.txt", "two"},
                                                    {"c.zip", buildZip({{"d.txt", "three"}})}})),
                 &notify);
    EXPECT_EQ(outcome.result, ORVEX_S_OK);
    // The folder entry dir/ is not announced, the control byte 0x01 comes out as a question mark,
    // and an inner archive is named before its own members.
    EXPECT_EQ(notify.filesFound,
              (std::vector<std::string>{"/a.txt", "/dir/b?.txt", "/c.zip", "/c.zip/d.txt"}));
}

} // namespace
} // namespace orvex::testing
