/*
 * Runs the alert mail path end to end: records or a ready body go in, the real sender delivers
 * over a loopback connection, and the tests look at what the server received or what was logged.
 * The sender reads its settings from a file under TAVREL_ROOT, so each test calls configure before
 * it sends. Failures and retries are handled on loop_, so a test must keep that loop running while
 * it waits, and runs it a little longer to show that nothing more comes.
 */
#include "foundation/crypto/base64.h"
#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/alertmail/smtp_message_sender.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/alertmail/tests/loopback_smtp_server.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

void writeSettings(const std::string& path, const pl::Dictionary& settings) {
    auto encoded = pl::encode(pl::Value(settings), pl::Format::Xml);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
}

// The body lines of a received message, after the blank line.
std::vector<std::string> bodyLines(const std::string& data) {
    // The first "\n\n" ends the headers, as the server stores each line with a bare LF. A message
    // without a blank line is not expected here.
    std::vector<std::string> lines;
    std::istringstream text(data.substr(data.find("\n\n") + 2));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string decodeBody(const std::string& data) {
    std::string joined;
    for (const std::string& line : bodyLines(data)) {
        joined += line;
    }
    // The lines are joined before decoding because the cut at 76 characters belongs to the mail
    // format, not to the base64 text. The result ends before the first NUL, or is kept whole when
    // there is none.
    auto bytes = decode_base64(joined);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

class AlertMailTest : public ::testing::Test {
  protected:
    // The members exist before this body runs, so the environment variable is set and the loop is
    // ready when the sender is created. The destructor body likewise removes the sender before the
    // loop and the server are destroyed.
    AlertMailTest() {
        std::filesystem::create_directories(root_ / "Library/Preferences");
        AddSMTPClient(loop_);
    }
    ~AlertMailTest() override { RemoveSMTPClient(); }

    // The port is the one the kernel gave this fixture's server. A later call rewrites the file,
    // and sendSMTPMessage reads it anew, so the new settings hold from the next send.
    void configure(pl::Dictionary extra) {
        pl::Dictionary settings = {{"SMTPServerAddr", pl::Value("127.0.0.1")},
                                   {"SMTPServerPort", pl::Value(int(smtp_.port()))},
                                   {"EmailSender", pl::Value("av@example.org")}};
        settings.merge(extra);
        writeSettings(root_ / "Library/Preferences/com.tavrel.kvq.plist", settings);
    }

    bool runUntilMails(std::size_t count, std::chrono::milliseconds timeout) {
        return loop_.runUntil([&] { return smtp_.mails().size() >= count; }, timeout);
    }

    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
    RunLoop loop_;
    testing::LoopbackSmtpServer smtp_;
};

TEST_F(AlertMailTest, EachRecipientGetsItsOwnMessageOnTheConfiguredPort) {
    configure({{"EmailRecipient", pl::Value("first@example.org")},
               {"EmailRecipientList", pl::Value(pl::Array{pl::Value("second@example.org")})}});
    // With the line feed added by ss_msg_threat the body is 201 bytes, which makes 268 base64
    // characters: three lines of 76 and one of 40. The line cut is thus really exercised.
    std::string text(200, 'x');
    RecordQueue queue;
    auto record = notification::makeLogRecord(4, 0);
    notification::setLogText(record, text);
    queue.push_back(record);
    ss_msg_threat(queue);
    EXPECT_TRUE(queue.empty());
    ASSERT_TRUE(runUntilMails(2, 10s));
    auto mails = smtp_.mails();
    EXPECT_EQ(mails[0].to, "first@example.org");
    EXPECT_EQ(mails[1].to, "second@example.org");
    for (const auto& mail : mails) {
        EXPECT_EQ(mail.from, "av@example.org");
        EXPECT_NE(mail.data.find("Subject: Tavrel Anti-Virus THREAT ALERT from "),
                  std::string::npos);
        EXPECT_NE(mail.data.find("Content-Transfer-Encoding: base64"), std::string::npos);
        for (const std::string& line : bodyLines(mail.data)) {
            EXPECT_LE(line.size(), 76u);
        }
        // Text and line feed are the whole body: this record's source is not the on-demand one, so
        // no header line is put in front.
        EXPECT_EQ(decodeBody(mail.data), text + "\n");
    }
}

TEST_F(AlertMailTest, AnEmptyErrorQueueSendsNothingAndErrorsNameTheirCause) {
    configure({{"EmailRecipient", pl::Value("admin@example.org")}});
    RecordQueue queue;
    // This call must send nothing; the two records queued next share one mail, so a total of
    // exactly one covers both rules.
    ss_msg_error(queue);
    queue.push_back(notification::makeFatalRecord(0, notification::Source::ScanServer, 0));
    queue.push_back(notification::makeFatalRecord(1, notification::Source::ScanServer, 0));
    ss_msg_error(queue);
    ASSERT_TRUE(runUntilMails(1, 10s));
    tavrel::testing::runToShowNothingHappens(loop_, 300ms);
    auto mails = smtp_.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].data.find("Subject: Tavrel Anti-Virus ERROR ALERT from "),
              std::string::npos);
    std::string body = decodeBody(mails[0].data);
    // No table is loaded here, so the keys themselves are the texts. The report line must stand at
    // position 0, and the two error texts follow one another with nothing between them.
    EXPECT_EQ(body.find("Tavrel Anti-Virus report from computer "), 0u);
    EXPECT_NE(body.find("Error: virus data corrupt or not available"
                        "Error: fatal error detected in Tavrel Anti-Virus installation"),
              std::string::npos);
}

TEST_F(AlertMailTest, A550IsNotRetriedAndOtherFailuresAreTriedSixTimes) {
    configure({{"EmailRecipient", pl::Value("admin@example.org")}});
    struct Case {
        int code;
        int attempts;
    };
    for (Case test : {Case{550, 1}, Case{451, 6}}) {
        SCOPED_TRACE(test.code);
        // The server lives through both rounds and its count keeps growing, so each round measures
        // the difference from its own start.
        int before = smtp_.sessions();
        smtp_.refuseRecipientsWith(test.code);
        log::ScopedLogCapture capture;
        // "eA==" is the base64 form of "x"; the body does not matter here.
        gSMTPClient()->sendSMTPMessage("eA==", SMTPMessageType::Error);
        // Six attempts are the first try and kMaxRetries = 5 more, with five pauses of 1 s between
        // them, so about 5 s of the 10 s allowed are used.
        loop_.runUntil([&] { return smtp_.sessions() - before >= test.attempts; }, 10s);
        // The wait must be longer than kRetryDelay, 1 s, or a wrongly scheduled further attempt
        // would come after the check.
        tavrel::testing::runToShowNothingHappens(loop_, 1500ms); // no further attempt comes
        EXPECT_EQ(smtp_.sessions() - before, test.attempts);
        ASSERT_FALSE(capture.messages().empty());
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the error number and texts open.
        EXPECT_EQ(capture.messages()[0].rfind("Tavrel SMTP Client Error: ", 0), 0u);
    }
}

TEST_F(AlertMailTest, AddressesThatCouldInjectCommandsAreRefused) {
    // The values cover a CRLF together with brackets, a lone LF, and brackets alone, so a check
    // for just one of these would not pass.
    for (const char* bad :
         {"x@example.org>\r\nRCPT TO:<victim@example.org", "a\nb@example.org", "<a@example.org>"}) {
        SCOPED_TRACE(bad);
        configure({{"EmailRecipient", pl::Value(bad)}});
        log::ScopedLogCapture capture;
        gSMTPClient()->sendSMTPMessage("eA==", SMTPMessageType::Threat);
        ASSERT_TRUE(loop_.runUntil([&] { return !capture.messages().empty(); }, 10s));
        tavrel::testing::runToShowNothingHappens(loop_, 200ms);
        // The address is refused before any connection is made, and the single log line is
        // expected to name the reason without the address itself.
        EXPECT_EQ(smtp_.sessions(), 0);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{
                      "Refusing the mail recipient: it holds a line break or an angle bracket"});
    }
}

} // namespace
} // namespace tavrel
