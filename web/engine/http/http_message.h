// ZTK::HTTPMessage: a header block followed by a body whose framing its fields choose, read and
// output unchanged. The framing rules of requests and responses share the strict reading of the
// two framing fields here: a Content-Length is decimal digits only, a Transfer-Encoding is
// chunked only when chunked is its last coding, and what peers could frame otherwise than we
// do makes input raise WebEngineException (the connection is then to be closed).
//
//     ZTK::HTTPMessage message(ZTK::UnframedBody::None);   // an HTTP/1.x request's fields
//     std::size_t used = message.input(data, count);       // bytes after the body stay
//
// ZTK::FirstLineMessage reads a whole message the same way for requests and responses: the
// first line, then the header and body in an HTTPMessage whose head limit is what the line left.
// A subclass reads the line's words and chooses the body's framing, nothing more.
// Threads: the thread of its engine.
// Not for: the words of request or status lines (web/engine/http/http_request.h,
// web/engine/http/http_response.h).
#pragma once

#include "web/engine/http/first_line.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ZTK {

// What a message without framing fields has: no body, or a body that runs until eos.
enum class UnframedBody { None, UntilEos };

// The framing fields of a complete header, read strictly.
struct FramingFields {
    bool hasTransferEncoding = false;
    bool chunked = false; // chunked is the last coding
    std::optional<std::uint64_t> contentLength;
};

// Raises WebEngineException for a Content-Length that is not decimal digits (blanks around
// allowed) up to 2^63 - 1, or for different values; a value repeated is that value.
FramingFields readFramingFields(const Message& header);

// Bodies over a new FlowStore, as the framing wrappers of web/engine/http/body_framing.h.
std::unique_ptr<Flow> makeLengthBody(std::uint64_t length);
std::unique_ptr<Flow> makeChunkedBody();
std::unique_ptr<Flow> makeBodyUntilEos();

// A request body's framing: chunked, a length, or the unframed rule. A Transfer-Encoding whose
// last coding is not chunked, or one beside a Content-Length, raises. Null: no body.
std::unique_ptr<Flow> makeRequestBody(const Message& header, UnframedBody unframed);

// The body of a message whose header is complete, made from its fields; null: no body. It may
// raise WebEngineException for fields that cannot frame one.
using BodyRule = std::function<std::unique_ptr<Flow>(const Message& header)>;

class HTTPMessage : public Message {
  public:
    // headByteLimit: the most bytes the header block may hold. The body follows the request
    // rule (makeRequestBody) with unframed.
    explicit HTTPMessage(UnframedBody unframed = UnframedBody::UntilEos,
                         std::size_t headByteLimit = kMaxHeadBytes);
    HTTPMessage(BodyRule bodyRule, std::size_t headByteLimit);
    ~HTTPMessage() override;
    HTTPMessage(const HTTPMessage&) = delete;
    HTTPMessage& operator=(const HTTPMessage&) = delete;

    bool needsInput() const override;
    // The header first, then the body once the header is complete; returns what both took.
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

    bool isMetadataComplete() const override;
    bool hasField(const std::string& name) const override;
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    std::string headers() const override;

    // The body, created from the fields on first use (null for a message without one). Raises
    // "Attempting to create a body before the headers are complete" before that.
    Flow* getBody();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A first line, then an HTTPMessage made when the line is complete (or at eos without one).
// Limit: line and header together hold at most kMaxHeadBytes.
class FirstLineMessage : public Message {
  public:
    ~FirstLineMessage() override;
    FirstLineMessage(const FirstLineMessage&) = delete;
    FirstLineMessage& operator=(const FirstLineMessage&) = delete;

    bool needsInput() const override;
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

    bool isMetadataComplete() const override;
    bool hasField(const std::string& name) const override;
    // These three raise WebEngineException before the first line is complete.
    std::string getFieldValue(const std::string& name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    // Empty before the first line is complete.
    std::string headers() const override;

  protected:
    // tooLargeText: what input raises for a first line past kMaxHeadBytes.
    FirstLineMessage(FirstLine::BlankLinesBefore blankLines, const char* tooLargeText);

    // Reads the words of the line, as received (line break included), once it is complete. A
    // line ended by eos is not read.
    virtual void parseFirstLine(std::string_view text) = 0;
    // The body once the header is complete, as BodyRule.
    virtual std::unique_ptr<Flow> createBody(const Message& header) = 0;

  private:
    void createMessage();

    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace ZTK
