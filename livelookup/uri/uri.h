// Tavrel::Uri: splits a URI text into scheme, user info, host, port, path, query and fragment,
// and puts them back together; path clean-up (dot segments), authority and path-with-query
// forms, percent escapes. The lookup facade takes the host and path of page addresses from it
// (through ZTKURL).
//
// Lenient on purpose: it validates no characters. Only three texts make it fail: a scheme colon
// that ends the text ("http:"), a "[" host without "]", and a port that does not start with an
// integer from 1 to 65535. Not a URL validator, and no resolution of relative references.
//
// Threads: a value type; one instance belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tavrel {

class Uri {
  public:
    Uri() = default;
    // Parses `uri`; throws std::invalid_argument on the three failures above.
    explicit Uri(const std::string& uri);
    // The scheme (lower-cased) with its well-known port, then a path with query and fragment.
    Uri(const std::string& scheme, const std::string& pathEtc);

    void assign(const Uri& other);

    // Parses into this URI (whose components are expected empty); throws as the constructor.
    void parse(const std::string& uri);

    // Removes dot segments; leading ".." segments too when there is a scheme.
    void normalize();
    void removeDotSegments(bool removeLeading = true);
    void getPathSegments(std::vector<std::string>& segments) const;
    // The non-empty segments of `path` between its slashes.
    static void getPathSegments(const std::string& path, std::vector<std::string>& segments);
    void buildPath(const std::vector<std::string>& segments, bool leadingSlash, bool trailingSlash);

    void setAuthority(const std::string& authority);
    std::string getAuthority() const;
    void setPathEtc(const std::string& pathEtc);
    std::string getPathEtc() const;
    std::string getPathAndQuery() const;

    // Percent escapes over ASCII text: `encode` escapes every byte that may not stand in a URL
    // as it is (controls, space, '"', '%', '<', '>', '\', '^', '`', '{', '|', '}' and bytes of
    // 128 and above) and keeps the URL's own delimiters, so a whole URL keeps its structure;
    // `decode` replaces each "%" with two hexadecimal digits by its byte and leaves a malformed
    // escape as it stands. decode(encode(text)) == text for any bytes.
    static std::string encode(const std::string& text);
    static std::string decode(const std::string& text);

    std::string toString() const;

    const std::string& getScheme() const { return scheme_; }
    const std::string& getUserInfo() const { return userInfo_; }
    const std::string& getHost() const { return host_; }
    std::uint16_t getPort() const { return port_; }
    const std::string& getPath() const { return path_; }
    const std::string& getQuery() const { return query_; }
    const std::string& getFragment() const { return fragment_; }

    // "ftp" 21, "ssh" 22, "telnet" 23, "http" 80, "nntp" 119, "ldap" 389, "https" 443, else 0;
    // by exact text (case counts).
    static std::uint16_t getWellKnownPort(const std::string& scheme);
    // Lower-cases each byte as the C locale does.
    static void toLowerInPlace(std::string& text);

  private:
    using Position = std::string::const_iterator;

    // Each step parses the text between two positions of the text being parsed.
    Position parseAuthority(Position begin, Position end);
    void parseHostAndPort(Position begin, Position end);
    void parsePathEtc(Position begin, Position end);
    Position parsePath(Position begin, Position end);
    Position parseQuery(Position begin, Position end);
    void parseFragment(Position begin, Position end);

    std::string path_;
    std::string query_;
    std::string scheme_;
    std::string host_;
    std::string fragment_;
    std::string userInfo_;
    std::uint16_t port_ = 0;
};

} // namespace Tavrel
