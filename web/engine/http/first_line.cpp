/*
 * Gathers bytes until an LF or eos closes the line; output drains them by offset, even while it is
 * open, so text() keeps everything.
 */
#include "web/engine/http/first_line.h"

#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <cstring>

namespace ZTK {

FirstLine::FirstLine(BlankLinesBefore blankLines, const char* tooLargeText)
    : blankLines_(blankLines), tooLargeText_(tooLargeText) {}

std::size_t FirstLine::input(const char* data, std::size_t count) {
    if (!open_ || data == nullptr) {
        return 0;
    }
    std::size_t from = 0;
    if (blankLines_ == BlankLinesBefore::Skip && !sawText_) {
        while (from < count && HTTPUtil::isWhiteSpace(data[from])) {
            ++from;
        }
        // Stays false while only white space has come, so the next input goes on skipping.
        sawText_ = from < count;
    }
    const void* lineFeed = from < count ? std::memchr(data + from, '\n', count - from) : nullptr;
    // Counted from data, so skipped white space is kept: with Skip, "\r\nGET\n" gives from 2 and
    // take 6.
    const std::size_t take =
        lineFeed != nullptr ? static_cast<const char*>(lineFeed) - data + 1 : count;
    // Checked before appending, so a refused input leaves the held bytes unchanged; a total of
    // exactly kMaxHeadBytes passes.
    if (bytes_.size() + take > kMaxHeadBytes) {
        throw WebEngineException(tooLargeText_);
    }
    bytes_.append(data, take);
    open_ = lineFeed == nullptr;
    return take;
}

void FirstLine::eos() {
    open_ = false;
}

std::size_t FirstLine::output(char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return 0;
    }
    const std::size_t take = std::min(capacity, bytesAvailable());
    std::memcpy(buffer, bytes_.data() + outputOffset_, take);
    outputOffset_ += take;
    return take;
}

} // namespace ZTK
