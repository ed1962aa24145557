/*
 * Splits a URI text from left to right: each parse step takes a start position, stores its
 * component and, except for the last ones, returns where the next step goes on. The scheme is
 * stored before the authority, because the default port is looked up by it. The steps write only
 * the components they meet, so the setters clear the old ones first. Dot segments are removed by
 * splitting the path into segments, filtering them and building the path again. The text forms are
 * put together from the stored components on each call, and a port that is zero or the scheme's
 * default is left out.
 */
#include "livelookup/uri/uri.h"

#include "platform/text/hex_digit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Tavrel {

namespace {

// The search for a scheme stops at these too: in "a/b:c" the '/' comes before the colon, so the
// whole text is a path.
bool endsAuthority(char c) {
    return c == '#' || c == '/' || c == '?';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The port of a non-empty port text: a leading decimal integer from 1 to 65535; what follows
// the digits does not count.
std::uint16_t parsePort(const std::string& text) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) {
        value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
        ++digits;
        // Checked after each digit, so the value is at most 65535 before the next one, and 65535 *
        // 10 + 9 fits in 32 bits however long the text is.
        if (value > 65535) {
            throw std::invalid_argument("bad or invalid port number: " + text);
        }
    }
    // Zero is refused because port_ uses 0 for "no port known".
    if (digits == 0 || value == 0) {
        throw std::invalid_argument("bad or invalid port number: " + text);
    }
    return static_cast<std::uint16_t>(value);
}

// Bytes that may stand in a URL as they are: what is neither a control, a space, a byte of 128
// and above, nor one of the characters that URLs never carry unescaped.
bool staysUnescaped(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    return std::strchr("\"%<>\\^`{|}", c) == nullptr;
}

} // namespace

Uri::Uri(const std::string& uri) {
    parse(uri);
}

Uri::Uri(const std::string& scheme, const std::string& pathEtc) : scheme_(scheme) {
    // Must come before the lookup, which matches lower-case names by exact text: "HTTP" gets port
    // 80 here.
    toLowerInPlace(scheme_);
    port_ = getWellKnownPort(scheme_);
    parsePathEtc(pathEtc.begin(), pathEtc.end());
}

void Uri::assign(const Uri& other) {
    *this = other;
}

void Uri::parse(const std::string& uri) {
    const Position end = uri.end();
    Position at = uri.begin();
    if (at == end) {
        return;
    }
    // A relative reference: no scheme and no authority.
    if (*at == '#' || *at == '.' || *at == '/' || *at == '?') {
        parsePathEtc(at, end);
        return;
    }
    std::string scheme;
    while (at != end && !endsAuthority(*at) && *at != ':') {
        scheme += *at++;
    }
    if (at == end || endsAuthority(*at)) {
        // No scheme: a bare host name is a path too.
        parsePathEtc(uri.begin(), end);
        return;
    }
    ++at; // the ':'
    // Thrown before any component is stored, so this failure leaves the object as it was.
    if (at == end) {
        throw std::invalid_argument("URI scheme must be followed by authority or path: " + uri);
    }
    scheme_ = scheme;
    // Without "//" the rest is a path: "mailto:a" has the path "a" and no host.
    if (*at == '/' && at + 1 != end && at[1] == '/') {
        at = parseAuthority(at + 2, end);
    }
    parsePathEtc(at, end);
}

// For "user@host:81/x", the '@' moves "user" to the user info and collecting starts again;
// "host:81" goes to parseHostAndPort, and the returned position is at "/x".
Uri::Position Uri::parseAuthority(Position begin, Position end) {
    std::string part;
    std::string userInfo;
    bool hasUserInfo = false;
    Position at = begin;
    for (; at != end && !endsAuthority(*at); ++at) {
        if (*at == '@') {
            userInfo = std::move(part);
            // A moved-from string has unspecified content, so it is emptied before the host's
            // bytes are added.
            part.clear();
            hasUserInfo = true;
        } else {
            part += *at;
        }
    }
    if (hasUserInfo) {
        userInfo_ = std::move(userInfo);
    }
    parseHostAndPort(part.cbegin(), part.cend());
    return at;
}

void Uri::parseHostAndPort(Position begin, Position end) {
    if (begin == end) {
        return;
    }
    Position at = begin;
    std::string host;
    // The bracket is looked for first because an IPv6 address has colons of its own: "[::1]:8080"
    // gives the host "[::1]", brackets kept, and port 8080.
    if (*at == '[') {
        const Position close = std::find(at, end, ']');
        if (close == end) {
            throw std::invalid_argument("unterminated IPv6 address");
        }
        host.assign(at, close + 1);
        at = close + 1;
    } else {
        const Position colon = std::find(at, end, ':');
        host.assign(at, colon);
        at = colon;
    }
    if (at != end && *at == ':') {
        const std::string portText(at + 1, end);
        port_ = portText.empty() ? getWellKnownPort(scheme_) : parsePort(portText);
    } else {
        port_ = getWellKnownPort(scheme_);
    }
    toLowerInPlace(host);
    host_ = std::move(host);
}

void Uri::parsePathEtc(Position begin, Position end) {
    if (begin == end) {
        return;
    }
    Position at = begin;
    if (*at != '#' && *at != '?') {
        at = parsePath(at, end);
    }
    if (at != end && *at == '?') {
        at = parseQuery(at + 1, end);
    }
    if (at != end && *at == '#') {
        parseFragment(at + 1, end);
    }
}

Uri::Position Uri::parsePath(Position begin, Position end) {
    path_.clear();
    Position at = begin;
    while (at != end && *at != '#' && *at != '?') {
        ++at;
    }
    path_.assign(begin, at);
    return at;
}

Uri::Position Uri::parseQuery(Position begin, Position end) {
    query_.clear();
    // Only '#' ends the query, so a further '?' belongs to it: "a?b#c" gives "a?b" and leaves "#c"
    // for the fragment.
    const Position at = std::find(begin, end, '#');
    query_.assign(begin, at);
    return at;
}

void Uri::parseFragment(Position begin, Position end) {
    fragment_.assign(begin, end);
}

void Uri::normalize() {
    removeDotSegments(!scheme_.empty());
}

// With the path "/a/./b/../c", "." is skipped and ".." takes "b" off the kept list, which gives
// "/a/c". Repeated slashes collapse as well, since the split yields no empty segments.
void Uri::removeDotSegments(bool removeLeading) {
    if (path_.empty()) {
        return;
    }
    // Both are noted before the split, which loses the outer slashes.
    const bool leadingSlash = path_.front() == '/';
    const bool trailingSlash = path_.back() == '/';
    std::vector<std::string> segments;
    getPathSegments(segments);
    std::vector<std::string> kept;
    for (auto& segment : segments) {
        if (segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (!kept.empty()) {
                // A kept ".." has nothing before it to cancel, so the next one joins it: "../../a"
                // stays whole when leading ones are kept and becomes "a" when they are removed.
                if (kept.back() == "..") {
                    kept.push_back(std::move(segment));
                } else {
                    kept.pop_back();
                }
            } else if (!removeLeading) {
                kept.push_back(std::move(segment));
            }
            continue;
        }
        kept.push_back(std::move(segment));
    }
    buildPath(kept, leadingSlash, trailingSlash);
}

void Uri::getPathSegments(std::vector<std::string>& segments) const {
    getPathSegments(path_, segments);
}

// Appends to `segments` without clearing it, so a caller who wants only this path passes an empty
// vector.
void Uri::getPathSegments(const std::string& path, std::vector<std::string>& segments) {
    std::string segment;
    for (const char c : path) {
        if (c == '/') {
            if (!segment.empty()) {
                segments.push_back(std::move(segment));
                segment.clear();
            }
        } else {
            segment += c;
        }
    }
    if (!segment.empty()) {
        segments.push_back(std::move(segment));
    }
}

// The leading slash is written only with a first segment. The path "/" has no segments and both
// flags set, so it comes back as one slash, not two.
void Uri::buildPath(const std::vector<std::string>& segments, bool leadingSlash,
                    bool trailingSlash) {
    path_.clear();
    bool first = true;
    for (const auto& segment : segments) {
        if (first) {
            first = false;
            if (leadingSlash) {
                path_ += '/';
            } else if (scheme_.empty() && segment.find(':') != std::string::npos) {
                // Without it the segment's colon would read as the end of a scheme.
                path_ += "./";
            }
        } else {
            path_ += '/';
        }
        path_ += segment;
    }
    if (trailingSlash) {
        path_ += '/';
    }
}

// The scheme must already be set for the default port to be found. Parsing stops at '/', '?' or
// '#', and what follows is ignored.
void Uri::setAuthority(const std::string& authority) {
    userInfo_.clear();
    host_.clear();
    port_ = 0;
    parseAuthority(authority.begin(), authority.end());
}

std::string Uri::getAuthority() const {
    std::string authority;
    if (!userInfo_.empty()) {
        authority += userInfo_;
        authority += '@';
    }
    authority += host_;
    // For "http", port 80 is left out and 8080 is written.
    if (port_ != 0 && port_ != getWellKnownPort(scheme_)) {
        authority += ':';
        authority += std::to_string(port_);
    }
    return authority;
}

// Without the clearing, setting "/b" over "/a?q#f" would keep the old query and fragment.
void Uri::setPathEtc(const std::string& pathEtc) {
    path_.clear();
    query_.clear();
    fragment_.clear();
    parsePathEtc(pathEtc.begin(), pathEtc.end());
}

std::string Uri::getPathEtc() const {
    std::string text = getPathAndQuery();
    if (!fragment_.empty()) {
        text += '#';
        text += fragment_;
    }
    return text;
}

std::string Uri::getPathAndQuery() const {
    std::string text = path_;
    if (!query_.empty()) {
        text += '?';
        text += query_;
    }
    return text;
}

std::string Uri::encode(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative for bytes from 128 on; the unsigned value keeps the table
        // index in range. Byte 0xE9 splits into 14 and 9 and becomes "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (staysUnescaped(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0xF];
        }
    }
    return encoded;
}

std::string Uri::decode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Both digits must lie inside the text, so "%4" at the end is copied as it is. "%41" gives
        // 4 * 16 + 1 = 65, the letter 'A'.
        if (text[at] == '%' && at + 2 < text.size() && tavrel::hexDigitValue(text[at + 1]) >= 0 &&
            tavrel::hexDigitValue(text[at + 2]) >= 0) {
            decoded += static_cast<char>(tavrel::hexDigitValue(text[at + 1]) * 16 +
                                         tavrel::hexDigitValue(text[at + 2]));
            // Skips the two digits, and the loop steps past the '%'. Output is not decoded again:
            // "%2541" becomes "%41".
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

std::string Uri::toString() const {
    std::string text;
    if (!scheme_.empty()) {
        text += scheme_;
        text += ':';
        const std::string authority = getAuthority();
        if (!authority.empty() || scheme_ == "file") {
            text += "//";
            text += authority;
        }
        if (!path_.empty()) {
            // Without this slash, the host "h" and the path "x" would run together as "hx".
            if (!authority.empty() && path_.front() != '/') {
                text += '/';
            }
            text += path_;
        }
    } else {
        text += path_;
    }
    if (!query_.empty()) {
        text += '?';
        text += query_;
    }
    if (!fragment_.empty()) {
        text += '#';
        text += fragment_;
    }
    return text;
}

std::uint16_t Uri::getWellKnownPort(const std::string& scheme) {
    static const struct {
        const char* scheme;
        std::uint16_t port;
    } ports[] = {
        {"ftp", 21},   {"ssh", 22},   {"telnet", 23}, {"http", 80},
        {"nntp", 119}, {"ldap", 389}, {"https", 443},
    };
    for (const auto& entry : ports) {
        if (scheme == entry.scheme) {
            return entry.port;
        }
    }
    // Zero cannot be confused with a parsed port, since parsePort refuses it.
    return 0;
}

void Uri::toLowerInPlace(std::string& text) {
    for (char& c : text) {
        // Other bytes, those of 128 and above included, stay unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

} // namespace Tavrel
