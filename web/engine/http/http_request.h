// ZTK::Request: one HTTP request as the client sends it, its request line, header and body, read
// and output unchanged, with the line's three words and field access. Its body is framed by
// its fields whatever its method when the protocol word is HTTP/1.0 or HTTP/1.1 in any case
// (none without framing fields), and runs until eos without them under any other word.
//
//     ZTK::Request request;
//     std::size_t used = request.input(data, count);   // the next request's bytes stay
//     if (request.isMetadataComplete()) { ... request.getMethod() ... }
//
// Blank lines before the request line are kept and output with it, but never end it: the
// request line is the first line with other bytes in it, however the input is split.
// Limit: request line and header together hold at most kMaxHeadBytes; input past that raises
// WebEngineException, as does a body whose framing peers could read otherwise.
// Threads: the thread of its engine; isHTTPRequest is a pure function, for any thread.
// Not for: transactions or their order (the protocol handler pairs requests with responses).
#pragma once

#include "web/engine/http/http_message.h"

#include <memory>
#include <string>
#include <string_view>

namespace ZTK {

class Transaction;

inline constexpr std::string_view kHTTPProtocolOneOne = "http/1.1";
inline constexpr std::string_view kHTTPProtocolOneZero = "http/1.0";
// Shorter protocol words than "http/1.1" less one character are broken.
inline constexpr std::size_t kMinimumProtocolLength = kHTTPProtocolOneOne.size() - 1;

class Request : public HTTPMessage {
  public:
    Request();
    ~Request() override;

    // True unless the protocol word is at least kMinimumProtocolLength long and begins with
    // "HTTP/" in upper case.
    bool isBroken() const override;

    std::string getMethod() const;
    std::string getResource() const;
    std::string getProtocol() const;

    // Whether the first bytes of a connection are an HTTP request: printable ASCII up to the
    // first line break (after any leading ones), three words, the third "http/1." and at most
    // one more character in any case. A line not yet ended is not recognised.
    static bool isHTTPRequest(const char* data, std::size_t count);
    // The index of the first byte that is not white space; 0 when all are.
    static std::size_t skipLeadingWhiteSpace(const char* data, std::size_t count);

    struct Impl;

  private:
    void parseFirstLine(std::string_view text) override;
    // Every HTTP/1.x request is framed by its fields: a server reads a GET with a
    // Content-Length as a GET with a body, and so must we.
    std::unique_ptr<Flow> createBody(const Message& header) override;

    std::unique_ptr<Impl> impl_;
};

// Whether the transaction carries a request and it is a CONNECT, in any case.
bool isConnect(const Transaction& transaction);

} // namespace ZTK
