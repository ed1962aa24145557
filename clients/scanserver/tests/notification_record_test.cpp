/*
 * Checks the fixed 2848-byte notification record from both ends. Builder functions turn a threat,
 * scan error, fatal error or log message into a record, and the tests read its raw bytes at
 * literal offsets, so a moved or resized field fails here even if builder and decoder still agree
 * with each other. Other tests go through the decoded view, to see how long texts are cut and how
 * a path and a location share one field. The decoder is also fed altered byte buffers, which it
 * must either refuse with a specific error or read without running past an array.
 */
#include "clients/scanserver/notification_record.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel::notification {
namespace {

// Copies the bytes out because the span owns nothing: callers pass a temporary record, which is
// gone once the full expression ends.
std::vector<std::uint8_t> bytesOf(const NotificationRecord& record) {
    const auto span = record.asBytes();
    return {span.begin(), span.end()};
}

// Goes through memcpy, so the offset needs no alignment and no int is read through a byte pointer.
// The value is in the host's byte order.
std::int32_t intAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Stops at the first zero byte or after `size` bytes, so an array filled to its end without a
// terminator is still read within bounds.
std::string textAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
    const char* start = reinterpret_cast<const char*>(bytes.data() + offset);
    return {start, ::strnlen(start, size)};
}

// Every byte outside the listed [offset, offset + size) ranges must be zero.
void expectZeroOutside(const std::vector<std::uint8_t>& bytes,
                       std::vector<std::pair<std::size_t, std::size_t>> used) {
    // ASSERT_EQ leaves only this helper, so the first stray byte is reported and the calling test
    // carries on.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool inside = false;
        for (const auto& [offset, size] : used) {
            inside = inside || (i >= offset && i < offset + size);
        }
        if (!inside) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

// The offsets follow from the array sizes: the name at 12 takes 256 bytes, the long name at 268
// takes 512 and ends at 780, and the text at 784 takes 2048 and ends at 2832.
TEST(NotificationRecordTest, ThreatRecordFieldsSitAtTheirOffsets) {
    ThreatReport report{"/Users/a/file.zip",
                        "/inner.exe",
                        "EICAR-Test",
                        "Long App",
                        3,
                        7,
                        42,
                        kFlagDisinfectable | kFlagMultiComponent};
    const auto bytes = bytesOf(makeThreatRecord(report, Source::OnAccess, 1234567));
    ASSERT_EQ(bytes.size(), 2848u);
    EXPECT_EQ(intAt(bytes, 0), 1);
    EXPECT_EQ(intAt(bytes, 4), 3);
    EXPECT_EQ(intAt(bytes, 8), 7);
    EXPECT_EQ(textAt(bytes, 12, 256), "EICAR-Test");
    EXPECT_EQ(textAt(bytes, 268, 512), "Long App");
    EXPECT_EQ(intAt(bytes, 780), 42);
    EXPECT_EQ(textAt(bytes, 784, 2048), "/Users/a/file.zip/inner.exe");
    EXPECT_EQ(intAt(bytes, 2832), 9);
    // 17 is the length of "/Users/a/file.zip" alone. Path and location are stored as one text of
    // 27 characters, and this number is what lets a reader split them again.
    EXPECT_EQ(intAt(bytes, 2836), 17);
    EXPECT_EQ(intAt(bytes, 2840), 1234567);
    EXPECT_EQ(intAt(bytes, 2844), 1);
    expectZeroOutside(bytes, {{0, 24}, {12, 10}, {268, 8}, {780, 4}, {784, 27}, {2832, 16}});
}

// The report carries a long name and the subtype 42, but with type 1 instead of 7 the builder
// leaves both fields zero.
TEST(NotificationRecordTest, LongNameAndSubtypeOnlyForControlledApplications) {
    ThreatReport report{"/f", "", "N", "Long App", 0, kThreatTypeVirus, 42, 0};
    const auto bytes = bytesOf(makeThreatRecord(report, Source::OnAccess, 0));
    EXPECT_EQ(intAt(bytes, 8), 1);
    EXPECT_EQ(textAt(bytes, 268, 512), "");
    EXPECT_EQ(intAt(bytes, 780), 0);
}

TEST(NotificationRecordTest, ErrorFatalAndLogRecordsAtTheirOffsets) {
    const auto error = bytesOf(makeScanErrorRecord(8, "/tmp/bomb.zip", Source::OnAccess, 77));
    EXPECT_EQ(intAt(error, 0), 2);
    EXPECT_EQ(intAt(error, 4), 8);
    EXPECT_EQ(textAt(error, 8, 2048), "/tmp/bomb.zip");
    EXPECT_EQ(intAt(error, 2840), 77);
    EXPECT_EQ(intAt(error, 2844), 1);
    // The path has 13 characters from offset 8. The check also proves that the space which holds
    // other fields in a threat record stays zero here.
    expectZeroOutside(error, {{0, 8}, {8, 13}, {2840, 8}});

    const auto fatal = bytesOf(makeFatalRecord(0, Source::OnAccess, 78));
    EXPECT_EQ(intAt(fatal, 0), 3);
    EXPECT_EQ(intAt(fatal, 2840), 78);
    expectZeroOutside(fatal, {{0, 4}, {2840, 8}});

    // A log record is made in two steps: makeLogRecord fills the source id and the trailer,
    // setLogText adds the text afterwards. The trailer with time and source sits at 2840 and 2844
    // for every record type tested here.
    NotificationRecord log = makeLogRecord(2, 79);
    setLogText(log, "line one\nline two");
    const auto logBytes = bytesOf(log);
    EXPECT_EQ(intAt(logBytes, 0), 6);
    EXPECT_EQ(intAt(logBytes, 4), 5);
    EXPECT_EQ(textAt(logBytes, 8, 128), "com.tavrel.autoupdate");
    EXPECT_EQ(textAt(logBytes, 136, 2048), "line one\nline two");
    EXPECT_EQ(intAt(logBytes, 2844), 2);
    expectZeroOutside(logBytes, {{0, 8}, {8, 21}, {136, 17}, {2840, 8}});
}

// Names and paths give up one byte to the terminator, so 256, 512 and 2048 byte arrays hold 255,
// 511 and 2047 characters. The log text is the exception and uses all 2048. A path that fills its
// field leaves no room for the location, which then decodes as empty.
TEST(NotificationRecordTest, TextsAreCutToFillTheirArrays) {
    const std::string longText(5000, 'x');
    ThreatReport report{longText, "loc", longText, longText, 0, 7, 0, 0};
    const DecodedRecord threat{makeThreatRecord(report, Source::OnAccess, 0)};
    EXPECT_EQ(threat.threatName(), std::string(255, 'x'));
    EXPECT_EQ(threat.threatLongName(), std::string(511, 'x'));
    EXPECT_EQ(threat.record.body.threat.pathLen, 2047);
    EXPECT_EQ(threat.threatLocation(), "");

    const DecodedRecord error{makeScanErrorRecord(0, longText, Source::OnAccess, 0)};
    EXPECT_EQ(error.errorPath(), std::string(2047, 'x'));

    NotificationRecord log = makeLogRecord(1, 0);
    setLogText(log, longText);
    EXPECT_EQ(DecodedRecord{log}.logText(), std::string(2048, 'x'));
    EXPECT_EQ(log.time, 0) << "a full text ends at the array, the time after it is untouched";
}

// The location gets what the path leaves over: 2047 - 1000 = 1047 of its 1500 characters survive,
// while pathLen still marks the split at 1000.
TEST(NotificationRecordTest, PathAndLocationShareTheField) {
    const std::string path(1000, 'p');
    const std::string location(1500, 'l');
    const DecodedRecord decoded{
        makeThreatRecord({path, location, "N", "", 0, 0, 0, 0}, Source::OnAccess, 0)};
    EXPECT_EQ(decoded.record.body.threat.pathLen, 1000);
    EXPECT_EQ(decoded.threatFilePath(), path);
    EXPECT_EQ(decoded.threatLocation(), std::string(1047, 'l'));
}

TEST(NotificationRecordTest, Tables) {
    EXPECT_EQ(logSourceIdForSource(0), "com.tavrel.anti-virus");
    EXPECT_EQ(logSourceIdForSource(1), "com.tavrel.vigimon");
    EXPECT_EQ(logSourceIdForSource(2), "com.tavrel.autoupdate");
    // An id outside 0 to 2, negative ones included, gives the "unknown" name instead of indexing
    // past a table.
    for (const int other : {3, 4, -1, 99}) {
        EXPECT_EQ(logSourceIdForSource(other), "com.tavrel.unknown");
    }
    struct Row {
        std::uint32_t result;
        std::int32_t category;
        const char* reason;
        bool listed;
    };
    // The last row is a result without an entry: it falls back to category 7. Its text equals that
    // of 0x8007000E, so only the category and `listed` tell the two apart.
    const Row rows[] = {
        {0x8004021A, 0, "The file is corrupt", true},
        {0x80040212, 1, "The file is encrypted", true},
        {0x80040211, 2, "The file is compressed", true},
        {0x80040210, 3, "Unable to access file", true},
        {0x80030070, 4, "Out of disk space", true},
        {0x80040225, 5, "The file is part of a multi-volume archive", true},
        {0x8007000E, 6, "An unexpected error occurred", true},
        {0x80040231, 8, "Appears to be a 'zip bomb'", true},
        {0x8004020F, 9, "Format not supported", true},
        {0x80004005, 7, "An unexpected error occurred", false},
    };
    for (const Row& row : rows) {
        const ScanErrorReason reason = scanErrorReasonForEngineResult(row.result);
        EXPECT_EQ(reason.category, row.category) << std::hex << row.result;
        EXPECT_EQ(reason.reason, row.reason);
        EXPECT_EQ(reason.listed, row.listed);
    }
    // The index is the engine's error number and the value is the type sent. They agree up to 6,
    // then 7 gives 8, 8 gives 9, and 9 gives 7, which is also the answer for numbers outside the
    // table.
    const int errorMap[10] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 7};
    for (int number = 0; number < 10; ++number) {
        EXPECT_EQ(errorTypeForEngineError(number, 10), errorMap[number]);
    }
    EXPECT_EQ(errorTypeForEngineError(12, 10), 7);
    EXPECT_EQ(errorTypeForEngineError(8, 5), 7) << "searched only over the kit's count";
    EXPECT_EQ(errorTypeForEngineError(8, 500), 9) << "never beyond the table";
    // A number within the count of 3 is kept, while 5 lies outside it and becomes 2.
    EXPECT_EQ(fatalTypeForFatalError(1, 3), 1);
    EXPECT_EQ(fatalTypeForFatalError(5, 3), 2);
}

TEST(NotificationRecordTest, DecoderRefusesMalformedRecords) {
    const auto good =
        bytesOf(makeThreatRecord({"/a/b", "/loc", "N", "", 0, 0, 0, 0}, Source::OnAccess, 0));
    struct Case {
        const char* what;
        std::size_t size;
        std::int32_t type;
        std::int32_t pathLen;
        DecodeError error;
    };
    // Each row breaks one thing and keeps the rest valid, so the expected error can have one cause
    // only. "/a/b" and "/loc" make 8 characters, hence a pathLen of 9 points past the text
    // although it would fit the array.
    const Case cases[] = {
        {"short", 2847, 1, 4, DecodeError::WrongSize},
        {"long", 2849, 1, 4, DecodeError::WrongSize},
        {"type 12", 2848, 12, 4, DecodeError::UnknownType},
        {"type -1", 2848, -1, 4, DecodeError::UnknownType},
        {"pathLen -1", 2848, 1, -1, DecodeError::BadPathLength},
        {"pathLen 2049", 2848, 1, 2049, DecodeError::BadPathLength},
        {"pathLen beyond the text", 2848, 1, 9, DecodeError::BadPathLength},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        // Resizing comes before the patches. Even the short buffer of 2847 bytes still covers
        // offset 2836 plus 4.
        bytes.resize(c.size);
        std::memcpy(bytes.data(), &c.type, 4);
        std::memcpy(bytes.data() + 2836, &c.pathLen, 4);
        const DecodeResult result = decodeRecord(bytes);
        EXPECT_FALSE(result) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
    }
    const DecodeResult accepted = decodeRecord(good);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted.record->threatFilePath(), "/a/b");
    EXPECT_EQ(accepted.record->threatLocation(), "/loc");
}

TEST(NotificationRecordTest, DecoderTerminatesFullTexts) {
    // With 'A' in every byte no text has a terminator, so the decoder itself has to end each one.
    // pathLen is set to 2047, exactly the length of the cut text, which is the largest value that
    // still passes.
    std::vector<std::uint8_t> bytes(2848, 'A');
    std::int32_t type = 1;
    std::int32_t pathLen = 2047;
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 2836, &pathLen, 4);
    const DecodeResult threat = decodeRecord(bytes);
    ASSERT_TRUE(threat);
    EXPECT_EQ(threat.record->threatName().size(), 255u);
    EXPECT_EQ(threat.record->threatLongName().size(), 511u);
    EXPECT_EQ(threat.record->threatFilePath().size(), 2047u);

    // Only the type is rewritten, so the same bytes are now read under the log layout. Its text
    // may fill all 2048 bytes, whereas the source id is cut to 127 of 128.
    type = 6;
    std::memcpy(bytes.data(), &type, 4);
    const DecodeResult log = decodeRecord(bytes);
    ASSERT_TRUE(log);
    EXPECT_EQ(log.record->logSourceId().size(), 127u);
    EXPECT_EQ(log.record->logText().size(), 2048u);

    type = 2;
    std::memcpy(bytes.data(), &type, 4);
    const DecodeResult error = decodeRecord(bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.record->errorPath().size(), 2047u);
}

} // namespace
} // namespace tavrel::notification
