/*
 * Pins how ZTK::Response finds the end of its body and reads its status line. Where the body ends
 * depends on the status, the header fields and the method of the request being answered, which the
 * response gets from the transaction passed to its constructor; tests supply one with
 * feeding::RequestOnly, or none at all. The rest covers code and description, the size limit
 * shared by status line and header, and isConnect().
 */
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/simple_transaction.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/feeding.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using feeding::RequestOnly;

// Marks a body without an end of its own; no real byte count can equal npos.
constexpr std::size_t kUntilEos = std::string::npos;

// Status and method come before the fields: 1xx, 204 and 304, and answers to HEAD or CONNECT, take
// no body even with a length or chunked. Otherwise the fields decide, and without them the body
// runs until eos. A code below 100, one that isn't a number and a missing one are treated like an
// ordinary status.
TEST(Response, BodyByStatusFieldsAndRequestMethod) {
    const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
    const std::string length = "Content-Length: 3\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const struct {
        const char* status;
        std::string fields;
        const char* method;
        std::size_t bodyTaken;
    } cases[] = {
        {"100 Continue", "", "POST", 0},
        {"100 Continue", length, "POST", 0},
        {"103 Early Hints", chunked, "GET", 0},
        {"101 Switching Protocols", length, "GET", 0},
        {"199 Whatever", length, "GET", 0},
        {"200 OK", "", "GET", kUntilEos},
        {"200 OK", length, "GET", 3},
        {"200 OK", chunked, "GET", chunkedBody.size()},
        {"200 OK", length, "HEAD", 0},
        {"200 OK", chunked, "head", 0},
        {"200 OK", "", "HEAD", 0},
        {"204 No Content", length, "GET", 0},
        {"304 Not Modified", chunked, "GET", 0},
        {"404 Not Found", length, "GET", 3},
        {"200 Connection established", "", "CONNECT", 0},
        {"407 Proxy Authentication Required", length, "CONNECT", 0},
        {"407 Proxy Authentication Required", length, "GET", 3},
        {"099 Low", "", "GET", kUntilEos},
        {"099 Low", length, "GET", 3},
        {"abc Odd", "", "GET", kUntilEos},
        {"abc Odd", chunked, "GET", chunkedBody.size()},
        {"", length, "GET", 3},
    };
    for (const auto& c : cases) {
        const std::string head = std::string("HTTP/1.1 ") + c.status + "\r\n" + c.fields + "\r\n";
        const std::string body =
            c.fields.find("chunked") != std::string::npos ? chunkedBody : "abcdef";
        // A second response follows, so a body read too far also swallows its bytes and changes
        // the count consumed.
        const std::string sent = head + body + "HTTP/1.1 200 OK\r\n\r\n";
        SCOPED_TRACE(std::string(c.method) + " answered by " + head);
        // The same status can end differently by method alone: the 407 with a length takes 3 bytes
        // for GET and none for CONNECT.
        RequestOnly transaction(std::string(c.method) + " / HTTP/1.1\r\n\r\n");
        ZTK::Response response(&transaction);
        const feeding::Fed fed = feeding::feed(response, sent, {sent.size()});
        ASSERT_FALSE(fed.raised) << fed.error;
        EXPECT_TRUE(response.isMetadataComplete());
        if (c.bodyTaken == kUntilEos) {
            EXPECT_EQ(fed.consumed, sent.size());
            EXPECT_TRUE(response.needsInput());
        } else {
            EXPECT_EQ(fed.consumed, head.size() + c.bodyTaken);
            EXPECT_FALSE(response.needsInput());
        }
    }
}

// Without a transaction, or with one that carries no request.
TEST(Response, WithoutATransactionOnlyTheStatusAndFieldsDecide) {
    ZTK::SimpleTransaction passThrough;
    // The casts give both entries one pointer type, which the braced list needs to deduce its
    // element type.
    for (ZTK::Transaction* transaction :
         {static_cast<ZTK::Transaction*>(nullptr), static_cast<ZTK::Transaction*>(&passThrough)}) {
        ZTK::Response response(transaction);
        const std::string sent = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP";
        // The four bytes of "HTTP" after the body stay unread. With no request to ask, the
        // response is framed as if it answered an ordinary one.
        EXPECT_EQ(response.input(sent.data(), sent.size()), sent.size() - 4);
        EXPECT_EQ(response.size(), 2u);
    }
}

// Several spaces between words separate like one, but spaces inside the description are kept, as
// in "Not  Found". A line that stops after the protocol gives an empty code and description.
TEST(Response, StatusLineGivesCodeAndDescription) {
    const struct {
        const char* line;
        const char* code;
        const char* description;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", "200", "OK"},
        {"HTTP/1.1 404   Not  Found  \r\n", "404", "Not  Found"},
        {"HTTP/1.1 200\r\n", "200", "\r"},
        {"HTTP/1.1 200\n", "200", ""},
        {"HTTP/1.1\r\n", "", ""},
    };
    for (const auto& c : cases) {
        ZTK::Response response;
        // Only the status line is fed; code and description can be read before the header has
        // arrived.
        response.input(c.line, std::strlen(c.line));
        EXPECT_EQ(response.getCode(), c.code) << c.line;
        EXPECT_EQ(response.getDescription(), c.description) << c.line;
    }
}

TEST(Response, TheStatusLineCountsAgainstTheHeadLimit) {
    // 204815 bytes, large enough that neither the line nor the field alone would show that the two
    // are added up against the limit.
    const std::string line = "HTTP/1.1 200 " + std::string(200 * 1024, 'o') + "\r\n";
    const struct {
        const char* name;
        std::string sent;
        const char* error;
    } cases[] = {
        {"line without end", std::string(ZTK::kMaxHeadBytes + 1, 'H'), "Status line too large"},
        {"line and header over the limit",
         line + "X: " + std::string(ZTK::kMaxHeadBytes - line.size(), 'x') + "\r\n\r\n",
         "Header block too large"},
        {"line and header within the limit",
         line + "X: " + std::string(ZTK::kMaxHeadBytes - line.size() - 9, 'x') + "\r\n\r\n",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZTK::Response response;
        // One piece more than the division gives, to cover the remainder.
        std::vector<std::size_t> pieces(c.sent.size() / 4096 + 1, 4096);
        const feeding::Fed fed = feeding::feed(response, c.sent, pieces);
        EXPECT_LE(fed.consumed, ZTK::kMaxHeadBytes);
        if (c.error != nullptr) {
            EXPECT_EQ(fed.error, c.error);
        } else {
            EXPECT_FALSE(fed.raised) << fed.error;
            EXPECT_TRUE(response.isMetadataComplete());
        }
    }
}

// A transaction that carries no request counts as not being a CONNECT.
TEST(Response, IsConnectComparesTheMethodInAnyCase) {
    EXPECT_TRUE(ZTK::isConnect(RequestOnly("connect a:443 HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(ZTK::isConnect(RequestOnly("CONNECT a:443 HTTP/1.1\r\n\r\n")));
    EXPECT_FALSE(ZTK::isConnect(RequestOnly("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_FALSE(ZTK::isConnect(ZTK::SimpleTransaction()));
}

} // namespace
