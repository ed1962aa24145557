// The content and streaming layers in the real engine, driven through its owner's interface with a
// recording scan callback: what is held and until when, what is scanned, what a threat answer
// puts in the response's place, and which streams flow unscanned.
#include "platform/log/capture.h"
#include "web/engine/business_logic_helper.h"
#include "web/engine/engine.h"
#include "web/engine/exception.h"
#include "web/engine/http/http_transaction.h"
#include "web/engine/layers/content_logic.h"
#include "web/engine/tests/engine_driver.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using enginetest::Driver;

// Plays client, server and scanner around one engine and compares what the client has received
// after each step. ContentEngine sends the request on when it is built; a test then feeds response
// bytes with server(), moves them with pump() and reads sentToClient. recordScan keeps each scan's
// token and bytes, and answer() returns a verdict under that token. Two tables of cases cover the
// holding rules and the streams, and two tests use the layers without an engine.
struct Scan {
    std::uint32_t token;
    std::string bytes;
    std::string name;
};

// `start` is what the callback returns: false declines the scan, and the response is then released
// without an answer.
struct Scans {
    std::vector<Scan> made;
    bool start = true;
};

bool recordScan(void* context, std::uint32_t token, const char* bytes, std::uint64_t count,
                const char* name) {
    auto* scans = static_cast<Scans*>(context);
    // The bytes are copied by count, because a payload may contain zeros and the tests compare it
    // after the callback has returned.
    scans->made.push_back({token, std::string(bytes, count), name});
    return scans->start;
}

const ScanResults kClean{ZTK::kScanKindContent, true, nullptr, 0, nullptr, nullptr, nullptr};
// The threat's name reappears in the log line that the block writes.
const ScanResults kThreat{
    ZTK::kScanKindContent, false, "Test-File/Standard", 0, nullptr, nullptr, nullptr};

constexpr std::uint64_t kLimit = ZTK::kDefaultMaxContentScanSize;
const std::string kGet = "GET /file HTTP/1.1\r\nHost: 198.51.100.10\r\n\r\n";
const std::string kRangeGet =
    "GET /file HTTP/1.1\r\nHost: 198.51.100.10\r\nRange: bytes=100-199\r\n\r\n";
constexpr const char* kUrl = "http://198.51.100.10/file";

// Each field brings its own line end; the last one added here closes the head.
std::string head(const std::string& fields, const char* status = "200 OK") {
    return std::string("HTTP/1.1 ") + status + "\r\n" + fields + "\r\n";
}

std::string lengthHead(std::uint64_t length) {
    return head("Content-Length: " + std::to_string(length) + "\r\n");
}

// The length is fixed at 100, so a range passed in has to span 100 bytes, as 100-199 and 0-99 do.
std::string partialHead(const char* range) {
    return head(std::string("Content-Range: ") + range + "\r\nContent-Length: 100\r\n",
                "206 Partial Content");
}

// The size line is in hex and the data is followed by a line end: chunk(1) is "1", line end, "c",
// line end, 6 bytes in all.
std::string chunk(std::size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line + std::string(size, 'c') + "\r\n";
}

// The engine with its own layers, a scan callback, and the request already passed on.
struct ContentEngine {
    explicit ContentEngine(const std::string& request)
        : driver(Driver::Address::Early, Driver::Layers::Real) {
        // A limit of 0 keeps the default, which is why the cases are sized by kLimit. The callback
        // holds a pointer to this object's `scans`, so the object has to stay where it is.
        driver.handle().registerScanCallback(recordScan, &scans, 0);
        driver.client(request);
        driver.pump();
    }
    void answer(const ScanResults& results) {
        // A failure here returns from answer() only; the calling test goes on.
        ASSERT_EQ(scans.made.size(), 1u);
        driver.handle().scan_result(scans.made[0].token, &results);
        driver.pump();
    }

    Driver driver;
    Scans scans;
};

// `pieces` and `given` run in parallel and need the same length, as the test indexes both with one
// counter. The sizes in `given` are cumulative and include the head and any chunk framing.
struct HoldCase {
    const char* name;
    std::string request;
    std::vector<std::string> pieces; // what the server sends, each followed by a pump
    std::vector<std::size_t> given;  // what the client has after each piece (bytes of all pieces)
    bool scanned;
    std::string payload; // what the scan is given
};

// The 206 cases vary one thing at a time. A range starting at byte 100 is released at its head, in
// either spelling; one starting at byte 0 is held, and so is one the request did not ask for. A
// partial response that arrives complete in a single input is held and scanned too.
std::vector<HoldCase> holdCases() {
    const std::string body100(100, 'b');
    const std::string overLimit(kLimit + 1, 'o');
    const std::string atLimit(kLimit, 'a');
    const std::string chunkedHead = head("Transfer-Encoding: chunked\r\n");
    // Two halves bring the payload to the limit, and it is still held although the framing takes
    // the raw bytes beyond it: only payload counts. The single byte of chunk(1) then releases
    // everything.
    const std::string half = chunk(kLimit / 2);
    const std::size_t partial = partialHead("bytes 100-199/1000").size();
    const std::size_t partialEquals = partialHead("bytes=100-199/1000").size();
    // The 5 is the closing "0" chunk with its two line ends. The case subtracts it again to get
    // what the client has once chunk(1) has passed the limit.
    const std::size_t chunkedAll = chunkedHead.size() + 2 * half.size() + chunk(1).size() + 5;
    return {
        {"100 bytes held until the answer", kGet, {lengthHead(100) + body100}, {0}, true, body100},
        {"Content-Length one over the limit released at the head",
         kGet,
         {lengthHead(kLimit + 1), overLimit},
         {lengthHead(kLimit + 1).size(), lengthHead(kLimit + 1).size() + overLimit.size()},
         false,
         ""},
        {"Content-Length exactly the limit held and scanned",
         kGet,
         {lengthHead(kLimit), atLimit},
         {0, 0},
         true,
         atLimit},
        {"chunked held up to the limit, released past it",
         kGet,
         {chunkedHead, half, half, chunk(1), "0\r\n\r\n"},
         {0, 0, 0, chunkedAll - 5, chunkedAll},
         false,
         ""},
        {"206 bytes 100-199 released at its head",
         kRangeGet,
         {partialHead("bytes 100-199/1000"), body100},
         {partial, partial + 100},
         false,
         ""},
        {"206 bytes=100-199 released at its head",
         kRangeGet,
         {partialHead("bytes=100-199/1000"), body100},
         {partialEquals, partialEquals + 100},
         false,
         ""},
        {"206 bytes 0-99 held and scanned",
         kRangeGet,
         {partialHead("bytes 0-99/1000"), body100},
         {0, 0},
         true,
         body100},
        {"206 bytes=0-99 held and scanned",
         kRangeGet,
         {partialHead("bytes=0-99/1000"), body100},
         {0, 0},
         true,
         body100},
        {"206 without a Range in the request held and scanned",
         kGet,
         {partialHead("bytes 100-199/1000"), body100},
         {0, 0},
         true,
         body100},
        {"206 complete in one input scanned",
         kRangeGet,
         {partialHead("bytes 100-199/1000") + body100},
         {0},
         true,
         body100},
        {"an empty body passes unscanned",
         kGet,
         {lengthHead(0)},
         {lengthHead(0).size()},
         false,
         ""},
        {"a head in pieces is held",
         kGet,
         {"HTTP/1.1 200 OK\r\nContent-", "Length: 100\r\n\r\n", body100},
         {0, 0, 0},
         true,
         body100},
    };
}

TEST(ContentBusinessLogicTest, HoldsUntilTheScanOrReleasesByTheRules) {
    for (const HoldCase& c : holdCases()) {
        SCOPED_TRACE(c.name);
        ContentEngine engine(c.request);
        std::string sent;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The engine must take the whole piece at once, or the sizes expected below would not
            // match.
            ASSERT_EQ(engine.driver.server(c.pieces[i]), c.pieces[i].size());
            sent += c.pieces[i];
            engine.driver.pump();
            EXPECT_EQ(engine.driver.sentToClient.size(), c.given[i]) << "after piece " << i;
        }
        // Whatever was let through so far has to be an unchanged beginning of the response.
        EXPECT_EQ(engine.driver.sentToClient, sent.substr(0, engine.driver.sentToClient.size()));
        ASSERT_EQ(engine.scans.made.size(), c.scanned ? 1u : 0u);
        if (c.scanned) {
            // The scan gets the body alone, without the head, under the URL put together from Host
            // and path.
            EXPECT_EQ(engine.scans.made[0].bytes, c.payload);
            EXPECT_EQ(engine.scans.made[0].name, kUrl);
            engine.answer(kClean);
        }
        // Held or not, the client ends up with exactly the bytes the server sent.
        EXPECT_EQ(engine.driver.sentToClient, sent);
    }
}

TEST(ContentBusinessLogicTest, ThreatGivesTheBlockPageAndNoneOfTheResponse) {
    // The capture starts before the engine, so that the block's message falls inside it.
    tavrel::log::ScopedLogCapture capture;
    ContentEngine engine(kGet);
    const std::string response = lengthHead(100) + std::string(100, 'b');
    engine.driver.server(response);
    engine.driver.pump();
    EXPECT_EQ(engine.driver.sentToClient, "");
    engine.answer(kThreat);
    // A reference, so it shows what the client has after the answer; nothing had reached it
    // before.
    const std::string& page = engine.driver.sentToClient;
    EXPECT_TRUE(page.starts_with("HTTP/1.1 403 Forbidden\r\n")) << page.substr(0, 80);
    EXPECT_NE(page.find("BLOCK_SCAN"), std::string::npos);
    EXPECT_EQ(page.find(std::string(100, 'b')), std::string::npos);
    // Other messages may be captured as well, so only the blocking ones are compared: there must
    // be exactly one.
    std::vector<std::string> blocking;
    for (const std::string& message : capture.messages()) {
        if (message.starts_with("Content blocking URL=")) {
            blocking.push_back(message);
        }
    }
    EXPECT_EQ(blocking, (std::vector<std::string>{std::string("Content blocking URL=") + kUrl +
                                                  " threat=Test-File/Standard\n"}));
}

TEST(ContentBusinessLogicTest, DeclinedScanReleasesAtOnce) {
    ContentEngine engine(kGet);
    // recordScan reads this at each call, so setting it after the request has gone out is early
    // enough.
    engine.scans.start = false;
    const std::string response = lengthHead(100) + std::string(100, 'b');
    engine.driver.server(response);
    engine.driver.pump();
    // The scan was asked for once and declined; no answer follows, yet the response is already
    // out.
    EXPECT_EQ(engine.scans.made.size(), 1u);
    EXPECT_EQ(engine.driver.sentToClient, response);
}

// A scan callback that completes another connection's response, whose scan is then started
// inside it: what it was given for its own response is still that response when the inner
// scan is done.
struct NestedScan {
    ContentEngine* inner = nullptr;
    std::string innerResponse;
    std::string outerBytes;
};

bool scanAfterNestedOne(void* context, std::uint32_t, const char* bytes, std::uint64_t count,
                        const char*) {
    auto* nested = static_cast<NestedScan*>(context);
    // The inner response goes in before the outer bytes are copied. If both connections shared one
    // buffer, the copy taken on the next line would hold the inner payload.
    nested->inner->driver.server(nested->innerResponse);
    nested->outerBytes.assign(bytes, count);
    // Declining ends the outer scan here, so no answer is owed for it.
    return false;
}

TEST(ContentBusinessLogicTest, ScanStartedInsideAnotherKeepsBothCopies) {
    ContentEngine inner(kGet);
    ContentEngine outer(kGet);
    // Different letters and lengths, 300 against 200, make any mixing of the two payloads visible.
    NestedScan nested{&inner, lengthHead(300) + std::string(300, 'i'), {}};
    outer.driver.handle().registerScanCallback(scanAfterNestedOne, &nested, 0);
    outer.driver.server(lengthHead(200) + std::string(200, 'o'));
    // Nothing was pumped: the input that completes a response starts its scan by itself.
    ASSERT_EQ(inner.scans.made.size(), 1u);
    EXPECT_EQ(inner.scans.made[0].bytes, std::string(300, 'i'));
    EXPECT_EQ(nested.outerBytes, std::string(200, 'o'));
}

TEST(ContentBusinessLogicTest, ClientInputErrorsAreLoggedAndPassedOn) {
    tavrel::log::ScopedLogCapture capture;
    ZTK::BusinessLogicHelper helper;
    ZTK::ContentBusinessLogic content(helper);
    EXPECT_THROW(content.left(), ZTK::WebEngineException);
    try {
        content.right();
        // Without this, a right() that returned normally would let the test pass.
        ADD_FAILURE() << "no exception";
    } catch (const ZTK::WebEngineException& error) {
        EXPECT_STREQ(error.what(), "ContentBusinessLogic is incomplete");
    }
    // With a transaction chained, left() and right() have something to hand out; before that both
    // raise.
    content.chainTransaction(std::make_unique<ZTK::HTTPTransaction>(helper));
    // Two lengths that disagree make the request invalid, so the parser raises while reading it.
    const std::string badRequest =
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
    EXPECT_THROW(content.left()->input(badRequest.data(), badRequest.size()),
                 ZTK::WebEngineException);
    // The comparison covers the whole test: the input error was logged once, and the two calls on
    // the incomplete layer logged nothing.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"EXCEPTION\n"});
}

TEST(StreamingBusinessLogicTest, WithoutAChainItSaysSo) {
    ZTK::BusinessLogicHelper helper;
    ZTK::StreamingBusinessLogic streaming(helper);
    try {
        streaming.right();
        ADD_FAILURE() << "no exception";
    } catch (const ZTK::WebEngineException& error) {
        EXPECT_STREQ(error.what(), "StreamingBusinessLogic has no chain");
    }
    // The left side fails too when nothing is chained.
    EXPECT_THROW(streaming.left()->bytesAvailable(), ZTK::WebEngineException);
}

struct StreamCase {
    const char* name;
    std::string fields;
    std::string payloadStart;
    bool flows;
};

// Pads the start with one filler byte up to `size`; a start longer than that would be cut.
std::string payload(const std::string& start, std::size_t size) {
    std::string bytes = start;
    bytes.resize(size, '\x55');
    return bytes;
}

// A response without a length (it runs until the server closes), 4096 payload bytes at once.
TEST(StreamingBusinessLogicTest, StreamingMediaFlowsUnscannedOthersStayHeld) {
    // The guesses named in the cases rest on this magic file, so it is set before the first
    // response goes in.
    ZTK::setMagicPath(TAVREL_WEBD_MAGIC_FILE);
    const std::string mpegFrame = "\xff\xfb\x90\x64";
    const std::string binary = "\x01\x02\x03\xfe";
    // The length is given because the bytes contain zeros; without it the string would end after
    // five bytes.
    const std::string flv("FLV\x01\x05\x00\x00\x00\x09", 9);
    const std::string program = "MZ\x90";
    const std::vector<StreamCase> cases = {
        {"audio/mpeg with icy-name guessed audio/mpeg",
         "Content-Type: audio/mpeg\r\nicy-name: radio\r\n", mpegFrame, true},
        {"audio/mpeg with icy-name guessed octet-stream",
         "Content-Type: audio/mpeg\r\nicy-name: radio\r\n", binary, false},
        {"audio/mpeg with icy-name, a program", "Content-Type: audio/mpeg\r\nicy-name: radio\r\n",
         program, false},
        {"audio/mpeg with icy-name and Content-Disposition",
         "Content-Type: audio/mpeg\r\nicy-name: radio\r\nContent-Disposition: attachment\r\n",
         mpegFrame, false},
        {"audio/mpeg without icy-name", "Content-Type: audio/mpeg\r\n", mpegFrame, false},
        {"video/x-flv guessed so", "Content-Type: video/x-flv\r\n", flv, true},
        {"video/x-flv not guessed so", "Content-Type: video/x-flv\r\n", binary, false},
        {"application/flv guessed video/x-flv", "Content-Type: application/flv\r\n", flv, true},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContentEngine engine(kGet);
        const std::string response = head(c.fields) + payload(c.payloadStart, 4096);
        // All but the last byte leaves 4095 payload bytes, one short of what the decision waits
        // for, so even a stream that will flow is still held.
        engine.driver.server(response.substr(0, response.size() - 1));
        engine.driver.pump();
        EXPECT_EQ(engine.driver.sentToClient, "") << "held below 4096 payload bytes";
        // The 4096th byte settles it: a recognised stream goes out whole, everything else stays
        // held.
        engine.driver.server(response.substr(response.size() - 1));
        engine.driver.pump();
        EXPECT_EQ(engine.driver.sentToClient.size(), c.flows ? response.size() : 0u);
        const std::string more(100, '\x55');
        engine.driver.server(more);
        // Without a length only the server's close ends the response, and that is what starts the
        // scan of a held one.
        engine.driver.handle().server().eos();
        engine.driver.pump();
        EXPECT_EQ(engine.scans.made.size(), c.flows ? 0u : 1u);
        if (!c.flows) {
            engine.answer(kClean);
        }
        // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes.
        EXPECT_TRUE(engine.driver.sentToClient == response + more);
    }
}

// Each event reaches the page when the server sends it, not when 4096 bytes or the end came.
TEST(StreamingBusinessLogicTest, ServerSentEventsFlowAsSent) {
    ContentEngine engine(kGet);
    const std::string response = head("Content-Type: text/event-stream\r\n");
    engine.driver.server(response);
    // The head has to reach the client on its own, before any event exists.
    engine.driver.pump();
    std::string expected = response;
    for (const char* event : {"data: one\n\n", "event: tick\ndata: two\n\n"}) {
        engine.driver.server(event);
        engine.driver.pump();
        expected += event;
        // The expected text grows with each event, so one that was delayed or sent twice shows at
        // once.
        EXPECT_EQ(engine.driver.sentToClient, expected);
    }
    EXPECT_EQ(engine.scans.made.size(), 0u);

    // The same type marked as an attachment is treated as a download, and its first event is not
    // let through.
    ContentEngine download(kGet);
    const std::string saved =
        head("Content-Type: text/event-stream\r\nContent-Disposition: attachment\r\n");
    download.driver.server(saved + "data: one\n\n");
    download.driver.pump();
    EXPECT_EQ(download.driver.sentToClient, "") << "a download stays held for its scan";
}

TEST(StreamingBusinessLogicTest, TunnelledRtspAndWindowsMediaPlayersFlow) {
    // These bytes match no media type, so a stream that flows does so for its request and response
    // fields, not for a guess.
    const std::string binary = "\x01\x02\x03\xfe";
    struct PlayerCase {
        const char* name;
        std::string request;
        std::string fields;
        bool flows;
    };
    // The last case differs from the second only in its User-Agent: type and server do not suffice
    // without the right player.
    const std::vector<PlayerCase> cases = {
        {"RTSP tunnelled to an AVTECH player",
         "GET /s HTTP/1.1\r\nHost: a\r\nAccept: application/x-rtsp-tunnelled\r\n"
         "User-Agent: AVTECH/1\r\n\r\n",
         "Content-Type: application/x-rtsp-tunnelled\r\n", true},
        {"MMS framed to an NSPlayer from Cougar",
         "GET /s HTTP/1.1\r\nHost: a\r\nUser-Agent: NSPlayer/9.0\r\n\r\n",
         "Content-Type: application/x-mms-framed\r\nServer: Cougar/9.0\r\n", true},
        {"ASF header to an NSPlayer from Rex",
         "GET /s HTTP/1.1\r\nHost: a\r\nUser-Agent: NSPlayer/9.0\r\n\r\n",
         "Content-Type: application/vnd.ms.wms-hdr.asfv1\r\nServer: Rex/2\r\n", true},
        {"MMS framed to another player",
         "GET /s HTTP/1.1\r\nHost: a\r\nUser-Agent: Other/1\r\n\r\n",
         "Content-Type: application/x-mms-framed\r\nServer: Cougar/9.0\r\n", false},
    };
    for (const PlayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ContentEngine engine(c.request);
        const std::string response = head(c.fields) + payload(binary, 4096);
        // Head and 4096 payload bytes go in together, enough for the decision after a single pump.
        engine.driver.server(response);
        engine.driver.pump();
        EXPECT_EQ(engine.driver.sentToClient.size(), c.flows ? response.size() : 0u);
    }
}

} // namespace
