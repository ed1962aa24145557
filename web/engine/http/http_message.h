// ZTK::HTTPMessage: a header block followed by a body whose framing its fields choose, read and
// output unchanged. The framing rules of requests and responses share the strict reading of the
// two framing fields here: a Content-Length is decimal digits only, a Transfer-Encoding is
// chunked only when chunked is its last coding, and what peers could frame otherwise than we
// do makes input raise WebEngineException (the connection is then to be closed).
//
//     ZTK::HTTPMessage message(ZTK::UnframedBody::None);   // an HTTP/1.x request's fields
//     std::size_t used = message.input(data, count);       // bytes after the body stay
//
// It is also the base that reads requests and responses whole, the same way for both: their
// first line, then the header within what the line left of kMaxHeadBytes, then the body. A
// subclass only reads the line's words and chooses the body's framing.
// Threads: the thread of its engine.
// Not for: the words of request or status lines (web/engine/http/http_request.h,
// web/engine/http/http_response.h).
#pragma once

#include "web/engine/http/first_line.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/message.h"

#include <cstdint>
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

class HTTPMessage : public Message {
  public:
    // A header block without a first line. headByteLimit: the most bytes it may hold. The body
    // follows the request rule (makeRequestBody) with unframed.
    explicit HTTPMessage(UnframedBody unframed = UnframedBody::UntilEos,
                         std::size_t headByteLimit = kMaxHeadBytes);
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
    bool hasField(std::string_view name) const override;
    // These three raise WebEngineException before the first line is complete.
    std::string getFieldValue(std::string_view name) const override;
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    // Empty before the first line is complete.
    std::string headers() const override;

    // The body, created from the fields on first use (null for a message without one). Raises
    // "Attempting to create a body before the headers are complete" before that.
    Flow* getBody();

    struct Impl;

  protected:
    // A message that begins with a first line (a request or status line), kept and output with
    // it; the header is read once the line is complete, or at eos. tooLargeText: what input
    // raises for a first line past kMaxHeadBytes.
    HTTPMessage(FirstLine::BlankLinesBefore blankLines, const char* tooLargeText);

    // Reads the words of the first line, as received (line break included), once it is
    // complete; a line ended by eos is not read. Base: nothing.
    virtual void parseFirstLine(std::string_view text);
    // The body once the header is complete; null: none. It may raise WebEngineException for
    // fields that cannot frame one. Base: makeRequestBody with the constructor's unframed rule.
    virtual std::unique_ptr<Flow> createBody(const Message& header);

  private:
    void startHeader();
    void makeBody();

    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
