// The alerts' link-markup reader: turns an administrator's message (or any alert text) into runs
// of plain text and links, and those runs into the rich text a label shows.
//
// Only a complete "<a href=...>text</a>" element whose address is http or https becomes a link;
// every other part of the text, malformed or other-scheme elements included, stays literal text
// and is escaped when written as rich text. The reader is ours on purpose: no HTML engine sees
// the message, so nothing in it can load anything or reach a local file or share.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::uiserver {

struct TextRun {
    std::string text;
    std::string link; // empty: plain text
    bool operator==(const TextRun&) const = default;
};

struct LinkRange {
    std::size_t start = 0; // of "<a href"
    std::size_t end = 0;   // one past "</a>"
};

// rangeOfLink:range: — the first "<a href" at or after `from` (any case) through the first
// "</a>" after it; nullopt when either is missing or `from` lies past the text.
std::optional<LinkRange> rangeOfLink(std::string_view text, std::size_t from);

// attributedStringWithHyperLink: — the runs of `text`, neighbouring plain runs merged.
std::vector<TextRun> attributedStringWithHyperLink(std::string_view text);

// The rich text of an alert's body: `body` as literal text, then, when there is a custom
// message (even an empty one), two line feeds and the message's runs. Line feeds and tabs are
// kept as written.
std::string alertRichText(std::string_view body, const std::optional<std::string>& customMessage);

} // namespace tavrel::uiserver
