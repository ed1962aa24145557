// The texts of transfers: file URLs, redirect targets, vendor hosts, challenges, User-Agent.
#include "autoupdate/url/gw_url.h"
#include "platform/cfurl/percent_escapes.h"

#include <cctype>
#include <curl/curl.h>
#include <memory>

namespace tavrel::autoupdate {
namespace {

// Every "%XX" replaced by its byte; a "%" without two hex digits stays as it is.
std::string unescape(std::string_view text) {
    // The result is dereferenced without a check, so this relies on Keep mode giving a value for
    // broken escapes too.
    return *cfurl::replacingPercentEscapes(text, cfurl::BrokenEscape::Keep);
}

struct UrlTextFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Compares byte by byte once the lengths agree, so the loop can index both views. The casts keep
// bytes above 0x7f from reaching tolower as negative values, which is undefined.
bool sameIgnoringCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (std::tolower(static_cast<unsigned char>(left[index])) !=
            std::tolower(static_cast<unsigned char>(right[index]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string gw_url_escape(std::string_view text, std::string_view keep) {
    return cfurl::addingPercentEscapes(text, keep);
}

std::string gw_url_file_url(std::string_view path, bool directory) {
    std::string url = "file://" + gw_url_escape(path, "");
    if (directory && (url.empty() || url.back() != '/')) {
        url.push_back('/');
    }
    return url;
}

std::optional<std::string> gw_url_file_path(std::string_view url) {
    constexpr std::string_view kScheme = "file://";
    if (url.size() < kScheme.size() || !sameIgnoringCase(url.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    url.remove_prefix(kScheme.size());
    // substr clamps on shorter text. A longer host such as "localhostx" loses nine characters here
    // and then fails the slash check below.
    if (sameIgnoringCase(url.substr(0, 9), "localhost")) {
        url.remove_prefix(9);
    }
    if (url.empty() || url.front() != '/') {
        return std::nullopt;
    }
    // Unescaping comes after the slash check, so an escaped slash can't stand in for the leading
    // one.
    std::string path = unescape(url);
    // A "%00" decodes to a zero byte, at which a C call would cut the path short.
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::optional<std::string> gw_url_redirect_target(std::string_view location) {
    // Unescaping first keeps existing escapes from being escaped twice: "a%20b" becomes "a b" and
    // then "a%20b" again, not "a%2520b". "?#[]" stay as they are because they delimit the query,
    // the fragment and IPv6 hosts.
    const std::string escaped = gw_url_escape(unescape(location), "?#[]");
    std::unique_ptr<CURLU, UrlTextFree> url(curl_url());
    // Flags 0 leave scheme guessing off, so "host/path" and "/relative" fail here.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Null at first, because curl_free accepts null when a get below fails or is skipped.
    char* scheme = nullptr;
    char* host = nullptr;
    const bool parts = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const bool usable =
        parts && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        *host != '\0';
    curl_free(scheme);
    curl_free(host);
    // The text itself must name scheme and host: nothing is resolved against the old URL.
    return usable && gw_url_names_host(escaped) ? std::optional<std::string>(escaped)
                                                : std::nullopt;
}

bool gw_url_names_host(std::string_view url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string_view::npos || authority == 0 || authority + 3 >= url.size() ||
        std::string_view("/:?#@").find(url[authority + 3]) != std::string_view::npos) {
        return false;
    }
    // The text starts with its scheme: "http:/http://host" names no host of its own.
    for (const char c : url.substr(0, authority)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return std::isalpha(static_cast<unsigned char>(url.front())) != 0;
}

bool gw_url_is_vendor_host(std::string_view host) {
    for (const std::string_view top : {".com", ".net"}) {
        const std::string suffix = "." + std::string(kGWVendorUpdateDomain) + std::string(top);
        // A shorter host is skipped because the unsigned subtraction below would wrap around.
        if (host.size() < suffix.size()) {
            continue;
        }
        const std::size_t start = host.size() - suffix.size();
        // Only one label below the domain: the match starts at the host's second character.
        if (start == 1 && sameIgnoringCase(host.substr(start), suffix)) {
            return true;
        }
    }
    return false;
}

// Returns nothing for a blank value, a bad scheme or an unterminated realm; a challenge without a
// realm comes back with its scheme alone.
std::optional<GWChallenge> gw_url_parse_challenge(std::string_view value) {
    std::size_t index = value.find_first_not_of(" \t");
    if (index == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t schemeEnd = value.find_first_of(" \t", index);
    GWChallenge challenge;
    challenge.scheme = std::string(value.substr(index, schemeEnd - index));
    for (const char c : challenge.scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return std::nullopt;
        }
    }
    if (schemeEnd == std::string_view::npos) {
        return challenge;
    }
    // rest starts with the blank after the scheme. In " realm=plain" the "=" is at 6 and the blank
    // at 0, so the name is the five characters from 1.
    std::string_view rest = value.substr(schemeEnd);
    for (std::size_t at = 0; (at = rest.find('=', at)) != std::string_view::npos; ++at) {
        std::size_t nameStart = rest.find_last_of(" \t,", at == 0 ? 0 : at - 1);
        nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
        if (!sameIgnoringCase(rest.substr(nameStart, at - nameStart), "realm")) {
            continue;
        }
        std::string_view tail = rest.substr(at + 1);
        if (!tail.empty() && tail.front() == '"') {
            std::string realm;
            for (std::size_t k = 1; k < tail.size(); ++k) {
                // A backslash takes the next character literally, so an escaped quote doesn't end
                // the realm: a \"b\" yields a "b".
                if (tail[k] == '\\' && k + 1 < tail.size()) {
                    realm.push_back(tail[++k]);
                } else if (tail[k] == '"') {
                    challenge.realm = realm;
                    return challenge;
                } else {
                    realm.push_back(tail[k]);
                }
            }
            return std::nullopt; // an unterminated quoted realm
        }
        challenge.realm = std::string(tail.substr(0, tail.find_first_of(" \t,")));
        return challenge;
    }
    return challenge;
}

std::string gw_url_user_agent(std::string_view user, std::string_view bundleVersion) {
    // The user name comes from settings: control bytes would end the header line and let it
    // add headers of its own, so they go out as "?".
    auto headerSafe = [](std::string_view text) {
        std::string safe(text);
        for (char& c : safe) {
            // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and
            // being replaced.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';
            }
        }
        return safe;
    };
    std::string agent = "<UA a=\"Mac\"";
    if (!user.empty()) {
        agent += " u=\"" + headerSafe(user) + "\"";
    }
    if (!bundleVersion.empty()) {
        agent += " v=\"" + headerSafe(bundleVersion) + "\"";
    }
    return agent + " />";
}

} // namespace tavrel::autoupdate
