#include "web/engine/http/http_response.h"

#include "web/engine/filter.h"
#include "web/engine/http/first_line.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_header.h"
#include "web/engine/http/http_message.h"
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
    FirstLine line{FirstLine::BlankLinesBefore::EndTheLine, "Status line too large"};
    std::unique_ptr<HTTPHeader> header = std::make_unique<HTTPHeader>();
    std::unique_ptr<Flow> body;
    Transaction* transaction;

    void parseFirstLine(std::string_view text) {
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        std::size_t at = 0;
        nextWord(text, at);
        code = nextWord(text, at);
        description = StringUtil::strip(text.substr(at));
    }

    bool answersMethod(std::string_view method) const {
        return transaction != nullptr &&
               StringUtil::toLower(transaction->getRequest().getMethod()) == method;
    }

    // Returns whether a body was created.
    bool createBody() {
        const std::optional<unsigned> status = statusOf(code);
        // Interim answers of any kind have no body whatever their fields, and neither has an
        // answer to HEAD: a body read there would swallow the next response.
        if (status.has_value() &&
            ((*status >= 100 && *status < 200) || *status == 204 || *status == 304)) {
            return false;
        }
        if (answersMethod("head") || (transaction != nullptr && isConnect(*transaction))) {
            return false;
        }
        const FramingFields fields = readFramingFields(*header);
        if (fields.hasTransferEncoding) {
            body = fields.chunked ? makeChunkedBody() : makeBodyUntilEos();
        } else if (fields.contentLength.has_value()) {
            body = makeLengthBody(*fields.contentLength);
        } else {
            body = makeBodyUntilEos();
        }
        return true;
    }
};

Response::Response() : Response(nullptr) {}

Response::Response(Transaction* transaction) : impl_(std::make_unique<Impl>(transaction)) {}

Response::~Response() = default;

std::size_t Response::input(const char* data, std::size_t count) {
    Impl& r = *impl_;
    if (data == nullptr) {
        return 0;
    }
    std::size_t used = 0;
    if (r.line.needsInput()) {
        used = r.line.input(data, count);
        if (r.line.needsInput()) {
            return used;
        }
        r.parseFirstLine(r.line.text());
        r.header = std::make_unique<HTTPHeader>(kMaxHeadBytes - r.line.text().size());
    }
    if (used < count && r.header->needsInput()) {
        used += r.header->input(data + used, count - used);
        if (!r.header->needsInput()) {
            r.createBody();
        }
    }
    if (used < count && r.body != nullptr && r.body->needsInput()) {
        used += r.body->input(data + used, count - used);
    }
    return used;
}

void Response::eos() {
    Impl& r = *impl_;
    r.line.eos();
    r.header->eos();
    if (r.body != nullptr) {
        r.body->eos();
    }
}

bool Response::needsInput() const {
    const Impl& r = *impl_;
    if (r.line.needsInput() || r.header->needsInput()) {
        return true;
    }
    return r.body != nullptr && r.body->needsInput();
}

bool Response::isMetadataComplete() const {
    return !impl_->line.needsInput() && !impl_->header->needsInput();
}

bool Response::hasOutput() const {
    const Impl& r = *impl_;
    return r.line.hasOutput() || r.header->hasOutput() ||
           (r.body != nullptr && r.body->hasOutput());
}

std::size_t Response::bytesAvailable() const {
    const Impl& r = *impl_;
    return r.line.bytesAvailable() + r.header->bytesAvailable() +
           (r.body != nullptr ? r.body->bytesAvailable() : 0);
}

std::size_t Response::output(char* buffer, std::size_t capacity) {
    Impl& r = *impl_;
    std::size_t given = r.line.output(buffer, capacity);
    if (given < capacity) {
        given += r.header->output(buffer + given, capacity - given);
    }
    if (given < capacity && r.body != nullptr) {
        given += r.body->output(buffer + given, capacity - given);
    }
    return given;
}

std::size_t Response::size() const {
    return impl_->body != nullptr ? impl_->body->size() : 0;
}

std::size_t Response::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    return impl_->body != nullptr ? impl_->body->content(buffer, capacity, offset) : 0;
}

bool Response::hasField(const std::string& name) const {
    return impl_->header->hasField(name);
}

std::string Response::getFieldValue(const std::string& name) const {
    return impl_->header->getFieldValue(name);
}

void Response::setFieldValue(const std::string& name, const std::string& value) {
    impl_->header->setFieldValue(name, value);
}

void Response::deleteField(const std::string& name) {
    impl_->header->deleteField(name);
}

std::string Response::headers() const {
    return impl_->header->headers();
}

std::string Response::getCode() const {
    return impl_->code;
}

std::string Response::getDescription() const {
    return impl_->description;
}

} // namespace ZTK
