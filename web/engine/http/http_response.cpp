#include "web/engine/http/http_response.h"

#include "web/engine/filter.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_words.h"
#include "web/engine/string_util.h"

#include <optional>

namespace ZTK {

namespace {

// The code's leading decimal digits (white space before them skipped); none: no status.
std::optional<unsigned> statusOf(std::string_view code) {
    std::size_t at = 0;
    while (at < code.size() && HTTPUtil::isWhiteSpace(code[at])) {
        ++at;
    }
    std::optional<unsigned> status;
    for (; at < code.size() && code[at] >= '0' && code[at] <= '9'; ++at) {
        // Any code of more than four digits is far above every status with a rule of its own.
        status = std::min(status.value_or(0) * 10 + static_cast<unsigned>(code[at] - '0'), 10000u);
    }
    return status;
}

} // namespace

struct Response::Impl {
    explicit Impl(Transaction* owner) : transaction(owner) {}

    std::string code;
    std::string description;
    Transaction* transaction;

    bool answersMethod(std::string_view method) const {
        const HTTPParts* exchange = transaction != nullptr ? transaction->httpParts() : nullptr;
        return exchange != nullptr &&
               StringUtil::toLower(exchange->getRequest().getMethod()) == method;
    }
};

Response::Response() : Response(nullptr) {}

Response::Response(Transaction* transaction)
    : HTTPMessage(FirstLine::BlankLinesBefore::EndTheLine, "Status line too large"),
      impl_(std::make_unique<Impl>(transaction)) {}

Response::~Response() = default;

void Response::parseFirstLine(std::string_view text) {
    Impl& r = *impl_;
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    std::size_t at = 0;
    nextWord(text, at);
    r.code = nextWord(text, at);
    r.description = StringUtil::strip(text.substr(at));
}

std::unique_ptr<Flow> Response::createBody(const Message& header) {
    const Impl& r = *impl_;
    const std::optional<unsigned> status = statusOf(r.code);
    // Interim answers of any kind have no body whatever their fields, and neither has an
    // answer to HEAD: a body read there would swallow the next response.
    if (status.has_value() &&
        ((*status >= 100 && *status < 200) || *status == 204 || *status == 304)) {
        return nullptr;
    }
    if (r.answersMethod("head") || (r.transaction != nullptr && isConnect(*r.transaction))) {
        return nullptr;
    }
    const FramingFields fields = readFramingFields(header);
    if (fields.hasTransferEncoding) {
        return fields.chunked ? makeChunkedBody() : makeBodyUntilEos();
    }
    if (fields.contentLength.has_value()) {
        return makeLengthBody(*fields.contentLength);
    }
    return makeBodyUntilEos();
}

std::string Response::getCode() const {
    return impl_->code;
}

std::string Response::getDescription() const {
    return impl_->description;
}

} // namespace ZTK
