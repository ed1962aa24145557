// A plain decoder of the chunked transfer coding over a whole text, written apart from the
// engine's parser so that the two can be compared: what it consumes, whether it refuses, the
// declared size and the chunk data present. Also the floor of the chunked framing benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace plainchunk {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

struct Decoded {
    bool refused = false;
    bool ended = false;
    std::size_t consumed = 0;
    std::uint64_t size = 0; // declared sizes of chunks with a byte after their size line
    std::string data;       // chunk data present
};

// Reads the whole text in one go: chunks of hex size lines (blank lines before them skipped,
// anything after a blank or ';' ignored to the line's end), data, then CR LF or LF; after the
// last chunk, trailer lines up to an empty one.
inline Decoded decode(const std::string& text) {
    Decoded d;
    std::size_t p = 0;
    const std::size_t n = text.size();
    const auto refuse = [&] {
        d.refused = true;
        return d;
    };
    while (true) {
        while (p < n && isBlank(text[p])) {
            ++p;
        }
        std::uint64_t size = 0;
        int significant = 0;
        std::size_t digits = 0;
        for (; p < n && hexValue(text[p]) >= 0; ++p, ++digits) {
            if (size != 0 || hexValue(text[p]) != 0) {
                if (++significant > 16) {
                    return refuse();
                }
            }
            size = size * 16 + static_cast<std::uint64_t>(hexValue(text[p]));
        }
        if (p == n) {
            break;
        }
        const char next = text[p];
        if (next != '\r' && next != '\n' && next != ';' && next != ' ' && next != '\t') {
            return refuse();
        }
        if (digits == 0) {
            return refuse();
        }
        while (p < n && text[p] != '\r' && text[p] != '\n') {
            ++p;
        }
        if (p == n) {
            break;
        }
        if (text[p] == '\r') {
            if (++p == n) {
                break;
            }
            if (text[p] != '\n') {
                return refuse();
            }
        }
        ++p; // the size line's LF
        if (size == 0) {
            while (p < n) {
                if (text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n')) {
                    d.ended = true;
                    d.consumed = p + (text[p] == '\n' ? 1 : 2);
                    return d;
                }
                if (text[p] == '\r' && p + 1 < n) {
                    return refuse();
                }
                if (text[p] == '\r') {
                    break;
                }
                while (p < n && text[p] != '\n') {
                    ++p;
                }
                if (p < n) {
                    ++p;
                }
            }
            break;
        }
        if (p == n) {
            break;
        }
        d.size += size;
        const std::uint64_t present = std::min<std::uint64_t>(size, n - p);
        d.data.append(text, p, present);
        if (present < size) {
            p = n;
            break;
        }
        p += present;
        if (p < n && text[p] == '\r') {
            ++p;
            if (p < n && text[p] != '\n') {
                return refuse();
            }
        }
        if (p == n) {
            break;
        }
        if (text[p] != '\n') {
            return refuse();
        }
        ++p;
    }
    d.consumed = n;
    return d;
}

} // namespace plainchunk
