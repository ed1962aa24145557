// ZTK::URI: the URL of a transaction as one text, its components found by position without
// decoding or normalising anything; ZTK::Address: an IPv4 address as dotted-quad text, unchecked.
//
// A component accessor gives an empty string (or the default port) for a component the text
// lacks. A scheme is recognised by the known-scheme list (case-sensitive, so "HTTP:" is read by
// the rule for unlisted schemes: it needs "//" after its colon).
// Threads: a value type; any thread.
// Not for: percent decoding, normalisation or validation (the lookup side has its own parser).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ZTK {

class Address {
  public:
    Address();
    explicit Address(const std::string& dottedQuad);
    virtual ~Address();

    std::string getDottedQuad() const;

  private:
    std::string dottedQuad_;
};

class URI {
  public:
    URI();
    explicit URI(std::string text);
    explicit URI(const Address& address);
    // The dotted quad, then path, joined by a '/' when path has none at its start.
    URI(const Address& address, const std::string& path);
    URI(const URI& other);
    URI& operator=(const URI& other);
    virtual ~URI();

    // Through the scheme's colon and slashes; empty without a scheme.
    std::string scheme() const;
    std::string authority() const;
    std::string userInfo() const;
    std::string userName() const;
    std::string password() const;
    std::string host() const;
    // What URI(std::string(text)).host() gives, read in place, for a caller that needs nothing
    // else of the text.
    static std::string_view hostIn(std::string_view text);
    // The digits after the port colon read as atoi does, cut to 16 bits; defaultPort without one.
    std::uint16_t port(std::uint16_t defaultPort) const;
    // Without its leading '/'.
    std::string path() const;
    std::string query() const;
    std::string fragment() const;
    std::string fullUri() const;
    // fullUri without a copy, for the lookups and scans that only read it.
    const std::string& text() const;
    // The text is empty: equal to URI(std::string()).
    bool empty() const;
    // The text without its port and its query (a fragment after the path stays).
    std::string uri() const;

    // Replaces everything before the authority with scheme (up to a colon in it) and "://";
    // an empty scheme removes it.
    void setScheme(const std::string& scheme);

    bool operator==(const URI& other) const;
    bool operator!=(const URI& other) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
