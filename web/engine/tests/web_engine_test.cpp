// The engine through its owner's interface: which chain the first bytes of a connection get, how
// long it waits for them, what it logs when it ends, and how many bytes it keeps that nobody takes.

#include "platform/log/capture.h"
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/tests/engine_driver.h"
#include "web/engine/time_value.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

using enginetest::Driver;

const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n";

std::string tlsHeaderAnnouncing(std::size_t recordLength) {
    return std::string{
        22, 3, 1, static_cast<char>(recordLength >> 8), static_cast<char>(recordLength & 0xFF),
        1,  0, 0};
}

// What the first client bytes, with nothing after them, lead to.
struct FirstBytesCase {
    const char* name;
    std::string client;
    bool chain;           // a chain was built and the bytes reached the server once
    int httpTransactions; // HTTP transaction stacks made
    bool raises;
};

class FirstBytesTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FirstBytesTest, ClientBytesChooseTheChainOrWait) {
    const std::vector<FirstBytesCase> cases = {
        {"line ends before a request line", "\r\n" + kRequest, true, 1, false},
        {"request line", kRequest, true, 1, false},
        {"partial request line", "GET /index.html HT", false, 0, false},
        {"TLS header announcing more than came", tlsHeaderAnnouncing(512), false, 0, false},
        {"2067 printable bytes", std::string(2067, 'a'), false, 0, false},
        {"5000 printable bytes", std::string(5000, 'a'), false, 0, false},
        {"head limit of printable bytes", std::string(ZTK::kMaxHeadBytes, 'a'), false, 0, false},
        {"past the head limit", std::string(ZTK::kMaxHeadBytes + 1, 'a'), false, 0, true},
        {"5000 bytes holding a NUL", std::string(2500, 'a') + '\0' + std::string(2499, 'b'), false,
         0, false},
        {"a line that is not HTTP", "SSH-2.0-client\r\n", true, 0, false},
        // Lines a server may take for requests, which no check could read: the connection ends.
        {"a request line holding a raw 0xff", "GET /rp\xff HTTP/1.1\r\nHost: bad.test\r\n\r\n",
         false, 0, true},
        {"a request line holding a control byte", "GET /rp\x01 HTTP/1.1\r\n\r\n", false, 0, true},
        {"a blank in the resource", "GET /r p HTTP/1.1\r\n\r\n", false, 0, true},
        {"an HTTP/0.9 request", "GET /rp\r\n", false, 0, true},
    };
    for (const FirstBytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        bool raised = false;
        try {
            driver.client(c.client, GetParam());
        } catch (const ZTK::WebEngineException&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises);
        if (raised) {
            continue;
        }
        EXPECT_EQ(driver.handle().server().bytesAvailable() != 0, c.chain);
        EXPECT_EQ(driver.handle().client().bytesAvailable(), 0u);
        driver.pump();
        EXPECT_EQ(driver.sentToServer, c.chain ? c.client : "");
        EXPECT_EQ(driver.recorder.ipLayersMade, c.chain ? 1 : 0);
        EXPECT_EQ(driver.recorder.urlLayersMade, c.httpTransactions);
    }
}

TEST_P(FirstBytesTest, PartialLineWaitsWithNothingAvailableThenGoesWhole) {
    Driver driver;
    driver.client("GET /index.html HT", GetParam());
    driver.server("early server bytes", GetParam());
    EXPECT_EQ(driver.handle().client().bytesAvailable(), 0u);
    EXPECT_EQ(driver.handle().server().bytesAvailable(), 0u);
    EXPECT_EQ(driver.recorder.ipLayersMade, 0);

    driver.client("TP/1.1\r\nHost: example.com\r\n\r\n", GetParam());
    driver.pump();
    EXPECT_EQ(driver.sentToServer, kRequest);
    EXPECT_EQ(driver.recorder.urlLayersMade, 1);
}

TEST_P(FirstBytesTest, ServerSpeakingFirstGetsPassThrough) {
    Driver driver;
    driver.server("220 mail.example.com ready\r\n", GetParam());
    driver.pump();
    EXPECT_EQ(driver.sentToClient, "220 mail.example.com ready\r\n");
    EXPECT_EQ(driver.recorder.ipLayersMade, 1);
    driver.client("EHLO client\r\n", GetParam());
    driver.pump();
    EXPECT_EQ(driver.sentToServer, "EHLO client\r\n");
    EXPECT_EQ(driver.recorder.urlLayersMade, 0);
}

TEST_P(FirstBytesTest, PartialLineThenClientCloseBuildsNoChain) {
    Driver driver;
    driver.client("GET /index.html HT", GetParam());
    driver.handle().client().eos();
    driver.pump();
    EXPECT_EQ(driver.sentToServer, "");
    EXPECT_EQ(driver.recorder.ipLayersMade, 0);
}

INSTANTIATE_TEST_SUITE_P(Splits, FirstBytesTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Whole" : "ByteByByte"; });

TEST(WebEngineTest, ChainBuiltAfterClientCloseEndsItsClientSide) {
    Driver driver;
    driver.handle().client().eos();
    driver.server("220 ready\r\n");
    driver.pump();
    EXPECT_EQ(driver.sentToClient, "220 ready\r\n");
    EXPECT_FALSE(driver.handle().client().needsInput());
    EXPECT_TRUE(driver.handle().server().isEos());
}

TEST(WebEngineTest, ClientIsEosOnlyOnceItsBytesAreDelivered) {
    Driver driver;
    driver.client(kRequest);
    driver.pump();
    driver.server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    driver.handle().server().eos();
    EXPECT_FALSE(driver.handle().client().isEos());
    driver.pump();
    EXPECT_EQ(driver.sentToClient, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(driver.handle().client().isEos());
    EXPECT_FALSE(driver.handle().isBroken());
}

// "Finished (0x...): total=...bytes, lifetime=...ms, firstResponse=...ms,
// businessLogicDelay=...ms, timeInCache=...ms" at debug level.
struct Finished {
    long long total, lifetime, firstResponse, businessLogicDelay, timeInCache;
};

std::vector<Finished> finishedLines(const tavrel::log::ScopedLogCapture& capture) {
    static const std::regex line(
        "Finished \\(0x[0-9a-f]+\\): total=(\\d+)bytes, lifetime=(\\d+)ms, "
        "firstResponse=(\\d+)ms, businessLogicDelay=(\\d+)ms, "
        "timeInCache=(\\d+)ms");
    std::vector<Finished> found;
    for (const tavrel::log::Entry& entry : capture.records()) {
        std::smatch match;
        if (entry.level == tavrel::log::Level::Debug &&
            std::regex_match(entry.message, match, line)) {
            found.push_back({std::stoll(match[1]), std::stoll(match[2]), std::stoll(match[3]),
                             std::stoll(match[4]), std::stoll(match[5])});
        }
    }
    return found;
}

// Waits until the monotonic clock has moved on by at least milliseconds.
void letTimePass(std::int64_t milliseconds) {
    const ZTK::Time start = ZTK::Time::monotonic();
    while ((ZTK::Time::monotonic() - start).milliseconds() < milliseconds) {
    }
}

TEST(WebEngineStatisticsTest, EngineWithoutTrafficLogsOnlyItsLifetime) {
    tavrel::log::ScopedLogCapture capture;
    ZTK::newWebEngine().reset();
    const std::vector<Finished> lines = finishedLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].total, 0);
    EXPECT_EQ(lines[0].firstResponse, 0);
    EXPECT_EQ(lines[0].businessLogicDelay, 0);
    EXPECT_EQ(lines[0].timeInCache, 0);
}

class AnswerRecorder : public ZTK::ScanResultHandler {
  public:
    void scan_result(const ScanResults&) override { ++answers; }
    int answers = 0;
};

TEST(WebEngineStatisticsTest, LateAnswerIsTheBusinessLogicDelay) {
    tavrel::log::ScopedLogCapture capture;
    {
        Driver driver;
        AnswerRecorder handler;
        ASSERT_TRUE(driver.engine().BLHelper().lookupIP(enginetest::kDestination, &handler));
        driver.client(kRequest);
        driver.pump();
        letTimePass(3);
        driver.server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        letTimePass(3);
        const ScanResults answer{ZTK::kScanKindIP, true, "", 0, nullptr, "", ""};
        driver.handle().scan_result(0, &answer);
        EXPECT_EQ(handler.answers, 1);
        driver.pump();
    }
    const std::vector<Finished> lines = finishedLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].total, 40);
    EXPECT_GE(lines[0].firstResponse, 3);
    EXPECT_GE(lines[0].businessLogicDelay, lines[0].firstResponse + 3);
    EXPECT_GE(lines[0].lifetime, lines[0].businessLogicDelay);
}

// Bytes nobody reports available are kept up to the head limit, then input raises.
struct FloodCase {
    const char* name;
    std::string before; // client bytes first, then the server's
    std::string serverBefore;
};

TEST(WebEngineBoundsTest, UnsolicitedServerBytesRaiseAtTheLimit) {
    const std::vector<FloodCase> cases = {
        {"before the chain exists", "GET /index.html HT", ""},
        {"after a finished exchange", kRequest, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    const std::size_t piece = 64 * 1024;
    const std::string flood(piece, 'x');
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.client(c.before);
        driver.server(c.serverBefore);
        driver.pump();
        std::size_t fed = 0;
        bool raised = false;
        try {
            while (fed < 10 * 1024 * 1024) {
                fed += driver.server(flood);
                driver.pump();
            }
        } catch (const ZTK::WebEngineException&) {
            raised = true;
        }
        EXPECT_TRUE(raised);
        EXPECT_LE(fed, ZTK::kMaxHeadBytes);
        EXPECT_GT(fed + piece, ZTK::kMaxHeadBytes);
    }
}

} // namespace
