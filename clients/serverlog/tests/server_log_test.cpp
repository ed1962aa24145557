#include "clients/scanserver/standin/notification_receiver.h"
#include "clients/serverlog/server_log.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrel::serverlog::chunkLogText;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Overwrites a byte instead of inserting one, so the length stays the same and expected chunk
// sizes can be worked out from it; index must be below text.size().
std::string withAt(std::string text, std::size_t index, char c) {
    text[index] = c;
    return text;
}

TEST(ServerLogChunkingTest, CutsAsTheRulesSay) {
    const std::string threeByte = "\xE2\x82\xAC";  // U+20AC, 3 bytes
    const std::string nonBmp = "\xF0\x9F\x98\x80"; // U+1F600, 4 bytes, two UTF-16 units
    // One space at 700 and no newline: the first cut falls at 700, the space is dropped, and the
    // 2299 bytes after it split into 2048 and 251.
    const std::string spaced = withAt(std::string(3000, 'a'), 700, ' ');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> chunks;
    };
    // With the newline at 1500 the next chunk starts at 1501, so the spaces at 1800 and 2040 move
    // to 299 and 539 in it. The multi-byte cases stop short of the limit: 1 + 682 * 3 = 2047 and 2
    // + 511 * 4 = 2046, where one more character would make 2050. A space at offset 2048 is still
    // found as a break, so no empty or blank chunk follows; a space at offset 0 is not, since
    // cutting there would give an empty chunk.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"2048 ASCII whole", std::string(2048, 'a'), {std::string(2048, 'a')}},
        {"short text keeps its breaks", "one\ntwo three\n", {"one\ntwo three\n"}},
        {"newline at 1500 wins over later spaces",
         withAt(withAt(withAt(std::string(3000, 'a'), 1500, '\n'), 1800, ' '), 2040, ' '),
         {std::string(1500, 'a'), withAt(withAt(std::string(1499, 'a'), 299, ' '), 539, ' ')}},
        {"space when no newline",
         spaced,
         {std::string(700, 'a'), std::string(2048, 'a'), std::string(251, 'a')}},
        {"2049 without break", std::string(2049, 'a'), {std::string(2048, 'a'), "a"}},
        {"break right after the chunk is dropped",
         std::string(2048, 'a') + " ",
         {std::string(2048, 'a')}},
        {"first character of a chunk is no break",
         " " + std::string(2100, 'a'),
         {" " + std::string(2047, 'a'), std::string(53, 'a')}},
        {"3-byte characters across 2048 bytes",
         "a" + repeat(threeByte, 700),
         {"a" + repeat(threeByte, 682), repeat(threeByte, 18)}},
        {"non-BMP characters across 2048 bytes",
         "ab" + repeat(nonBmp, 600),
         {"ab" + repeat(nonBmp, 511), repeat(nonBmp, 89)}},
        {"invalid bytes become ?", "a\xFF\xC0z", {"a??z"}},
    };
    for (const Case& c : cases) {
        const auto chunks = chunkLogText(c.text);
        // Ends the test on a mismatch, so the loop below cannot index past the shorter list.
        ASSERT_EQ(chunks.size(), c.chunks.size()) << c.what;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i], c.chunks[i]) << c.what << ", chunk " << i;
            EXPECT_LE(chunks[i].size(), 2048u) << c.what;
        }
    }
}

// GoogleTest builds the fixture anew for each test, so root_ is in place before the body makes its
// receiver and goes away after it.
class ServerLogDeliveryTest : public ::testing::Test {
  protected:
    tavrel::testing::ScopedRoot root_;
};

TEST_F(ServerLogDeliveryTest, ChunksTravelOnTheRootSocketWithOneTimeAndSource) {
    // Must exist before the first send: a chunk with no listener is dropped while the call still
    // returns 0.
    tavrel::notification::NotificationReceiverStandIn receiver;
    const std::string text = withAt(std::string(3000, 'a'), 1500, '\n');
    ASSERT_EQ(tavrel_server_logmessage(text, 1), 0);
    ASSERT_EQ(tavrel_server_logmessage(std::string(2048, 'b'), 3), 0);
    // Two records come from the cut text and one from the 2048-byte text, which just fits whole.
    ASSERT_TRUE(receiver.waitForRecords(3, 30s));
    const auto records = receiver.takeRecords();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& received : records) {
        EXPECT_EQ(received.socket, tavrel::notification::ReceivingSocket::RootOnly);
        EXPECT_EQ(received.record.record.type, 6);
        EXPECT_EQ(received.record.record.body.log.level, 5);
    }
    EXPECT_EQ(records[0].record.logText(), std::string(1500, 'a'));
    EXPECT_EQ(records[1].record.logText(), std::string(1499, 'a'));
    // The time is taken once, when the record is built, and the same record is refilled for each
    // chunk.
    EXPECT_EQ(records[0].record.record.time, records[1].record.record.time);
    EXPECT_EQ(records[0].record.logSourceId(), "com.tavrel.vigimon");
    EXPECT_EQ(records[1].record.record.source, 1);
    EXPECT_EQ(records[2].record.logText(), std::string(2048, 'b'));
    EXPECT_EQ(records[2].record.logSourceId(), "com.tavrel.unknown");
    // The number travels unchanged even though this source's identifier is the unknown one.
    EXPECT_EQ(records[2].record.record.source, 3);
}

TEST_F(ServerLogDeliveryTest, EmptyTextSendsNothingAndAnAbsentServerLosesQuietly) {
    EXPECT_EQ(tavrel_server_logmessage("", 1), -1);
    // The result does not reflect delivery: 0 only means that each chunk was tried.
    EXPECT_EQ(tavrel_server_logmessage("nobody listens", 1), 0);
    tavrel::notification::NotificationReceiverStandIn receiver;
    EXPECT_EQ(tavrel_server_logmessage("", 1), -1);
    // Also shows that the text sent before the receiver existed is not kept and delivered late.
    EXPECT_FALSE(receiver.waitForRecords(1, 100ms));
}

TEST(SystemLogLinesTest, EachNonEmptyLineIsOneMessage) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    };
    // A newline at the start of the remaining text is skipped without a write, which covers both
    // the blank line and the text made of newlines alone.
    const Case cases[] = {
        {"first\n\nsecond\n", {"first", "second"}},
        {"one line", {"one line"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps one case's messages out of the next comparison.
        tavrel::log::ScopedLogCapture capture;
        EXPECT_EQ(asl_log_separate_lines(nullptr, tavrel::log::Level::Warning, c.text), 0);
        EXPECT_EQ(capture.messages(), c.messages) << c.text;
        for (const auto& entry : capture.records()) {
            EXPECT_EQ(entry.level, tavrel::log::Level::Warning);
        }
    }
    tavrel::log::ScopedLogCapture capture;
    EXPECT_EQ(asl_log_separate_lines(nullptr, tavrel::log::Level::Error, nullptr), 0);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(LoggingLanguageTest, ReadsTheInstallersFile) {
    tavrel::testing::ScopedRoot root;
    const std::string file = tavrel::paths::resolve(tavrel::paths::kLoggingLanguageFile);
    // The directory has to be there first, since std::ofstream creates the file but not its parent
    // folders.
    tavrel::paths::ensureDirectory(root.path() + "/var/log", 0, 0, 0755);
    EXPECT_EQ(QDMCopySystemLoggingLanguage(), "en") << "no file";
    struct Case {
        std::string content;
        std::string language;
    };
    // The prefix must be at offset 0 and match in case. A blank ends the value but a slash does
    // not, so "fr/../../etc" is refused as a whole instead of being read as "fr". Of the 40
    // letters 32 are read, which is just the longest name accepted.
    const Case cases[] = {
        {"LANGUAGE=ja", "ja"},
        {"LANGUAGE=pt_BR\n", "pt_BR"},
        {"LANGUAGE=de extra", "de"},
        {"\nLANGUAGE=ja", "en"},
        {"language=ja", "en"},
        {"LANGUAGE=", "en"},
        {"LANGUAGE=" + std::string(40, 'x'), std::string(32, 'x')},
        {"LANGUAGE=../x", "en"},
        {"LANGUAGE=fr/../../etc", "en"},
        {"LANGUAGE=zh-Hans", "zh-Hans"},
    };
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(file, std::ios::trunc) << c.content;
        EXPECT_EQ(QDMCopySystemLoggingLanguage(), c.language) << c.content;
    }
    ::unlink(file.c_str());
    // With no writer, a blocking open would wait here; the non-blocking one succeeds, the read
    // gets no bytes, and the answer is the default.
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    EXPECT_EQ(QDMCopySystemLoggingLanguage(), "en") << "a FIFO does not hold the caller";
}

TEST(LoggingLanguageTest, NarrowsToTheFiveLogLanguages) {
    struct Case {
        std::optional<std::string_view> name;
        const char* choice;
    };
    // Only the whole name is compared, never a language part of it: "fr_CA" is lowered to "fr_ca",
    // matches nothing and becomes "en".
    const Case cases[] = {
        {"de", "de"}, {"FR", "fr"},       {"Fr", "fr"}, {"fr_CA", "en"}, {std::nullopt, "en"},
        {"ES", "es"}, {"Japanese", "en"}, {"pt", "en"}, {"", "en"},      {"ja", "ja"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QDMLoggingLanguageChoice(c.name), c.choice) << c.name.value_or("(null)");
    }
}

} // namespace
