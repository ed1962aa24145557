/*
 * Turns the text of a repository index into a version and a list of files, and back again.
 * fmq_parse_index cuts the text into lines, checks the first as a version and hands the others to
 * `entry`, which splits each from its right end and checks size, digest and path. One bad line
 * discards the whole index, and the reason goes through `fail` into the caller's optional error
 * string. Number parsing for sizes, version parts and digest bytes all runs through `whole`, so
 * they share its strictness.
 */
#include "outside/fmq/fmq_index.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace tavrel::fmq {
namespace {

// Sizes beyond 2^53 are no file this product ships; the bound also keeps the parse from
// overflowing.
constexpr std::size_t kMaxSizeDigits = 15;

// Answers false so that a check can report and return in one statement; a null `error` drops the
// text.
bool fail(std::string* error, std::size_t line, const std::string& why) {
    if (error != nullptr) {
        *error = "index line " + std::to_string(line) + ": " + why;
    }
    return false;
}

// The whole of `text` as a number of `base` (no sign, no blanks), at most `digits` long.
template <class Number>
std::optional<Number> whole(std::string_view text, int base, std::size_t digits) {
    Number value{};
    if (text.empty() || text.size() > digits) {
        return std::nullopt;
    }
    // from_chars stops quietly at the first foreign character: for "12x" it reads 12 and leaves
    // `end` before the "x", which the second test refuses.
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (status != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    return whole<std::uint64_t>(text, 10, kMaxSizeDigits);
}

bool digest(std::string_view text, std::array<std::uint8_t, 32>& out) {
    if (text.size() != 2 * out.size()) {
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Each pair has to be two hex digits in either case: "aF" gives 175, while "a " stops
        // after one character and fails.
        const auto byte = whole<std::uint8_t>(text.substr(2 * i, 2), 16, 2);
        if (!byte) {
            return false;
        }
        out[i] = *byte;
    }
    return true;
}

// Splits from the right: "my file.txt 12 DIGEST" has its last blanks at 14 and 11, so the path is
// "my file.txt" and the size "12". An empty line has no blank and fails. `out` may be partly
// filled on failure, so callers must drop it then.
bool entry(std::string_view line, std::size_t number, FMQIndexEntry& out, std::string* error) {
    const std::size_t digestBlank = line.rfind(' ');
    if (digestBlank == std::string_view::npos || digestBlank == 0) {
        return fail(error, number, "not \"path size sha256\"");
    }
    const std::size_t sizeBlank = line.rfind(' ', digestBlank - 1);
    if (sizeBlank == std::string_view::npos) {
        return fail(error, number, "not \"path size sha256\"");
    }
    const std::string_view path = line.substr(0, sizeBlank);
    const auto size = decimal(line.substr(sizeBlank + 1, digestBlank - sizeBlank - 1));
    if (!size) {
        return fail(error, number, "the size is not a decimal number");
    }
    if (!digest(line.substr(digestBlank + 1), out.sha256)) {
        return fail(error, number, "the digest is not 64 hex digits");
    }
    if (!fmq_is_safe_relative_path(path)) {
        return fail(error, number, "the path is not a plain relative path");
    }
    out.path = std::string(path);
    out.size = *size;
    return true;
}

} // namespace

bool fmq_is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // On the last part `slash` is npos; the count is then still huge and substr cuts it to the
        // end. A closing "/" leaves an empty part and is refused.
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// Each part has to be a plain number, so "", "8." and "8..1" all give none. Otherwise the result
// holds at least one part.
std::optional<std::vector<std::uint64_t>> fmq_parse_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const auto part = decimal(text.substr(start, dot - start));
        if (!part) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

bool fmq_version_newer(const std::vector<std::uint64_t>& candidate,
                       const std::vector<std::uint64_t>& installed) {
    // The shorter version is filled with zeros: "8.0.1" is newer than "8.0" (1 against 0), while
    // "8.0.0" and "8.0" are equal and neither is newer.
    const std::size_t count = std::max(candidate.size(), installed.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t left = i < candidate.size() ? candidate[i] : 0;
        const std::uint64_t right = i < installed.size() ? installed[i] : 0;
        if (left != right) {
            return left > right;
        }
    }
    return false;
}

std::optional<FMQIndex> fmq_parse_index(std::string_view text, std::string* error) {
    if (text.size() > kFMQIndexLimit) {
        fail(error, 0, "the index is larger than the library reads");
        return std::nullopt;
    }
    FMQIndex index;
    std::set<std::string_view> paths;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++number;
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        // A final line break puts `start` at the end of the text, so it adds no empty line; an
        // empty line further up reaches `entry` and is refused.
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (number == 1) {
            if (!fmq_parse_version(line)) {
                fail(error, number, "the version is not dotted decimal");
                return std::nullopt;
            }
            index.version = std::string(line);
            continue;
        }
        FMQIndexEntry parsed;
        if (!entry(line, number, parsed, error)) {
            return std::nullopt;
        }
        index.entries.push_back(std::move(parsed));
    }
    if (number == 0) {
        fail(error, 1, "no version");
        return std::nullopt;
    }
    // Two entries for one path would write it twice, the second over the first's check.
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        // The set holds views into the entries' own strings, so this runs only after the vector
        // has stopped growing; a reallocation would leave them dangling.
        if (!paths.insert(index.entries[i].path).second) {
            fail(error, i + 2, "the path is listed twice");
            return std::nullopt;
        }
    }
    return index;
}

// Checks nothing itself: a bad version or path is written as given and is refused only when the
// text is parsed.
std::string fmq_index_text(const FMQIndex& index) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = index.version + "\n";
    for (const FMQIndexEntry& listed : index.entries) {
        text += listed.path + " " + std::to_string(listed.size) + " ";
        for (const std::uint8_t byte : listed.sha256) {
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
        text += "\n";
    }
    return text;
}

} // namespace tavrel::fmq
