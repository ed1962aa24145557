#include "web/engine/uri.h"

#include <gtest/gtest.h>

namespace {

struct UriCase {
    const char* text;
    const char* scheme;
    const char* authority;
    const char* userInfo;
    const char* userName;
    const char* password;
    const char* host;
    std::uint16_t port; // with 80 as the default
    const char* path;
    const char* query;
    const char* fragment;
    const char* uri;
};

void expectAccessors(const ZTK::URI& u, const UriCase& c) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.userInfo(), c.userInfo);
    EXPECT_EQ(u.userName(), c.userName);
    EXPECT_EQ(u.password(), c.password);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(ZTK::URI::hostIn(c.text), c.host);
    EXPECT_EQ(u.port(80), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.fragment(), c.fragment);
    EXPECT_EQ(u.fullUri(), c.text);
    EXPECT_EQ(u.uri(), c.uri);
}

TEST(URI, FindsEveryComponentByPosition) {
    const UriCase cases[] = {
        {"http://user:pw@www.example.com:8080/a/b?q=1#frag", "http://",
         "user:pw@www.example.com:8080", "user:pw", "user", "pw", "www.example.com", 8080, "a/b",
         "q=1", "frag", "http://user:pw@www.example.com/a/b"},
        // Without a query the fragment stays in uri().
        {"http://user:pw@www.example.com:8080/a/b#frag", "http://", "user:pw@www.example.com:8080",
         "user:pw", "user", "pw", "www.example.com", 8080, "a/b", "", "frag",
         "http://user:pw@www.example.com/a/b#frag"},
        {"http://user@host/p?x", "http://", "user@host", "user", "user", "", "host", 80, "p", "x",
         "", "http://user@host/p"},
        // No scheme: the text before the colon is a host.
        {"host:8080/x", "", "host:8080", "", "", "", "host", 8080, "x", "", "", "host/x"},
        {"/index.html", "", "", "", "", "", "", 80, "index.html", "", "", "/index.html"},
        {"http:host/p", "http:", "host", "", "", "", "host", 80, "p", "", "", "http:host/p"},
        {"http:/host/p", "http:/", "host", "", "", "", "host", 80, "p", "", "", "http:/host/p"},
        {"mailto:user@example.com", "mailto:", "user@example.com", "user", "user", "",
         "example.com", 80, "", "", "", "mailto:user@example.com"},
        // Not in the case-sensitive list: read through the "//" rule for unlisted schemes.
        {"HTTP://Host/p", "HTTP://", "Host", "", "", "", "Host", 80, "p", "", "", "HTTP://Host/p"},
        {"http://host:8080", "http://", "host:8080", "", "", "", "host", 8080, "", "", "",
         "http://host"},
        // The query is looked for only after a path: the port text is "80?q".
        {"h:80?q", "", "h:80?q", "", "", "", "h", 80, "", "", "", "h"},
        {"http://h:70000/", "http://", "h:70000", "", "", "", "h", 4464, "", "", "", "http://h/"},
        {"", "", "", "", "", "", "", 80, "", "", "", ""},
    };
    for (const UriCase& c : cases) {
        const ZTK::URI u(c.text);
        expectAccessors(u, c);
        expectAccessors(ZTK::URI(u), c);
        ZTK::URI assigned;
        assigned = u;
        expectAccessors(assigned, c);
    }
}

TEST(URI, SetSchemeReplacesEverythingBeforeTheAuthority) {
    const UriCase cases[] = {
        {"http", "http://", "host:443", "", "", "", "host", 443, "p", "q", "", "http://host/p"},
        {"http:", "http://", "host:443", "", "", "", "host", 443, "p", "q", "", "http://host/p"},
        {"", "", "host:443", "", "", "", "host", 443, "p", "q", "", "host/p"},
    };
    for (const UriCase& c : cases) {
        ZTK::URI u("https://host:443/p?q");
        u.setScheme(c.text);
        UriCase expected = c;
        const std::string full = std::string(c.scheme) + "host:443/p?q";
        expected.text = full.c_str();
        expectAccessors(u, expected);
    }
}

TEST(URI, AddressAndPath) {
    const struct {
        const char* path;
        const char* text;
        const char* uriPath;
    } cases[] = {
        {"index.html", "10.0.0.1/index.html", "index.html"},
        {"/a/b", "10.0.0.1/a/b", "a/b"},
        {"", "10.0.0.1", ""},
    };
    const ZTK::Address address("10.0.0.1");
    for (const auto& c : cases) {
        const ZTK::URI u(address, c.path);
        EXPECT_EQ(u.fullUri(), c.text);
        EXPECT_EQ(u.host(), "10.0.0.1");
        EXPECT_EQ(u.path(), c.uriPath);
    }
    EXPECT_EQ(ZTK::URI(address).fullUri(), "10.0.0.1");
    EXPECT_EQ(ZTK::Address().getDottedQuad(), "");
}

TEST(URI, EqualityIsExactAndCaseSensitive) {
    EXPECT_TRUE(ZTK::URI("http://a/") == ZTK::URI("http://a/"));
    EXPECT_TRUE(ZTK::URI("http://a/") != ZTK::URI("HTTP://a/"));
    EXPECT_TRUE(ZTK::URI("http://a/") != ZTK::URI("http://a"));
}

} // namespace
