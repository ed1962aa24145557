/*
 * Splits a request's first line into three words and lets the last one decide the rest: createBody
 * picks the body's framing by it and isBroken judges the request by it. Both read what
 * parseFirstLine stored, so that has to run first. The static isHTTPRequest needs no Request
 * object and applies the same split to raw bytes.
 */
#include "web/engine/http/http_request.h"

#include "foundation/logger/logger.h"
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/http/first_line.h"
#include "web/engine/http/http_words.h"
#include "web/engine/string_util.h"

#include <exception>
#include <string_view>

namespace ZTK {

namespace {

using HTTPUtil::isLineBreak;

} // namespace

struct Request::Impl {
    std::string method;
    std::string resource;
    std::string protocol;
};

Request::Request()
    : HTTPMessage(FirstLine::BlankLinesBefore::Skip, "Request line too large"),
      impl_(std::make_unique<Impl>()) {}

Request::~Request() = default;

// Missing words come back empty: "GET /" leaves the protocol empty, which isBroken then reports.
void Request::parseFirstLine(std::string_view text) {
    Impl& r = *impl_;
    try {
        std::size_t at = 0;
        r.method = nextWord(text, at);
        r.resource = nextWord(text, at);
        r.protocol = nextWord(text, at);
    } catch (const std::exception& e) {
        tavrellogger_log(tavrel::log::Level::Error,
                         std::string("Failed to parse status line: ") + e.what());
    }
}

std::unique_ptr<Flow> Request::createBody(const Message& header) {
    const std::string word = StringUtil::toLower(impl_->protocol);
    // Lower-cased to match the constants, so "http/1.1" is framed like "HTTP/1.1" although
    // isBroken rejects it.
    const bool http1 = word == kHTTPProtocolOneOne || word == kHTTPProtocolOneZero;
    return makeRequestBody(header, http1 ? UnframedBody::None : UnframedBody::UntilEos);
}

bool Request::isBroken() const {
    const std::string& protocol = impl_->protocol;
    return protocol.size() < kMinimumProtocolLength || !protocol.starts_with("HTTP/");
}

std::string Request::getMethod() const {
    return impl_->method;
}

std::string Request::getResource() const {
    return impl_->resource;
}

std::string Request::getProtocol() const {
    return impl_->protocol;
}

bool Request::isHTTPRequest(const char* data, std::size_t count) {
    if (data == nullptr) {
        return false;
    }
    std::size_t end = 0;
    while (end < count && isLineBreak(data[end])) {
        ++end;
    }
    for (; end < count && !isLineBreak(data[end]); ++end) {
        // Signed, so that bytes from 0x80 up turn negative and fail the same test as control
        // characters; a TAB fails it too.
        const signed char byte = static_cast<signed char>(data[end]);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    if (end == count) {
        return false;
    }
    // Leading line breaks are still in this view; nextWord skips them as white space.
    const std::string_view line(data, end);
    std::size_t at = 0;
    nextWord(line, at);
    nextWord(line, at);
    const std::string protocol = StringUtil::toLower(nextWord(line, at));
    // A fourth word rules the line out. At most 8 characters: "HTTP/1.1" passes, "HTTP/1.10" does
    // not.
    return nextWord(line, at).empty() && protocol.size() <= kHTTPProtocolOneOne.size() &&
           protocol.starts_with("http/1.");
}

std::size_t Request::skipLeadingWhiteSpace(const char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!HTTPUtil::isWhiteSpace(data[i])) {
            return i;
        }
    }
    return 0;
}

bool isConnect(const Transaction& transaction) {
    const HTTPParts* exchange = transaction.httpParts();
    return exchange != nullptr &&
           StringUtil::toLower(exchange->getRequest().getMethod()) == "connect";
}

} // namespace ZTK
