/*
 * Turns the URL, user name and password of a request into a ShareRequest, or none when any part is
 * malformed. The scheme is split off first and picks the parser for afp, file or smb; each then
 * splits authority from path while the text is still escaped, and decodes the parts afterwards.
 * The order matters: an escaped delimiter cannot shift the border between host and path, while the
 * checks on share and folder see the decoded names. The string views passed between the helpers
 * point into the caller's URL, which must outlive them; the finished request holds its own
 * strings.
 */
#include "tools/Hatchway/share_url.h"

#include "platform/cfurl/percent_escapes.h"

#include <algorithm>
#include <cctype>

namespace tavrel::hatchway {
namespace {

// The platform's AFP URL functions hold each part in a Pascal string.
constexpr std::size_t kPascalLimit = 255;
// The platform's guest authentication method for AFP, as it stands in a URL.
constexpr std::string_view kAFPGuestMethod = "No%20User%20Authent";

// Used for schemes and "localhost", so "SMB" and "smb" are the same; a mere prefix does not match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Every percent escape replaced; none for a broken escape or an escaped NUL, which no path or
// host name can hold.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::optional<std::string> decoded = cfurl::replacingPercentEscapes(text);
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

// Drops whole runs of slashes at both ends and leaves inner ones: "//a/b/" becomes "a/b", and
// "///" becomes empty.
std::string_view trimmedOfSlashes(std::string_view text) {
    while (text.starts_with('/')) {
        text.remove_prefix(1);
    }
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

// A URL's text: printable ASCII only (the daemon sends it percent-escaped), a scheme, ":".
struct URLParts {
    std::string scheme;
    std::string_view rest; // after "scheme:"
};
std::optional<URLParts> splitScheme(std::string_view url) {
    // Refuses raw spaces, control characters and bytes from 0x7f up. Such bytes can still come in
    // as escapes, which are decoded later.
    if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
        })) {
        return std::nullopt;
    }
    const std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || !std::isalpha(url[0]) ||
        !std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    return URLParts{std::string(url.substr(0, colon)), url.substr(colon + 1)};
}

// "//authority/path" split; none without the "//", with a query or a fragment.
struct Hierarchy {
    std::string_view authority;
    std::string_view path; // with its leading "/", or empty
};
std::optional<Hierarchy> splitHierarchy(std::string_view rest) {
    // Looks at the escaped text, so a folder name may still hold "?" or "#" when written as %3F or
    // %23.
    if (!rest.starts_with("//") || rest.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    // Without a slash, find gives npos and min turns it into the end of the text: "//nas" yields
    // authority "nas" and an empty path, "///srv" an empty authority and path "/srv".
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    return Hierarchy{rest.substr(0, slash), rest.substr(slash)};
}

// The host of an authority without user information; none when it carries a port.
std::optional<std::string_view> hostWithoutPort(std::string_view authority) {
    // A bracketed host may hold colons of its own, so it is handled before the port check. The
    // brackets are dropped, and anything after "]", such as ":445", refuses the host.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close + 1 != authority.size()) {
            return std::nullopt;
        }
        return authority.substr(1, close - 1);
    }
    if (authority.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    return authority;
}

// A folder inside the share that stays inside it.
bool staysInside(std::string_view folder) {
    // Takes one component per round; the min below keeps the last one, which has no slash after
    // it, from running past the end. "a/../b" fails in the second round, while a name such as
    // "..." passes.
    while (!folder.empty()) {
        const std::size_t slash = std::min(folder.find('/'), folder.size());
        const std::string_view component = folder.substr(0, slash);
        if (component == "." || component == "..") {
            return false;
        }
        folder.remove_prefix(std::min(slash + 1, folder.size()));
    }
    return true;
}

// Share and folder from a decoded path; none when the share is missing or the folder leaves it.
bool splitShareAndFolder(std::string_view decodedPath, ShareRequest& request) {
    // "/docs/a/b/" gives share "docs" and folder "a/b"; "/docs" gives an empty folder, which
    // stands for the share's root. As the path is already decoded, "%2e%2e" is caught as ".." and
    // "%2F" separates like a plain slash. The request is filled in even on failure, so callers
    // must discard it then.
    const std::string_view path = trimmedOfSlashes(decodedPath);
    const std::size_t slash = std::min(path.find('/'), path.size());
    request.share = std::string(path.substr(0, slash));
    request.folder = std::string(trimmedOfSlashes(path.substr(std::min(slash + 1, path.size()))));
    return !request.share.empty() && request.share != "." && request.share != ".." &&
           staysInside(request.folder);
}

std::optional<ShareRequest> parseFile(std::string_view rest) {
    const std::optional<Hierarchy> parts = splitHierarchy(rest);
    // Only this machine's files qualify: the authority is empty or "localhost", and the path is
    // absolute. Credentials play no part for a file URL.
    if (!parts ||
        (!parts->authority.empty() && !equalsIgnoringCase(parts->authority, "localhost")) ||
        !parts->path.starts_with('/')) {
        return std::nullopt;
    }
    std::optional<std::string> path = percentDecoded(parts->path);
    if (!path) {
        return std::nullopt;
    }
    ShareRequest request;
    request.kind = ShareKind::File;
    request.path = std::move(*path);
    return request;
}

std::optional<ShareRequest> parseSmb(std::string_view rest, std::string_view user,
                                     std::string_view password) {
    const std::optional<Hierarchy> parts = splitHierarchy(rest);
    // User information in the URL is refused, because the user name and password come as separate
    // strings of the request.
    if (!parts || parts->path.empty() || parts->authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::string_view> hostText = hostWithoutPort(parts->authority);
    if (!hostText || hostText->empty()) {
        return std::nullopt;
    }
    std::optional<std::string> host = percentDecoded(*hostText);
    std::optional<std::string> path = percentDecoded(parts->path);
    ShareRequest request;
    request.kind = ShareKind::Smb;
    // The order of the tests guards the dereference: the path is split only once it has decoded.
    if (!host || !path || !splitShareAndFolder(*path, request)) {
        return std::nullopt;
    }
    // "WORK;nas" names workgroup "WORK" and host "nas". "WORK;" leaves no host and is refused
    // below.
    if (const std::size_t semicolon = host->find(';'); semicolon != std::string::npos) {
        request.workgroup = host->substr(0, semicolon);
        request.host = host->substr(semicolon + 1);
    } else {
        request.host = std::move(*host);
    }
    if (request.host.empty()) {
        return std::nullopt;
    }
    request.user = std::string(user);
    // "WORK\ann" becomes user "ann" in workgroup "WORK", which replaces a workgroup taken from the
    // URL.
    if (const std::size_t backslash = request.user.find('\\'); backslash != std::string::npos) {
        request.workgroup = request.user.substr(0, backslash);
        request.user.erase(0, backslash + 1);
    }
    // Tested after the workgroup is cut off, so "WORK\" is a guest too. A password sent along with
    // an empty name is not kept.
    if (request.user.empty()) {
        request.user = "guest";
        request.guest = true;
    } else {
        request.password = std::string(password);
    }
    return request;
}

std::optional<ShareRequest> parseAfp(std::string_view rest, std::string_view user,
                                     std::string_view password) {
    const std::optional<Hierarchy> parts = splitHierarchy(rest);
    if (!parts) {
        return std::nullopt;
    }
    std::string_view authority = parts->authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // user[;AUTH=method][:password]: a method alone is allowed, a user or password is not.
        const std::string_view userInfo = authority.substr(0, at);
        // `end` is the length of the user name. ";AUTH=x" has length 0 and passes, as does a lone
        // ":"; "ann" gives 3 and ":pw" has text after its colon, so both are refused.
        const std::size_t end = std::min(userInfo.find_first_of(";:"), userInfo.size());
        const std::size_t colon = userInfo.find(':');
        if (end > 0 || (colon != std::string_view::npos && colon + 1 < userInfo.size())) {
            return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    // The port is cut off for the host only. `authority` keeps it for the guest URL below:
    // "nas:548" gives host "nas".
    const std::string_view server =
        authority.substr(0, std::min(authority.find(':'), authority.size()));
    std::optional<std::string> host = percentDecoded(server);
    std::optional<std::string> path = percentDecoded(parts->path);
    ShareRequest request;
    request.kind = ShareKind::Afp;
    // The limits count decoded bytes, since a Pascal string's length is a single byte. The `path`
    // test must precede the split that dereferences it.
    if (!host || host->empty() || host->size() > kPascalLimit || !path ||
        !splitShareAndFolder(*path, request) || request.share.size() > kPascalLimit ||
        request.folder.size() > kPascalLimit) {
        return std::nullopt;
    }
    request.host = std::move(*host);
    request.user = std::string(user);
    request.password = std::string(password);
    request.guest = user.empty();
    // A guest's URL is rebuilt with the guest method in place of any method it came with, and
    // share and folder are escaped anew from their decoded, trimmed form. With a user name the
    // original text is kept and only the scheme is put in lower case.
    if (request.guest) {
        request.afpURL = "afp://;AUTH=" + std::string(kAFPGuestMethod) + "@" +
                         std::string(authority) + "/" + cfurl::addingPercentEscapes(request.share);
        if (!request.folder.empty()) {
            request.afpURL += "/" + cfurl::addingPercentEscapes(request.folder);
        }
    } else {
        request.afpURL = "afp:" + std::string(rest);
    }
    return request;
}

} // namespace

// The scheme is matched in any case. One that is not listed here gives none, which serve answers
// with kBadURL, just like a malformed URL.
std::optional<ShareRequest> parseShareRequest(std::string_view url, std::string_view user,
                                              std::string_view password) {
    const std::optional<URLParts> parts = splitScheme(url);
    if (!parts) {
        return std::nullopt;
    }
    if (equalsIgnoringCase(parts->scheme, "afp")) {
        return parseAfp(parts->rest, user, password);
    }
    if (equalsIgnoringCase(parts->scheme, "file")) {
        return parseFile(parts->rest);
    }
    if (equalsIgnoringCase(parts->scheme, "smb")) {
        return parseSmb(parts->rest, user, password);
    }
    return std::nullopt;
}

} // namespace tavrel::hatchway
