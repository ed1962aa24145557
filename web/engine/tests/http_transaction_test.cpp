// HTTP connections through the engine: transactions in order, their URIs, interim responses,
// protocol switches, and which client bytes start a new HTTP transaction.

#include "platform/log/capture.h"
#include "web/engine/exception.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/tests/engine_driver.h"
#include "web/engine/uri.h"

#include <gtest/gtest.h>

namespace {

using enginetest::Driver;

// Both texts end exactly where their headers say: kGet has no body, and kOk's Content-Length of 2
// covers "ok". Bytes a test appends to either therefore belong to whatever comes next on the
// connection.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Both requests arrive in one call and must leave for the server in the same order, each with a
// URL layer of its own. The responses are then cut at an awkward place to show that the split
// changes nothing in what the client gets.
TEST(HTTPTransactionTest, PipelinedRequestsGoInOrderAndResponsesWaitTheirTurn) {
    Driver driver;
    const std::string second = "GET /b HTTP/1.1\r\nHost: example.com\r\n\r\n";
    driver.client(kGet + second);
    driver.pump();
    EXPECT_EQ(driver.sentToServer, kGet + second);
    EXPECT_EQ(driver.recorder.urlLayersMade, 2);

    const std::string firstResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    const std::string secondResponse = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    // The status line with its line end takes 17 characters, so 30 characters stop inside the name
    // Content-Length: the engine has seen "Content-Lengt" and cannot know the body's size yet.
    driver.server(firstResponse.substr(0, 30));
    driver.pump();
    // How much of an unfinished header is passed on is left open. A prefix of the response is
    // accepted, and so is nothing at all; only bytes that differ from the response would fail.
    EXPECT_TRUE(firstResponse.starts_with(driver.sentToClient));
    // The end of the first response and all of the second come in one piece, so the engine has to
    // find the border between them from Content-Length: 5.
    driver.server(firstResponse.substr(30) + secondResponse);
    driver.pump();
    EXPECT_EQ(driver.sentToClient, firstResponse + secondResponse);
    EXPECT_TRUE(driver.recorder.urlLayers.empty()); // both done and purged
}

struct UriCase {
    const char* name;
    std::string request;
    std::string uri;
};

// The URI is read from the live exchange, right after the request has gone in and without a pump.
TEST(HTTPTransactionTest, UriComesFromHostOrDestination) {
    // What the cases pin down: the port of a Host header is dropped, while CONNECT keeps its port
    // and gets the https scheme and no path. Without a Host the connection's destination stands
    // in. An absolute resource wins over Host for GET, but for OPTIONS the Host wins and the path
    // becomes "/".
    const std::vector<UriCase> cases = {
        {"Host with a port", "GET /a HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
         "http://example.com/a"},
        {"no Host", "GET /a HTTP/1.1\r\n\r\n",
         std::string("http://") + enginetest::kDestination + "/a"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n", "http://example.com/"},
        {"OPTIONS absolute", "OPTIONS http://other.example/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "http://example.com/"},
        {"absolute resource", "GET http://other.example/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "http://other.example/x"},
        {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
         "https://example.com:443"},
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.client(c.request);
        // This has to be an ASSERT: the next line indexes the first layer, which must exist.
        ASSERT_EQ(driver.recorder.urlLayers.size(), 1u);
        EXPECT_EQ(ZTK::exchangeOf(*driver.recorder.urlLayers[0]).getUri().fullUri(), c.uri);
    }
}

// Every 1xx but 101 is interim, whatever the request: the final response follows it.
struct InterimCase {
    const char* name;
    std::string request;
    // May hold more than one interim response, as in the "100 and 103" case; it goes to the engine
    // directly in front of kOk.
    std::string interim;
};

TEST(HTTPTransactionTest, InterimResponsesAreFollowedByTheFinalOne) {
    const std::string post = "POST /up HTTP/1.1\r\nHost: example.com\r\nContent-Length: 2\r\n";
    const std::vector<InterimCase> cases = {
        {"100 to a POST with Expect", post + "Expect: 100-Continue\r\n\r\nhi",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"100 to a PUT", "PUT /up HTTP/1.1\r\nHost: example.com\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"100 to an HTTP/1.0 request", "POST /up HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"100 to a GET", kGet, "HTTP/1.1 100 Continue\r\n\r\n"},
        {"102 to a GET", kGet, "HTTP/1.1 102 Processing\r\n\r\n"},
        {"103 then 200", kGet, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"},
        {"100 and 103", kGet, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"},
    };
    for (const InterimCase& c : cases) {
        // The value is handed to the driver as its piece size: 0 sends the bytes whole, 1 sends
        // them one at a time. The second form puts a break at every position, also inside the
        // blank line that separates an interim response from the final one.
        for (const std::size_t pieces : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (pieces == 0 ? " whole" : " byte by byte"));
            Driver driver;
            driver.client(c.request);
            driver.pump();
            ASSERT_EQ(driver.sentToServer, c.request);
            driver.server(c.interim + kOk, pieces);
            // The layer is examined before the next pump, since a pump may purge a finished
            // exchange, as the pipelining test shows. One layer also means that the interim
            // response did not use up the transaction.
            ASSERT_EQ(driver.recorder.urlLayers.size(), 1u);
            const ZTK::Response& response =
                ZTK::exchangeOf(*driver.recorder.urlLayers[0]).getResponse();
            // The exchange has to end up with the final response's code, not with the 100, 102 or
            // 103 that came before it.
            EXPECT_EQ(response.getCode(), "200");
            // Eight bytes are more room than the two-byte body needs, so stray bytes counted as
            // body would show. The resize then cuts the buffer to the number of bytes content()
            // reports.
            std::string payload(8, '\0');
            payload.resize(
                driver.recorder.urlLayers[0]->left()->content(payload.data(), payload.size(), 0));
            EXPECT_EQ(payload, "ok");
            driver.pump();
            // The interim responses are not swallowed: the client gets them unchanged, ahead of
            // the final response.
            EXPECT_EQ(driver.sentToClient, c.interim + kOk);
            // The next request starts a transaction of its own.
            driver.client(kGet);
            // urlLayersMade counts the layers ever made, so it reaches 2 whether or not the first
            // one is still there.
            EXPECT_EQ(driver.recorder.urlLayersMade, 2);
        }
    }
}

struct SwitchCase {
    const char* name;
    std::string response;
    // True if the response ends HTTP on this connection, so that later bytes of either side are
    // carried along unread.
    bool passesThrough;
};

// The Upgrade value makes no difference, nor does its case: the 101 alone decides. The 200 case
// carries the same Upgrade header and must leave the connection in HTTP.
TEST(HTTPTransactionTest, AnyOneHundredOneMakesTheRestPassThrough) {
    const std::vector<SwitchCase> cases = {
        {"101 websocket", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true},
        {"101 WebSocket", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n\r\n", true},
        {"101 h2c", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", true},
        {"200 with Upgrade", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
         false},
    };
    const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: example.com\r\nUpgrade: "
                                "websocket\r\nConnection: Upgrade\r\n\r\n";
    // A hex escape takes in every hex digit that follows it. This one stops after 05 because "h"
    // is not such a digit, so the five letters stay intact.
    const std::string frames = "\x81\x05hello";
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.client(upgrade);
        driver.pump();
        // The frames come in the same piece as the 101, so the engine must switch in the middle of
        // a piece. The 200 gets none, because with Content-Length: 0 they would belong to no
        // response.
        driver.server(c.response + (c.passesThrough ? frames : ""));
        driver.pump();
        EXPECT_EQ(driver.sentToClient, c.response + (c.passesThrough ? frames : ""));
        driver.client(kGet);
        driver.pump();
        // The request reaches the server either way, so these bytes alone do not show how the
        // engine took it. The layer count below does: 1 if it passed through, 2 if it was read as
        // HTTP.
        EXPECT_EQ(driver.sentToServer, upgrade + kGet);
        EXPECT_EQ(driver.recorder.urlLayersMade, c.passesThrough ? 1 : 2);
        // After a 101 all of this reaches the client. In HTTP the response ends after the two
        // bytes of "ok", and "more" must not follow it to the client.
        driver.server(kOk + "more");
        driver.pump();
        EXPECT_EQ(driver.sentToClient.ends_with(c.passesThrough ? kOk + "more" : kOk), true);
    }
}

TEST(HTTPTransactionTest, SwitchIsLoggedAsDebugLines) {
    tavrel::log::ScopedLogCapture capture;
    Driver driver;
    // The request asks for no upgrade; the response alone brings about the logged change.
    driver.client("GET /chat HTTP/1.1\r\nHost: example.com\r\n\r\n");
    driver.pump();
    driver.server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    std::vector<std::string> lines;
    for (const auto& entry : capture.records()) {
        // Filtering by level and prefix keeps other records written during the exchange out of the
        // count.
        if (entry.level == tavrel::log::Level::Debug && entry.message.starts_with("XDBGOUT: ")) {
            lines.push_back(entry.message);
        }
    }
    ASSERT_EQ(lines.size(), 2u);
    // The expected text stops at the parenthesis before the source line number, so edits that
    // shift lines in the handler do not break the test.
    EXPECT_TRUE(lines[0].starts_with("XDBGOUT: Protocol Change [checkForProtocolChange:"
                                     "http_protocol_handler.cpp("));
    EXPECT_TRUE(lines[1].starts_with("XDBGOUT: Changing to WebSockets [checkForProtocolChange:"));
    EXPECT_TRUE(lines[1].ends_with(")"));
}

// What the bytes after a finished exchange become.
struct NextBytesCase {
    const char* name;
    std::vector<std::string> pieces;
    // Counts the kGet that opens the connection too, so 1 means that the later bytes became no
    // HTTP transaction.
    int httpTransactions;
};

TEST(HTTPTransactionTest, NextClientBytesWaitUntilTheyTellWhatTheyAre) {
    const std::string longLine = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
    // Appending the NUL as a char adds one byte, where a string literal "\0" would add none. The
    // text is 1000 + 1 + 1099 = 2100 bytes long with the NUL at index 1000, so the 2067-byte cut
    // below still holds it.
    const std::string withNul = std::string(1000, 'a') + '\0' + std::string(1099, 'b');
    const std::vector<NextBytesCase> cases = {
        {"request in two pieces", {"GET /next HT", "TP/1.1\r\n\r\n"}, 2},
        {"5000-byte line in two pieces", {longLine.substr(0, 2600), longLine.substr(2600)}, 2},
        {"2100 bytes holding a NUL", {withNul, kGet}, 1},
        {"2067 bytes holding a NUL, then a line end", {withNul.substr(0, 2067), "\r\n"}, 1},
    };
    for (const NextBytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.client(kGet);
        driver.pump();
        driver.server(kOk);
        // The first exchange must be complete before the pieces go in, because the test is about
        // bytes that follow a finished one.
        driver.pump();
        std::string sent;
        for (const std::string& piece : c.pieces) {
            // Each piece must be taken in full, even while the engine is still undecided about
            // what it is.
            EXPECT_EQ(driver.client(piece), piece.size());
            sent += piece;
        }
        driver.pump();
        // Whatever the bytes turn out to be, none is lost, added or reordered.
        EXPECT_EQ(driver.sentToServer, kGet + sent);
        EXPECT_EQ(driver.recorder.urlLayersMade, c.httpTransactions);
    }
}

// A request a server would read but the engine cannot must not pass unread after a readable one:
// the connection ends, and a line that may still become one waits.
TEST(HTTPTransactionTest, AnUnreadableRequestIsNeverPassedOn) {
    // Starts with the blank before the version, so a case only has to supply the method and the
    // path.
    const std::string host = " HTTP/1.1\r\nHost: bad.test\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        // False for the unfinished lines: they raise nothing and are held back.
        bool raises;
    };
    // In these literals each hex escape ends at the closing quote or at a "/", so no letter of the
    // path is drawn into it.
    const std::vector<Case> cases = {
        {"a raw 0xff in the path", "GET /rp\xff" + host, true},
        {"a control byte in the path", "GET /rp\x01" + host, true},
        {"a DEL in the path", "GET /rp\x7f" + host, true},
        {"a blank in the path", "GET /r p" + host, true},
        {"an HTTP/0.9 request", "GET /rp\r\n", true},
        {"2100 bytes of a request line holding 0xff, unfinished",
         "GET /" + std::string(2100, '\xff'), false},
        {"a vertical tab after the method", "GET\x0b/rp" + host, true},
        {"2100 bytes of a request line after a vertical tab, unfinished",
         "GET\x0b/" + std::string(2100, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        driver.client(kGet);
        driver.pump();
        driver.server(kOk);
        driver.pump();
        bool raised = false;
        // The exception may come from taking the bytes or from the pump, and either counts.
        try {
            driver.client(c.bytes);
            driver.pump();
        } catch (const ZTK::WebEngineException&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises);
        // Holds for the cases that raise nothing as well: their unfinished line has to wait inside
        // the engine.
        EXPECT_EQ(driver.sentToServer, kGet) << "nothing of it reached the server";
    }
}

TEST(HTTPTransactionTest, LongFirstRequestLineCachedBeforeTheChainStaysHTTP) {
    // The engine moves cached bytes on in 4096-byte pieces: the first holds no line end.
    const std::string longLine =
        "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: example.com\r\n\r\n";
    Driver driver;
    // The line end stands at index 5014 (5 + 5000 + 9), so neither these 4500 bytes nor the first
    // 4096-byte piece contains it. Both parts are handed over before the first pump.
    driver.client(longLine.substr(0, 4500));
    driver.client(longLine.substr(4500));
    driver.pump();
    EXPECT_EQ(driver.sentToServer, longLine);
    EXPECT_EQ(driver.recorder.urlLayersMade, 1);
}

} // namespace
