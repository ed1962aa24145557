#include "web/engine/http/http_request.h"

#include "foundation/logger/logger.h"
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/http/first_line.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_header.h"
#include "web/engine/http/http_message.h"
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
    FirstLine line{FirstLine::BlankLinesBefore::Skip, "Request line too large"};
    std::unique_ptr<Message> message;

    void parseLine() {
        try {
            const std::string_view text = line.text();
            std::size_t at = 0;
            method = nextWord(text, at);
            resource = nextWord(text, at);
            protocol = nextWord(text, at);
        } catch (const std::exception& e) {
            tavrellogger_log(tavrel::log::Level::Error,
                             std::string("Failed to parse status line: ") + e.what());
        }
    }

    std::size_t headRoom() const { return kMaxHeadBytes - line.text().size(); }

    // Every HTTP/1.x request is framed by its fields: a server reads a GET with a
    // Content-Length as a GET with a body, and so must we.
    void createMessage() {
        const std::string word = StringUtil::toLower(protocol);
        const bool http1 = word == kHTTPProtocolOneOne || word == kHTTPProtocolOneZero;
        message = std::make_unique<HTTPMessage>(http1 ? UnframedBody::None : UnframedBody::UntilEos,
                                                headRoom());
    }

    const Message& requireMessage(const char* refusal) const {
        if (message == nullptr) {
            throw WebEngineException(refusal);
        }
        return *message;
    }
};

Request::Request() : impl_(std::make_unique<Impl>()) {}

Request::~Request() = default;

std::size_t Request::input(const char* data, std::size_t count) {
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
        r.parseLine();
    }
    if (used == count) {
        return count;
    }
    if (r.message == nullptr) {
        r.createMessage();
    }
    if (!r.message->needsInput()) {
        return used;
    }
    return used + r.message->input(data + used, count - used);
}

void Request::eos() {
    Impl& r = *impl_;
    r.line.eos();
    if (r.message == nullptr) {
        r.message = std::make_unique<HTTPHeader>(r.headRoom());
    }
    r.message->eos();
}

bool Request::needsInput() const {
    const Impl& r = *impl_;
    return r.line.needsInput() || r.message == nullptr || r.message->needsInput();
}

bool Request::isMetadataComplete() const {
    const Impl& r = *impl_;
    return !r.line.needsInput() && r.message != nullptr && r.message->isMetadataComplete();
}

bool Request::hasOutput() const {
    const Impl& r = *impl_;
    return r.line.hasOutput() || (r.message != nullptr && r.message->hasOutput());
}

std::size_t Request::bytesAvailable() const {
    const Impl& r = *impl_;
    return r.line.bytesAvailable() + (r.message != nullptr ? r.message->bytesAvailable() : 0);
}

std::size_t Request::output(char* buffer, std::size_t capacity) {
    Impl& r = *impl_;
    std::size_t given = r.line.output(buffer, capacity);
    if (given < capacity && r.message != nullptr) {
        given += r.message->output(buffer + given, capacity - given);
    }
    return given;
}

std::size_t Request::size() const {
    return impl_->message != nullptr ? impl_->message->size() : 0;
}

std::size_t Request::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    return impl_->message != nullptr ? impl_->message->content(buffer, capacity, offset) : 0;
}

bool Request::isBroken() const {
    const std::string& protocol = impl_->protocol;
    return protocol.size() < kMinimumProtocolLength || !protocol.starts_with("HTTP/");
}

bool Request::hasField(const std::string& name) const {
    return impl_->message != nullptr && impl_->message->hasField(name);
}

std::string Request::getFieldValue(const std::string& name) const {
    return impl_->requireMessage("Can't get metadata from message before it contains any content")
        .getFieldValue(name);
}

void Request::setFieldValue(const std::string& name, const std::string& value) {
    impl_->requireMessage("Can't set metadata from message before it contains any content");
    impl_->message->setFieldValue(name, value);
}

void Request::deleteField(const std::string& name) {
    impl_->requireMessage("Can't delete metadata from message before it contains any content");
    impl_->message->deleteField(name);
}

// Before the request line is complete there are no headers yet: empty.
std::string Request::headers() const {
    return impl_->message != nullptr ? impl_->message->headers() : std::string();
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
        const signed char byte = static_cast<signed char>(data[end]);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    if (end == count) {
        return false;
    }
    const std::string_view line(data, end);
    std::size_t at = 0;
    nextWord(line, at);
    nextWord(line, at);
    const std::string protocol = StringUtil::toLower(nextWord(line, at));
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
    return StringUtil::toLower(transaction.getRequest().getMethod()) == "connect";
}

} // namespace ZTK
