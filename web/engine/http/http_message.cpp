/*
 * Reads one HTTP message in order, as an optional first line, a header block and a body, and
 * outputs the parts in that same order. Input fills the line, then the header, then the body, and
 * stops at the body's end, so bytes of a following message stay with the caller. The framing
 * fields are read strictly once the header is complete, and the body is chosen from them a single
 * time. The state shared by the methods sits in Impl, where a null header means that the first
 * line is still open.
 */
#include "web/engine/http/http_message.h"

#include "web/engine/exception.h"
#include "web/engine/flow.h"
#include "web/engine/http/body_framing.h"
#include "web/engine/http/http_header.h"
#include "web/engine/string_util.h"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace ZTK {

namespace {

// Strips spaces and tabs only; a CR or LF stays and later fails the digit check or the comparison.
// Text of blanks alone becomes empty.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The elements are views into value, so the caller's string must outlive them. Empty elements are
// kept: "5,,6" gives three, and an empty value gives one empty element.
std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> elements;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = value.find(',', from);
        // Without a further comma the count npos - from exceeds what is left, and substr cuts it
        // at the end. After a trailing comma from equals the size, which substr still accepts,
        // giving an empty element.
        elements.push_back(trimBlanks(value.substr(from, comma - from)));
        if (comma == std::string_view::npos) {
            return elements;
        }
        from = comma + 1;
    }
}

// Digits only, up to 2^63 - 1: a sign, another character or overflow has no reading that every
// peer shares.
std::uint64_t parseLength(std::string_view text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (text.empty()) {
        throw WebEngineException("Content-Length is not a decimal number");
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            throw WebEngineException("Content-Length is not a decimal number");
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. With value 922337203685477580, digit 7
        // gives the same bound and passes as 2^63 - 1, while digit 8 lowers the bound to
        // 922337203685477579 and raises.
        if (value > (kMax - digit) / 10) {
            throw WebEngineException("Content-Length is too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

// Empty elements of the coding list count for nothing, as in any HTTP list.
bool lastCodingIsChunked(std::string_view value) {
    // "gzip, chunked," yields chunked, since the empty tail is skipped; "chunked, gzip" yields
    // gzip. With no coding at all last stays empty and does not match.
    std::string_view last;
    for (const std::string_view coding : listElements(value)) {
        if (!coding.empty()) {
            last = coding;
        }
    }
    return StringUtil::caseInsensitiveEquals(last, "chunked");
}

} // namespace

FramingFields readFramingFields(const Message& header) {
    // Made once: every message asks, and the first name is too long to be held without an
    // allocation of its own.
    static const std::string transferEncoding = "Transfer-Encoding";
    static const std::string contentLength = "Content-Length";
    FramingFields fields;
    if (header.hasField(transferEncoding)) {
        fields.hasTransferEncoding = true;
        const std::string codings = header.getFieldValue(transferEncoding);
        fields.chunked = lastCodingIsChunked(codings);
    }
    if (header.hasField(contentLength)) {
        // Several fields arrive joined with ",": the same value repeated is that value.
        std::optional<std::uint64_t> length;
        // Held in a named string because the elements are views into it during the loop.
        const std::string value = header.getFieldValue(contentLength);
        for (const std::string_view element : listElements(value)) {
            // Unlike in the coding list, an empty element is not skipped here: "5," raises, and so
            // does a field that is present without a value.
            const std::uint64_t number = parseLength(element);
            if (length.has_value() && *length != number) {
                throw WebEngineException("Content-Length values differ");
            }
            length = number;
        }
        fields.contentLength = length;
    }
    return fields;
}

std::unique_ptr<Flow> makeLengthBody(std::uint64_t length) {
    return std::make_unique<LengthEncoding>(std::make_unique<FlowStore>(), length);
}

std::unique_ptr<Flow> makeChunkedBody() {
    return std::make_unique<ChunkEncoding>(std::make_unique<FlowStore>());
}

std::unique_ptr<Flow> makeBodyUntilEos() {
    return std::make_unique<FlowStore>();
}

// Transfer-Encoding is judged first, so the length and the unframed rule apply only when that
// field is absent.
std::unique_ptr<Flow> makeRequestBody(const Message& header, UnframedBody unframed) {
    const FramingFields fields = readFramingFields(header);
    if (fields.hasTransferEncoding) {
        // A server would take the length or run to the connection's end where we take chunks,
        // or the reverse: the requests after this one would be read differently.
        if (fields.contentLength.has_value()) {
            throw WebEngineException("Request has both Transfer-Encoding and Content-Length");
        }
        if (!fields.chunked) {
            throw WebEngineException("Request Transfer-Encoding does not end in chunked");
        }
        return makeChunkedBody();
    }
    if (fields.contentLength.has_value()) {
        return makeLengthBody(*fields.contentLength);
    }
    return unframed == UnframedBody::UntilEos ? makeBodyUntilEos() : nullptr;
}

// The two constructors give two starting states: without a first line the header exists at once;
// with one it stays null until startHeader.
struct HTTPMessage::Impl {
    Impl(UnframedBody rule, std::size_t headByteLimit)
        : unframed(rule), header(std::make_unique<HTTPHeader>(headByteLimit)) {}
    Impl(FirstLine::BlankLinesBefore blankLines, const char* tooLargeText)
        : line(std::in_place, blankLines, tooLargeText) {}

    // Only in a message that begins with one.
    std::optional<FirstLine> line;
    UnframedBody unframed = UnframedBody::UntilEos;
    // After a first line, made when the line is complete: its limit is what the line left.
    std::unique_ptr<HTTPHeader> header;
    std::unique_ptr<Flow> body;
    // Kept apart from body because null is a valid result; testing body alone would call
    // createBody again for every message without one.
    bool bodyCreated = false;

    bool lineOpen() const { return line.has_value() && line->needsInput(); }

    HTTPHeader& requireHeader(const char* refusal) const {
        if (header == nullptr) {
            throw WebEngineException(refusal);
        }
        return *header;
    }
};

HTTPMessage::HTTPMessage(UnframedBody unframed, std::size_t headByteLimit)
    : impl_(std::make_unique<Impl>(unframed, headByteLimit)) {}

HTTPMessage::HTTPMessage(FirstLine::BlankLinesBefore blankLines, const char* tooLargeText)
    : impl_(std::make_unique<Impl>(blankLines, tooLargeText)) {}

HTTPMessage::~HTTPMessage() = default;

void HTTPMessage::parseFirstLine(std::string_view /*text*/) {}

std::unique_ptr<Flow> HTTPMessage::createBody(const Message& header) {
    return makeRequestBody(header, impl_->unframed);
}

// Line and header share one limit: a line of 100 bytes, line break included, leaves kMaxHeadBytes
// - 100 for the block.
void HTTPMessage::startHeader() {
    impl_->header = std::make_unique<HTTPHeader>(kMaxHeadBytes - impl_->line->text().size());
}

// The flag is set only after createBody returns. If that raises, the body counts as not created,
// and the next getBody tries again.
void HTTPMessage::makeBody() {
    impl_->body = createBody(*impl_->header);
    impl_->bodyCreated = true;
}

bool HTTPMessage::needsInput() const {
    const Impl& m = *impl_;
    if (m.lineOpen() || m.header == nullptr || m.header->needsInput() || !m.bodyCreated) {
        return true;
    }
    return m.body != nullptr && m.body->needsInput();
}

std::size_t HTTPMessage::input(const char* data, std::size_t count) {
    Impl& m = *impl_;
    if (data == nullptr) {
        return 0;
    }
    std::size_t used = 0;
    // The call that completes the line goes on with the rest of the same buffer. The line is
    // parsed before the header exists, so parseFirstLine cannot ask for fields.
    if (m.lineOpen()) {
        used = m.line->input(data, count);
        if (m.line->needsInput()) {
            return used;
        }
        parseFirstLine(m.line->text());
        startHeader();
    }
    while (used < count && m.header->needsInput()) {
        const std::size_t taken = m.header->input(data + used, count - used);
        used += taken;
        // A part that takes nothing although it needs input would otherwise keep this loop running
        // forever.
        if (taken == 0) {
            break;
        }
    }
    if (m.header->needsInput()) {
        return used;
    }
    // Asked for even when no bytes are left, so that bad framing raises in the call that ends the
    // header, and needsInput can turn false for a message without a body.
    Flow* body = getBody();
    while (used < count && body != nullptr && body->needsInput()) {
        const std::size_t taken = body->input(data + used, count - used);
        used += taken;
        if (taken == 0) {
            break;
        }
    }
    return used;
}

void HTTPMessage::eos() {
    Impl& m = *impl_;
    if (m.line.has_value()) {
        m.line->eos();
    }
    // Input ended within the first line: the header is made without parseFirstLine, so that it can
    // be closed below and field queries no longer raise.
    if (m.header == nullptr) {
        startHeader();
    }
    m.header->eos();
    if (!m.bodyCreated) {
        // Nothing more is framed after the end of input: fields that cannot frame a body leave
        // the message without one instead of failing the close.
        try {
            makeBody();
        } catch (const WebEngineException&) {
            // Marks the missing body as final: needsInput no longer waits for it, and getBody
            // returns null instead of raising again.
            m.bodyCreated = true;
        }
    }
    if (m.body != nullptr) {
        m.body->eos();
    }
}

bool HTTPMessage::hasOutput() const {
    const Impl& m = *impl_;
    return (m.line.has_value() && m.line->hasOutput()) ||
           (m.header != nullptr && m.header->hasOutput()) ||
           (m.body != nullptr && m.body->hasOutput());
}

std::size_t HTTPMessage::bytesAvailable() const {
    const Impl& m = *impl_;
    return (m.line.has_value() ? m.line->bytesAvailable() : 0) +
           (m.header != nullptr ? m.header->bytesAvailable() : 0) +
           (m.body != nullptr ? m.body->bytesAvailable() : 0);
}

std::size_t HTTPMessage::output(char* buffer, std::size_t capacity) {
    Impl& m = *impl_;
    if (buffer == nullptr) {
        return 0;
    }
    std::size_t given = m.line.has_value() ? m.line->output(buffer, capacity) : 0;
    // Asks bytesAvailable, not hasOutput: the header reports output from its first line break but
    // gives none until the block is complete, so hasOutput would make this loop spin. The body
    // cannot overtake, as it is created only after the header ends.
    while (given < capacity && m.header != nullptr && m.header->bytesAvailable() > 0) {
        given += m.header->output(buffer + given, capacity - given);
    }
    if (given < capacity && m.body != nullptr) {
        given += m.body->output(buffer + given, capacity - given);
    }
    return given;
}

// Size and content cover the body alone, and offset counts from the body's first byte.
std::size_t HTTPMessage::size() const {
    return impl_->body != nullptr ? impl_->body->size() : 0;
}

std::size_t HTTPMessage::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    return impl_->body != nullptr ? impl_->body->content(buffer, capacity, offset) : 0;
}

bool HTTPMessage::isMetadataComplete() const {
    const Impl& m = *impl_;
    return !m.lineOpen() && m.header != nullptr && !m.header->needsInput();
}

// Answers false before the header exists, where getFieldValue raises, so it can be asked at any
// time.
bool HTTPMessage::hasField(std::string_view name) const {
    return impl_->header != nullptr && impl_->header->hasField(name);
}

std::string HTTPMessage::getFieldValue(std::string_view name) const {
    return impl_->requireHeader("Can't get metadata from message before it contains any content")
        .getFieldValue(name);
}

// A framing field changed after the body was created does not reframe it, since the fields are
// read for framing only once.
void HTTPMessage::setFieldValue(const std::string& name, const std::string& value) {
    impl_->requireHeader("Can't set metadata from message before it contains any content")
        .setFieldValue(name, value);
}

void HTTPMessage::deleteField(const std::string& name) {
    impl_->requireHeader("Can't delete metadata from message before it contains any content")
        .deleteField(name);
}

std::string HTTPMessage::headers() const {
    return impl_->header != nullptr ? impl_->header->headers() : std::string();
}

// The message keeps ownership of the returned body.
Flow* HTTPMessage::getBody() {
    Impl& m = *impl_;
    if (m.header == nullptr || m.header->needsInput()) {
        throw WebEngineException("Attempting to create a body before the headers are complete");
    }
    if (!m.bodyCreated) {
        makeBody();
    }
    return m.body.get();
}

} // namespace ZTK
