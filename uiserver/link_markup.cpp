/*
 * Splits alert text into plain and link runs and writes such runs out as escaped rich text.
 * attributedStringWithHyperLink walks the text: rangeOfLink finds the next candidate,
 * parseLinkElement accepts or refuses it, and a refused one goes back in as plain text. Character
 * references are decoded while parsing and special characters are escaped again by alertRichText,
 * so runs hold the real characters in between.
 */
#include "uiserver/link_markup.h"

#include <algorithm>
#include <cctype>

namespace tavrel::uiserver {
namespace {

// This stops before the '=' so that spaces may stand around it. It also means that href must be
// the first attribute, one space after "<a".
constexpr std::string_view kLinkStart = "<a href";
constexpr std::string_view kLinkEnd = "</a>";

char lower(char c) {
    // std::tolower is undefined for negative values other than EOF, and a byte of UTF-8 text may
    // be negative as a char; hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::size_t findIgnoringCase(std::string_view text, std::string_view what, std::size_t from) {
    // Moving the iterator beyond the end would be undefined. `from` equal to the size is allowed
    // and searches an empty rest.
    if (from > text.size()) {
        return std::string_view::npos;
    }
    const auto found =
        std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), what.begin(),
                    what.end(), [](char a, char b) { return lower(a) == lower(b); });
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The few character references a hand-written link uses; anything else stays as written.
std::string decodeReferences(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kReferences[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
        {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
    std::string decoded;
    // A single pass: `i` moves past a whole reference and the decoded character is not read again.
    // "&amp;lt;" thus becomes "&lt;" and not "<". Near the end substr returns a shorter piece,
    // which simply does not match.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [reference, character] : kReferences) {
            if (text.substr(i, reference.size()) == reference) {
                decoded += character;
                i += reference.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            decoded += text[i++];
        }
    }
    return decoded;
}

bool isWebAddress(const std::string& address) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (address.size() > scheme.size() && findIgnoringCase(address, scheme, 0) == 0) {
            // One space, control character or DEL anywhere refuses the address. The cast keeps
            // bytes from 0x80 up from counting as negative and so as below ' '.
            return std::none_of(address.begin(), address.end(), [](char c) {
                return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
            });
        }
    }
    return false;
}

// The link of one "<a href ...>text</a>" element, or nullopt when it is not a well-formed
// element with a web address and some text.
std::optional<TextRun> parseLinkElement(std::string_view markup) {
    // `markup` must be a range from rangeOfLink: it starts with "<a href", which is skipped here,
    // and ends with "</a>", which the arithmetic on textEnd relies on.
    std::size_t at = kLinkStart.size();
    while (at < markup.size() && isSpace(markup[at])) {
        ++at;
    }
    if (at >= markup.size() || markup[at] != '=') {
        return std::nullopt;
    }
    ++at;
    while (at < markup.size() && isSpace(markup[at])) {
        ++at;
    }
    if (at >= markup.size()) {
        return std::nullopt;
    }
    std::string_view address;
    if (markup[at] == '"' || markup[at] == '\'') {
        // The address runs to the next quote of the same kind, so the other kind may occur inside
        // it.
        const std::size_t close = markup.find(markup[at], at + 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address = markup.substr(at + 1, close - at - 1);
        at = close + 1;
    } else {
        const std::size_t start = at;
        while (at < markup.size() && !isSpace(markup[at]) && markup[at] != '>') {
            ++at;
        }
        address = markup.substr(start, at - start);
    }
    // Other attributes are ignored; the element's start tag ends at the first '>' outside quotes.
    char quote = 0;
    // An attribute such as title="a>b" must not end the tag, so a '>' counts only while no quote
    // is open.
    for (; at < markup.size(); ++at) {
        if (quote != 0) {
            quote = markup[at] == quote ? 0 : quote;
        } else if (markup[at] == '"' || markup[at] == '\'') {
            quote = markup[at];
        } else if (markup[at] == '>') {
            break;
        }
    }
    const std::size_t textEnd = markup.size() - kLinkEnd.size();
    // True when no '>' was found, or only the one in "</a>". In "<a href=x</a>" textEnd is 9 and
    // the '>' is at 12, so there is no start tag and the element is refused.
    if (at >= textEnd) {
        return std::nullopt;
    }
    const std::string_view inner = markup.substr(at + 1, textEnd - at - 1);
    // A nested tag makes the whole element literal text instead of dropping the tag.
    if (inner.find('<') != std::string_view::npos) {
        return std::nullopt;
    }
    // Decoding comes after the search for '<', so "&lt;" in the link's text shows as a character
    // and is not taken for a tag. The address is tested in its decoded form, the one the link will
    // hold.
    TextRun run{decodeReferences(inner), decodeReferences(address)};
    // all_of is true for an empty text, so that counts as blank too.
    const bool blank = std::all_of(run.text.begin(), run.text.end(), isSpace);
    if (blank || !isWebAddress(run.link)) {
        return std::nullopt;
    }
    return run;
}

void appendPlain(std::vector<TextRun>& runs, std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (!runs.empty() && runs.back().link.empty()) {
        runs.back().text += text;
    } else {
        runs.push_back(TextRun{std::string(text), {}});
    }
}

// Quotes are escaped as well because the same function writes the address inside the double quotes
// of href.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::optional<LinkRange> rangeOfLink(std::string_view text, std::size_t from) {
    const std::size_t start = findIgnoringCase(text, kLinkStart, from);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t end = findIgnoringCase(text, kLinkEnd, start + kLinkStart.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // Both offsets count from the start of `text`, not from `from`. For "see <a href=x>y</a>" the
    // range is 4 to 19.
    return LinkRange{start, end + kLinkEnd.size()};
}

std::vector<TextRun> attributedStringWithHyperLink(std::string_view text) {
    std::vector<TextRun> runs;
    std::size_t at = 0;
    while (const auto range = rangeOfLink(text, at)) {
        appendPlain(runs, text.substr(at, range->start - at));
        const std::string_view markup = text.substr(range->start, range->end - range->start);
        if (auto link = parseLinkElement(markup)) {
            runs.push_back(std::move(*link));
        } else {
            appendPlain(runs, markup);
        }
        // The end lies past the start just found, so every round moves forward, also after a
        // refused element. It is at most the text's size, which keeps the substr after the loop
        // valid.
        at = range->end;
    }
    appendPlain(runs, text.substr(at));
    return runs;
}

std::string alertRichText(std::string_view body, const std::optional<std::string>& customMessage) {
    // Without pre-wrap, rich text would fold line feeds and tabs into single spaces, and the blank
    // line before the custom message would vanish.
    std::string rich = "<div style=\"white-space: pre-wrap\">";
    appendEscaped(rich, body);
    if (customMessage) {
        rich += "\n\n";
        for (const TextRun& run : attributedStringWithHyperLink(*customMessage)) {
            if (run.link.empty()) {
                appendEscaped(rich, run.text);
                continue;
            }
            rich += "<a href=\"";
            appendEscaped(rich, run.link);
            rich += "\">";
            appendEscaped(rich, run.text);
            rich += "</a>";
        }
    }
    rich += "</div>";
    return rich;
}

} // namespace tavrel::uiserver
