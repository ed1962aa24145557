#include "web/engine/http/http_header.h"

#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ZTK {

namespace {

using HTTPUtil::isLineBreak;

// The first CR or LF of text at or after `from`; text.size() when there is none. Searched with
// memchr: every header byte is looked at on input and again by each field query.
std::size_t nextLineBreak(std::string_view text, std::size_t from) {
    if (from >= text.size()) {
        return text.size();
    }
    const char* begin = text.data() + from;
    std::size_t length = text.size() - from;
    const void* lineFeed = std::memchr(begin, '\n', length);
    if (lineFeed != nullptr) {
        length = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - begin);
    }
    const void* carriageReturn = std::memchr(begin, '\r', length);
    if (carriageReturn != nullptr) {
        length = static_cast<std::size_t>(static_cast<const char*>(carriageReturn) - begin);
    }
    return from + length;
}

bool isContinuation(std::string_view line) {
    return !line.empty() && (line.front() == '\t' || line.front() == ' ');
}

// A field line's name matches wanted in any case; a line with an empty name matches nothing.
bool isField(std::string_view line, std::string_view wanted) {
    if (line.empty() || isContinuation(line)) {
        return false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    return !name.empty() && StringUtil::caseInsensitiveEquals(name, wanted);
}

} // namespace

// Stored lines and the line being read share one buffer: `block` holds the lines, in arrival
// order and byte for byte, followed by the cache. A stored line is its text (no CR or LF) and
// the line-break bytes after it, so line borders are where a line break is followed by text;
// keeping no per-line record holds the memory of a head of many short lines to its bytes.
struct HTTPHeader::Impl {
    explicit Impl(std::size_t limit) : byteLimit(limit) {}

    static constexpr std::size_t kFirstReserve = 512;

    std::size_t byteLimit;
    std::vector<char> block;   // a vector, so that reserve gives exactly what it is asked
    std::size_t storedEnd = 0; // the cache starts here
    bool open = true;
    std::size_t outputPosition = 0; // into the stored lines
    bool hasOutput = false;

    std::string_view all() const { return {block.data(), block.size()}; }
    std::string_view cache() const { return all().substr(storedEnd); }

    // The stored line after the one ending at `from` (empty at the end), its line breaks kept.
    std::string_view storedLineAt(std::size_t from) const {
        const std::string_view stored = all().substr(0, storedEnd);
        std::size_t to = nextLineBreak(stored, from);
        while (to < stored.size() && isLineBreak(stored[to])) {
            ++to;
        }
        return stored.substr(from, to - from);
    }

    // Calls visit(line) for each stored line in order until it returns true; whether one did.
    // Field queries come several times per message, so they walk the lines in place.
    template <typename Visit> bool anyStoredLine(Visit visit) const {
        for (std::size_t from = 0; from < storedEnd;) {
            const std::string_view line = storedLineAt(from);
            if (visit(line)) {
                return true;
            }
            from += line.size();
        }
        return false;
    }

    std::vector<std::string_view> storedLines() const {
        std::vector<std::string_view> lines;
        anyStoredLine([&](std::string_view line) {
            lines.push_back(line);
            return false;
        });
        return lines;
    }

    // Grows the buffer in steps that never pass the head limit by more than the one byte that
    // makes input refuse, so the memory a head holds stays near its size. The first step holds
    // an ordinary small head whole: growing from its first line one line at a time cost several
    // allocations per message.
    void reserveFor(std::size_t extra) {
        const std::size_t needed = block.size() + extra;
        if (needed <= block.capacity()) {
            return;
        }
        const std::size_t doubled = std::max({needed, 2 * block.capacity(), kFirstReserve});
        block.reserve(std::min(doubled, std::max(needed, byteLimit + 1)));
    }

    void addCacheAsHeader() {
        storedEnd = block.size();
        outputPosition = 0;
    }

    void close() {
        addCacheAsHeader();
        open = false;
    }

    void append(std::string_view text) {
        if (text.empty()) {
            return;
        }
        if (!cache().empty() && isLineBreak(cache().back())) {
            addCacheAsHeader();
        }
        reserveFor(text.size());
        block.insert(block.end(), text.begin(), text.end());
    }

    void add(char byte) {
        reserveFor(1);
        block.push_back(byte);
    }

    // Takes one CR or LF; returns false when it belongs to what follows the block. The closing
    // table: o is the other line-break byte, and missing cache positions count as NUL.
    bool consumeCRLF(char c) {
        const char o = c == '\r' ? '\n' : '\r';
        const std::string_view line = cache();
        const auto back = [&](std::size_t n) {
            return line.size() >= n ? line[line.size() - n] : '\0';
        };
        if (back(3) == o && back(2) == c && back(1) == o) {
            add(c);
            close();
            return true;
        }
        if (back(3) == c && back(2) == o && back(1) == c) {
            close();
            return false;
        }
        if (back(1) == c || (line.size() == 1 && line[0] == o && storedEnd == 0)) {
            add(c);
            close();
            return true;
        }
        add(c);
        // A line followed by LF CR LF ends the block, as it does for browsers: read on, the
        // bytes after it would be taken for header lines and never reach the content scan.
        if (c == '\n' && cache().ends_with("\n\r\n")) {
            close();
        }
        return true;
    }

    void requireNoOutputYet() const {
        if (outputPosition != 0) {
            throw WebEngineException(
                "Modifications not allowed on headers which have already been output");
        }
    }

    // Replaces the stored lines, keeping the cache after them.
    void replaceStored(const std::string& lines) {
        std::string rebuilt = lines;
        rebuilt.append(cache());
        block.assign(rebuilt.begin(), rebuilt.end());
        storedEnd = lines.size();
        outputPosition = 0;
    }

    void deleteField(const std::string& name) {
        requireNoOutputYet();
        std::vector<std::string_view> kept;
        bool removing = false;
        for (const std::string_view line : storedLines()) {
            if (removing && isContinuation(line)) {
                continue;
            }
            removing = isField(line, name);
            if (!removing) {
                kept.push_back(line);
            }
        }
        std::string lines;
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
            lines.append(kept[i]);
        }
        if (!kept.empty()) {
            lines += StringUtil::reverseStripView(kept.back());
            lines += "\r\n\r\n";
        }
        replaceStored(lines);
    }

    void setFieldValue(const std::string& name, const std::string& value) {
        deleteField(name);
        std::string lines(block.data(), storedEnd);
        if (!lines.empty()) {
            lines.resize(lines.size() - 2); // the block's empty line moves to the new last line
        }
        lines += name;
        lines += ':';
        lines += value;
        lines += "\r\n\r\n";
        replaceStored(lines);
    }

    std::string getFieldValue(std::string_view name) const {
        std::string result;
        bool anyValue = false;
        bool inField = false;
        anyStoredLine([&](std::string_view line) {
            if (inField && isContinuation(line)) {
                result += StringUtil::reverseStripView(line);
                return false;
            }
            inField = isField(line, name);
            if (!inField) {
                return false;
            }
            const std::string_view whole = StringUtil::reverseStripView(line);
            const std::string_view value = StringUtil::stripView(whole.substr(whole.find(':') + 1));
            if (!value.empty()) {
                if (anyValue) {
                    result += ',';
                }
                result += value;
                anyValue = true;
            }
            return false;
        });
        return result;
    }
};

HTTPHeader::HTTPHeader(std::size_t byteLimit) : impl_(std::make_unique<Impl>(byteLimit)) {}

HTTPHeader::~HTTPHeader() = default;

std::size_t HTTPHeader::input(const char* data, std::size_t count) {
    Impl& h = *impl_;
    if (!h.open || data == nullptr) {
        return 0;
    }
    std::size_t i = 0;
    while (i < count) {
        if (!isLineBreak(data[i])) {
            const std::size_t end = nextLineBreak(std::string_view(data, count), i + 1);
            if (h.block.size() + (end - i) > h.byteLimit) {
                throw WebEngineException("Header block too large");
            }
            h.append(std::string_view(data + i, end - i));
            i = end;
            continue;
        }
        if (!h.consumeCRLF(data[i])) {
            return i;
        }
        if (h.block.size() > h.byteLimit) {
            throw WebEngineException("Header block too large");
        }
        h.hasOutput = true;
        ++i;
        if (!h.open) {
            return i;
        }
    }
    return count;
}

void HTTPHeader::eos() {
    Impl& h = *impl_;
    if (!h.open) {
        return;
    }
    if (!h.cache().empty()) {
        h.addCacheAsHeader();
    }
    h.open = false;
}

bool HTTPHeader::needsInput() const {
    return impl_->open;
}

bool HTTPHeader::isMetadataComplete() const {
    return !impl_->open;
}

bool HTTPHeader::hasOutput() const {
    return impl_->hasOutput;
}

// Nothing is available before the block is complete: output taken earlier would be given again
// once the next line is stored, and fields may still change.
std::size_t HTTPHeader::bytesAvailable() const {
    const Impl& h = *impl_;
    return h.open ? 0 : h.storedEnd - h.outputPosition;
}

std::size_t HTTPHeader::output(char* buffer, std::size_t capacity) {
    Impl& h = *impl_;
    if (h.open || buffer == nullptr || capacity == 0) {
        return 0;
    }
    const std::size_t take = std::min(capacity, h.storedEnd - h.outputPosition);
    if (take == 0) {
        return 0;
    }
    std::memcpy(buffer, h.block.data() + h.outputPosition, take);
    h.outputPosition += take;
    if (h.outputPosition == h.storedEnd) {
        h.hasOutput = false;
    }
    return take;
}

bool HTTPHeader::hasField(std::string_view name) const {
    return impl_->anyStoredLine([&](std::string_view line) { return isField(line, name); });
}

std::string HTTPHeader::getFieldValue(std::string_view name) const {
    return impl_->getFieldValue(name);
}

void HTTPHeader::setFieldValue(const std::string& name, const std::string& value) {
    impl_->setFieldValue(name, value);
}

void HTTPHeader::deleteField(const std::string& name) {
    impl_->deleteField(name);
}

std::string HTTPHeader::headers() const {
    std::string result;
    bool first = true;
    for (const std::string_view line : impl_->storedLines()) {
        if (!first) {
            result += '\n';
        }
        result += StringUtil::stripView(line);
        first = false;
    }
    return result;
}

std::vector<std::string> HTTPHeader::lines() const {
    std::vector<std::string> result;
    for (const std::string_view line : impl_->storedLines()) {
        result.emplace_back(line);
    }
    return result;
}

} // namespace ZTK
