/*
 * Pins how ZTK::Request reads a request: recognising a request line, splitting it into method,
 * resource and protocol, choosing where the body ends, and judging the request broken. Most tests
 * feed bytes through input() or feeding::feed and then check both the bytes consumed and the state
 * left behind, because bytes not taken belong to the next message. Two further tests cover the
 * errors raised for field access before the first line is complete, for responses as well, and the
 * size limit shared by request line and header.
 */
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/feeding.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

bool isHTTPRequest(const std::string& bytes) {
    return ZTK::Request::isHTTPRequest(bytes.data(), bytes.size());
}

// Leading blank lines, a bare LF, either case of HTTP and spaces after the protocol are accepted.
// A line is refused while its line break is missing, with fewer or more than three words, with
// control or non-ASCII bytes in it, or with a version other than 1 and a single character.
TEST(Request, RecognisesAnHTTPRequestLine) {
    const struct {
        std::string bytes;
        bool expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", true},         {"GET / http/1.1\r\n", true},
        {"\r\n\r\nGET / HTTP/1.1\r\n", true}, {"GET / HTTP/1.0\n", true},
        {"ANY x HTTP/1.x  \r\n", true},       {"GET / HTTP/1.1", false},
        {"GET / HTTP/1.1 extra\r\n", false},  {"GET / http/1.10\r\n", false},
        {"GET /\t HTTP/1.1\r\n", false},      {"GET /\xe4 HTTP/1.1\r\n", false},
        {"GET /\x7f HTTP/1.1\r\n", false},    {"GET HTTP/1.1\r\n", false},
        {"GET / HTTP/2.0\r\n", false},        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isHTTPRequest(c.bytes), c.expected) << ZTK::StringUtil::dump(c.bytes);
    }
}

// Zero has two meanings: the first byte is already something else, or there is nothing but white
// space. Callers can't tell the two apart from the result.
TEST(Request, SkipLeadingWhiteSpaceFindsTheFirstOtherByte) {
    EXPECT_EQ(ZTK::Request::skipLeadingWhiteSpace(" \r\n\tG", 5), 4u);
    EXPECT_EQ(ZTK::Request::skipLeadingWhiteSpace(" \r\n", 3), 0u);
    EXPECT_EQ(ZTK::Request::skipLeadingWhiteSpace("G", 1), 0u);
}

// Every method of HTTP/1.x is framed by its fields and has no body without them; other protocol
// words keep a body until eos when unframed.
TEST(Request, BodyFramingByMethodProtocolAndFields) {
    // 13 bytes on the wire for 3 bytes of content. bodyTaken counts bytes consumed, so the chunked
    // cases expect 13.
    const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
    const struct {
        const char* method;
        const char* protocol;
        const char* fields;
        std::size_t bodyTaken; // npos: until eos
    } cases[] = {
        {"GET", "HTTP/1.1", "", 0},
        {"GET", "HTTP/1.1", "Content-Length: 3\r\n", 3},
        {"GET", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunkedBody.size()},
        {"HEAD", "HTTP/1.1", "Content-Length: 3\r\n", 3},
        {"CONNECT", "HTTP/1.1", "", 0},
        {"POST", "HTTP/1.1", "", 0},
        {"POST", "HTTP/1.1", "Content-Length: 3\r\n", 3},
        {"POST", "http/1.1", "Transfer-Encoding: chunked\r\n", chunkedBody.size()},
        {"PUT", "HTTP/1.0", "", 0},
        {"PUT", "HTTP/2.0", "", std::string::npos},
        {"PUT", "HTTP/2.0", "Content-Length: 3\r\n", 3},
        {"GET", "HTTP/2.0", "", std::string::npos},
        {"GET", "RTSP/1.0", "Transfer-Encoding: chunked\r\n", chunkedBody.size()},
        {"GET", "", "", std::string::npos},
    };
    for (const auto& c : cases) {
        const std::string head =
            std::string(c.method) + " /x " + c.protocol + "\r\nHost: h\r\n" + c.fields + "\r\n";
        // "abcdef" is longer than the Content-Length of 3 used in the cases, so reading too far
        // shows up in the count.
        const std::string body =
            std::string(c.fields).find("chunked") != std::string::npos ? chunkedBody : "abcdef";
        SCOPED_TRACE(head);
        ZTK::Request request;
        // Another request follows in the same piece. A framed request must leave it alone, while
        // one that runs until eos takes it as body.
        const std::string sent = head + body + "GET /next HTTP/1.1\r\n\r\n";
        const feeding::Fed fed = feeding::feed(request, sent, {sent.size()});
        ASSERT_FALSE(fed.raised) << fed.error;
        EXPECT_TRUE(request.isMetadataComplete());
        if (c.bodyTaken == std::string::npos) {
            EXPECT_EQ(fed.consumed, sent.size());
            // Still open although everything was consumed: only eos() can end such a body.
            EXPECT_TRUE(request.needsInput());
        } else {
            EXPECT_EQ(fed.consumed, head.size() + c.bodyTaken);
            EXPECT_FALSE(request.needsInput());
        }
    }
}

TEST(Request, ARequestLineSplitAnywhereGivesTheSameWords) {
    const std::string sent = "GET /path?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n";
    // The words must not depend on where a piece ends, even in the middle of a word or between CR
    // and LF.
    for (const auto& pieces : feeding::everySplit(sent.size())) {
        SCOPED_TRACE(feeding::describe(pieces));
        ZTK::Request request;
        const feeding::Fed fed = feeding::feed(request, sent, pieces);
        EXPECT_EQ(fed.consumed, sent.size());
        EXPECT_EQ(request.getMethod(), "GET");
        EXPECT_EQ(request.getResource(), "/path?q=1");
        EXPECT_EQ(request.getProtocol(), "HTTP/1.1");
        EXPECT_FALSE(request.isBroken());
        // The field was sent as "Host", so this also checks that lookup ignores case.
        EXPECT_EQ(request.getFieldValue("host"), "example.com");
        EXPECT_FALSE(request.needsInput());
        // Writing the request out again must give back the very bytes that came in.
        EXPECT_EQ(ZTK::StringUtil::output(request), sent);
    }
}

// Blank lines before a request line are kept with it, however they arrive: a lone CR LF is not
// a request of its own, which would swallow the real one as its header.
TEST(Request, BlankLinesBeforeTheRequestLineStayWithIt) {
    const std::string sent = "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const auto& pieces : feeding::everySplit(sent.size())) {
        SCOPED_TRACE(feeding::describe(pieces));
        ZTK::Request request;
        const feeding::Fed fed = feeding::feed(request, sent, pieces);
        EXPECT_EQ(fed.consumed, sent.size());
        EXPECT_EQ(request.getMethod(), "GET");
        EXPECT_EQ(request.getFieldValue("Host"), "h");
        // The two blank lines are part of the output as well, not just skipped on the way in.
        EXPECT_EQ(ZTK::StringUtil::output(request), sent);
    }
}

// Nothing but a line break counts as a complete first line, so the words can be read and are
// empty. The header is still awaited, and eos() is what completes it; the output stays the two
// bytes received.
TEST(Request, ALoneLineBreakHasThreeEmptyWordsAndIsBroken) {
    ZTK::Request request;
    EXPECT_EQ(request.input("\r\n", 2), 2u);
    EXPECT_EQ(request.getMethod(), "");
    EXPECT_EQ(request.getResource(), "");
    EXPECT_EQ(request.getProtocol(), "");
    EXPECT_TRUE(request.isBroken());
    EXPECT_TRUE(request.needsInput());
    request.eos();
    EXPECT_TRUE(request.isMetadataComplete());
    EXPECT_TRUE(request.isBroken());
    EXPECT_EQ(ZTK::StringUtil::output(request), "\r\n");
}

TEST(Request, ALowerCaseProtocolIsFramedAsHTTPButBroken) {
    ZTK::Request request;
    const std::string sent = "POST / http/1.1\r\nContent-Length: 2\r\n\r\nokGET";
    // The three bytes of "GET" after the two-byte body are left for the next request. Being broken
    // doesn't stop the length from being honoured.
    EXPECT_EQ(request.input(sent.data(), sent.size()), sent.size() - 3);
    EXPECT_TRUE(request.isBroken());
    EXPECT_FALSE(request.needsInput());
    EXPECT_EQ(request.size(), 2u);
}

// The prefix alone isn't enough: "HTTP/" and "HTTP/1" are broken, while "HTTP/9.9" is not, so a
// full version is needed but its number doesn't matter.
TEST(Request, BrokenUnlessTheProtocolBeginsWithUpperCaseHTTP) {
    const struct {
        const char* line;
        bool broken;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", false}, {"GET / HTTP/1\r\n", true}, {"GET / HTTP/\r\n", true},
        {"GET / HTTP/9.9\r\n", false}, {"GET /\r\n", true},        {"GET / FTP/1.1\r\n", true},
    };
    for (const auto& c : cases) {
        ZTK::Request request;
        request.input(c.line, std::strlen(c.line));
        EXPECT_EQ(request.isBroken(), c.broken) << c.line;
    }
}

// Requests and responses alike: before the first line ends there is no header to read or change
// (a field set there would be lost with the line's end).
TEST(Messages, FieldAccessBeforeTheFirstLineEndsRaises) {
    ZTK::Request request;
    ZTK::Response response;
    const std::vector<std::pair<ZTK::Message*, std::string>> cases = {
        {&request, "GET / HT"},
        {&response, "HTTP/1.1 2"},
    };
    for (const auto& [message, partialLine] : cases) {
        SCOPED_TRACE(partialLine);
        message->input(partialLine.data(), partialLine.size());
        // These two answer as if the header were empty, whereas reading, setting or deleting a
        // field raises.
        EXPECT_FALSE(message->hasField("Host"));
        EXPECT_EQ(message->headers(), "");
        // Turns the outcome into text, so that a call that fails to raise shows up as a plain
        // mismatch. Other exception types are not caught here.
        const auto textOf = [](const auto& call) {
            try {
                call();
            } catch (const ZTK::WebEngineException& e) {
                return std::string(e.what());
            }
            return std::string("no exception");
        };
        EXPECT_EQ(textOf([&] { message->getFieldValue("Host"); }),
                  "Can't get metadata from message before it contains any content");
        EXPECT_EQ(textOf([&] { message->setFieldValue("Host", "a"); }),
                  "Can't set metadata from message before it contains any content");
        EXPECT_EQ(textOf([&] { message->deleteField("Host"); }),
                  "Can't delete metadata from message before it contains any content");
    }
}

// The request line and the header share one head limit.
TEST(Request, TheRequestLineCountsAgainstTheHeadLimit) {
    // The line comes to 204816 bytes. The cases subtract its size from kMaxHeadBytes in unsigned
    // arithmetic, so the limit must stay above it by at least 9 or the filler length wraps round.
    // With "X: " and the two line breaks, which make 7 bytes, the heads end up 7 bytes over the
    // limit and 2 bytes under it.
    const std::string longPath(200 * 1024, 'p');
    const std::string line = "GET /" + longPath + " HTTP/1.1\r\n";
    const struct {
        const char* name;
        std::string sent;
        const char* error; // null: the head completes
    } cases[] = {
        {"line without end", std::string(ZTK::kMaxHeadBytes + 1, 'G'), "Request line too large"},
        {"blank lines without end", std::string(ZTK::kMaxHeadBytes + 1, '\n'),
         "Request line too large"},
        {"line and header over the limit",
         line + "X: " + std::string(ZTK::kMaxHeadBytes - line.size(), 'x') + "\r\n\r\n",
         "Header block too large"},
        {"line and header within the limit",
         line + "X: " + std::string(ZTK::kMaxHeadBytes - line.size() - 9, 'x') + "\r\n\r\n",
         nullptr},
    };
    for (const auto& c : cases) {
        // Once in a single piece and once in pieces of 4096, since the limit must hold both within
        // one call and summed over many.
        for (const std::size_t piece : {c.sent.size(), std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            ZTK::Request request;
            // The extra piece covers the remainder that the division drops.
            std::vector<std::size_t> pieces(c.sent.size() / piece + 1, piece);
            const feeding::Fed fed = feeding::feed(request, c.sent, pieces);
            // Holds for the failing cases too: the bytes accepted before the error never exceed
            // the limit.
            EXPECT_LE(fed.consumed, ZTK::kMaxHeadBytes);
            if (c.error != nullptr) {
                EXPECT_EQ(fed.error, c.error);
            } else {
                EXPECT_FALSE(fed.raised) << fed.error;
                EXPECT_EQ(fed.consumed, c.sent.size());
                EXPECT_TRUE(request.isMetadataComplete());
            }
        }
    }
}

} // namespace
