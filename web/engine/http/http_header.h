// ZTK::HTTPHeader: reads one HTTP header block up to and including its empty line and writes it
// out again byte for byte. It never rebuilds the block: what it outputs is what it consumed,
// kept line by line as received; field queries work on those lines.
//
//     ZTK::HTTPHeader header;
//     std::size_t used = header.input(data, size);   // the rest (a body) stays with the caller
//     if (header.isMetadataComplete()) { ... header.getFieldValue("host") ... }
//
// Completion: the block ends at an empty line (CR LF CR LF, LF LF, CR CR, LF CR LF and the other
// mixes of the line-break table in http_header.cpp) or at eos. Output is available only once the
// block is complete, so that nothing is sent before fields may still change; hasOutput says as
// soon as a line break was read. Fields change only before the first byte is output.
// Limit: a block that grows past its byte limit (kMaxHeadBytes, less what the message's first
// line already took) without ending makes input raise WebEngineException("Header block too
// large"); the connection is then to be closed.
// Threads: the thread of its engine.
// Not for: request or status lines' meaning, bodies.
#pragma once

#include "web/engine/http/head_limit.h"
#include "web/engine/message.h"

#include <memory>
#include <string>
#include <vector>

namespace ZTK {

class HTTPHeader : public Message {
  public:
    // byteLimit: the most bytes the block may hold.
    explicit HTTPHeader(std::size_t byteLimit = kMaxHeadBytes);
    ~HTTPHeader() override;
    HTTPHeader(const HTTPHeader&) = delete;
    HTTPHeader& operator=(const HTTPHeader&) = delete;

    // Returns the bytes consumed: all of them while the block goes on, up to its end when it
    // ends, fewer when its last line-break byte belongs to what follows; 0 once closed.
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool needsInput() const override;
    bool isMetadataComplete() const override;

    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;

    bool hasField(std::string_view name) const override;
    // The values of every line of the field joined with ",", continuation lines joined without a
    // separator; empty when the field is absent.
    std::string getFieldValue(std::string_view name) const override;
    // Both raise WebEngineException once a byte has been output.
    void setFieldValue(const std::string& name, const std::string& value) override;
    void deleteField(const std::string& name) override;
    // The stored lines, white space stripped, joined with "\n".
    std::string headers() const override;

    // The stored lines, each exactly as received with its line-break bytes.
    std::vector<std::string> lines() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
