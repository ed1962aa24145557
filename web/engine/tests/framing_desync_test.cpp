// Framing that a peer could read otherwise than we do either raises, so that the connection is
// closed, or is framed as the peers frame it.
#include "web/engine/exception.h"
#include "web/engine/http/http_message.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/tests/feeding.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The largest size_t cannot be a real count in this table, so it can mark bodies that have no end
// within the bytes sent.
constexpr std::size_t kDesyncUntilEos = std::string::npos;

// One message and its expected fate. The fields are whole lines with their own line ends; the test
// adds the start line before them and the blank line after. Either error is set, or bodyTaken says
// how much of the bytes after the head belongs to the message.
struct DesyncCase {
    const char* name;
    bool request;
    std::string fields;
    std::string body;
    const char* error;     // null: framed
    std::size_t bodyTaken; // when framed; kDesyncUntilEos: runs until eos
};

// Follows each body, so a message that reads past its end takes some of these bytes and its count
// comes out too high.
const std::string kTail = "NEXT MESSAGE BYTES";

// The chunked body counts 11 bytes: 3 for "1" and its line end, 3 for "a" and its own, 3 for "0"
// and its own, 2 for the blank line. The 20-digit length is 2^64 + 5 and the 17-digit chunk size
// is the same number in hex, so 64-bit arithmetic that wrapped would read both as 5, just the
// length of "hello". Requests and responses part ways where both length fields are present, and
// where chunked is not the last coding.
const DesyncCase kCases[] = {
    {"equal duplicate lengths, request", true, "Content-Length: 5\r\nContent-Length: 5\r\n",
     "hello", nullptr, 5},
    {"equal duplicate lengths in one field, response", false, "Content-Length: 5, 5\r\n", "hello",
     nullptr, 5},
    {"blanks around a length", false, "Content-Length:  \t5 \t\r\n", "hello", nullptr, 5},
    {"different duplicate lengths, request", true, "Content-Length: 5\r\nContent-Length: 7\r\n",
     "hello", "Content-Length values differ", 0},
    {"different lengths in one field, response", false, "Content-Length: 5,7\r\n", "hello",
     "Content-Length values differ", 0},
    {"both fields, request", true, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
     "1\r\na\r\n0\r\n\r\n", "Request has both Transfer-Encoding and Content-Length", 0},
    {"both fields, response", false, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
     "1\r\na\r\n0\r\n\r\n", nullptr, 11},
    {"gzip, chunked, request", true, "Transfer-Encoding: gzip, chunked\r\n", "1\r\na\r\n0\r\n\r\n",
     nullptr, 11},
    {"gzip, chunked in two fields, response", false,
     "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "1\r\na\r\n0\r\n\r\n", nullptr,
     11},
    {"chunked, gzip, request", true, "Transfer-Encoding: chunked, gzip\r\n", "1\r\na\r\n0\r\n\r\n",
     "Request Transfer-Encoding does not end in chunked", 0},
    {"chunked, gzip, response", false, "Transfer-Encoding: chunked, gzip\r\n",
     "1\r\na\r\n0\r\n\r\n", nullptr, kDesyncUntilEos},
    {"+5", true, "Content-Length: +5\r\n", "hello", "Content-Length is not a decimal number", 0},
    {"-1", false, "Content-Length: -1\r\n", "hello", "Content-Length is not a decimal number", 0},
    {"abc", false, "Content-Length: abc\r\n", "hello", "Content-Length is not a decimal number", 0},
    {"empty length", true, "Content-Length:\r\n", "hello", "Content-Length is not a decimal number",
     0},
    {"5 and a letter", true, "Content-Length: 5a\r\n", "hello",
     "Content-Length is not a decimal number", 0},
    {"20-digit length", false, "Content-Length: 18446744073709551621\r\n", "hello",
     "Content-Length is too large", 0},
    {"2^63", true, "Content-Length: 9223372036854775808\r\n", "hello",
     "Content-Length is too large", 0},
    {"2^63 - 1", false, "Content-Length: 9223372036854775807\r\n", "hello", nullptr,
     kDesyncUntilEos},
    {"17-digit chunk size", false, "Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello",
     "Chunk size has more than 16 hex digits", 0},
    {";ext before the digits", true, "Transfer-Encoding: chunked\r\n", ";ext\r\nhello",
     "No hex in chunk header", 0},
    {"5x", false, "Transfer-Encoding: chunked\r\n", "5x\r\nhello\r\n0\r\n\r\n",
     "Unexpected character when expecting ; or CRLF", 0},
};

TEST(FramingDesync, UnsafeFramingRaisesAndTheRestIsFramedAsPeersFrameIt) {
    for (const DesyncCase& c : kCases) {
        const std::string head =
            (c.request ? "POST / HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n") + c.fields + "\r\n";
        const std::string sent = head + c.body + kTail;
        // One byte per piece puts a cut inside each number, line end and chunk header, so the
        // verdict may not depend on how the bytes arrive.
        for (const auto& pieces :
             {std::vector<std::size_t>{sent.size()}, std::vector<std::size_t>(sent.size(), 1)}) {
            SCOPED_TRACE(std::string(c.name) + ", " + feeding::describe(pieces));
            std::unique_ptr<ZTK::Message> message;
            if (c.request) {
                message = std::make_unique<ZTK::Request>();
            } else {
                message = std::make_unique<ZTK::Response>();
            }
            const feeding::Fed fed = feeding::feed(*message, sent, pieces);
            if (c.error != nullptr) {
                // The text is empty when nothing was raised, so this also fails for a message that
                // was wrongly framed. The count is not compared, since it depends on the pieces:
                // an input that raises adds nothing to it.
                EXPECT_EQ(fed.error, c.error);
                continue;
            }
            ASSERT_FALSE(fed.raised) << fed.error;
            if (c.bodyTaken == kDesyncUntilEos) {
                // Even the tail was taken as body and more is wanted. This also holds for the
                // length 2^63 - 1, which is accepted but far from reached.
                EXPECT_EQ(fed.consumed, sent.size());
                EXPECT_TRUE(message->needsInput());
            } else {
                EXPECT_EQ(fed.consumed, head.size() + c.bodyTaken);
                EXPECT_FALSE(message->needsInput());
            }
        }
    }
}

TEST(HTTPMessage, TheBodyIsNotMadeBeforeTheHeaderIsComplete) {
    ZTK::HTTPMessage message;
    message.input("Content-Length: 2\r\n", 19);
    try {
        message.getBody();
        ADD_FAILURE() << "no exception";
    } catch (const ZTK::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "Attempting to create a body before the headers are complete");
    }
    // Of the 8 bytes, 2 end the header and 2 fill the body; "more" stays with the caller. The
    // refused getBody call before this did no harm to the message.
    EXPECT_EQ(message.input("\r\nokmore", 8), 4u);
    ASSERT_NE(message.getBody(), nullptr);
    EXPECT_EQ(message.getBody()->size(), 2u);
}

TEST(HTTPMessage, EosOnAnUnframeableHeaderLeavesNoBody) {
    ZTK::HTTPMessage message;
    message.input("Content-Length: x\r\n", 19);
    // Here eos closes the header although its length is no number. It does not raise, and getBody
    // then gives null where before completion it would raise.
    message.eos();
    EXPECT_FALSE(message.needsInput());
    EXPECT_EQ(message.getBody(), nullptr);
}

} // namespace
