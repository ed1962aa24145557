// The first line of an HTTP message (a request or status line), kept byte for byte up to and
// including its LF and output unchanged. It counts against the head limit: a line that passes
// kMaxHeadBytes without its LF makes input raise WebEngineException with the text it was given.
// Threads: the thread of its engine.
// Not for: the words of the line (the request and the response read those).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ZTK {

class FirstLine {
  public:
    // BlankLinesBefore::Skip keeps white space before the line's first other byte in the line
    // but does not let a line break there end it, however the bytes are split into inputs.
    enum class BlankLinesBefore { EndTheLine, Skip };

    FirstLine(BlankLinesBefore blankLines, const char* tooLargeText);

    // Takes bytes up to and including the line's LF; all of them while it has none.
    std::size_t input(const char* data, std::size_t count);
    void eos();
    bool needsInput() const { return open_; }

    bool hasOutput() const { return outputOffset_ < bytes_.size(); }
    std::size_t bytesAvailable() const { return bytes_.size() - outputOffset_; }
    std::size_t output(char* buffer, std::size_t capacity);

    // Everything taken, as received.
    std::string_view text() const { return bytes_; }

  private:
    BlankLinesBefore blankLines_;
    const char* tooLargeText_;
    std::string bytes_;
    bool open_ = true;
    bool sawText_ = false;
    std::size_t outputOffset_ = 0;
};

} // namespace ZTK
