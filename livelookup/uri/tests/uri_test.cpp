/*
 * Pins down how URI text is split into components, normalised, written back and percent-escaped,
 * and how the ZTKURL wrapper reports host and path. Larger cases sit in tables of input and
 * expected output, walked by a loop that builds a fresh Uri for each row; smaller ones change a
 * single Uri step by step, so there the order of statements matters. Parse failures surface as
 * std::invalid_argument from Uri, while ZTKURL turns the same failures into an invalid object with
 * empty optionals. The tests share no state with each other.
 */
#include "livelookup/uri/uri.h"
#include "livelookup/uri/ztk_url.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Tavrel::Uri;

// Rows fill these members by position and leave off trailing ones, which then take the defaults
// here. Reordering the strings would still compile but would compare the wrong parts. Port 0
// stands for "no port known", as for a scheme without a well-known one.
struct Components {
    std::string scheme{};
    std::string userInfo{};
    std::string host{};
    std::uint16_t port = 0;
    std::string path{};
    std::string query{};
    std::string fragment{};
};

// The parser's cases, failures included (no components: the parse throws).
TEST(UriTest, ParsesEachKindOfText) {
    const struct {
        const char* text;
        std::optional<Components> expected;
    } rows[] = {
        // Every component; the host (brackets kept) is lower-cased, scheme and user info not.
        {"hTTp://User:Pw@[FE80::1]:8080/a/b?q=1&r#Frag",
         Components{"hTTp", "User:Pw", "[fe80::1]", 8080, "/a/b", "q=1&r", "Frag"}},
        {"http://WWW.Example.COM/Index.html",
         Components{"http", "", "www.example.com", 80, "/Index.html"}},
        // Well-known ports: none given, or nothing after the port's colon.
        {"http://example.com", Components{"http", "", "example.com", 80, ""}},
        {"https://example.com:", Components{"https", "", "example.com", 443, ""}},
        {"custom://host/p", Components{"custom", "", "host", 0, "/p"}},
        // A port counts its leading digits only, from 1 to 65535.
        {"http://example.com:81x/p", Components{"http", "", "example.com", 81, "/p"}},
        {"http://example.com:65535", Components{"http", "", "example.com", 65535, ""}},
        {"http://example.com:0/", std::nullopt},
        {"http://example.com:65536/", std::nullopt},
        {"http://example.com:99999999999999999999/", std::nullopt},
        {"http://example.com:x80/", std::nullopt},
        {"http://example.com:-1/", std::nullopt},
        {"http://example.com: 80/", std::nullopt},
        // Bracketed hosts keep their brackets; an unclosed one fails.
        {"http://[::1]:8443/p", Components{"http", "", "[::1]", 8443, "/p"}},
        {"http://[::1]/p", Components{"http", "", "[::1]", 80, "/p"}},
        {"http://[::1/p", std::nullopt},
        {"http://[::1", std::nullopt},
        // Without a scheme everything is path, a bare host name too.
        {"www.example.com/a?b#c", Components{"", "", "", 0, "www.example.com/a", "b", "c"}},
        {"www.example.com", Components{"", "", "", 0, "www.example.com"}},
        // A dotted address and a port: the address reads as the scheme.
        {"192.168.0.1:8080", Components{"192.168.0.1", "", "", 0, "8080"}},
        // Nothing after the scheme's colon fails.
        {"http:", std::nullopt},
        {"192.168.0.1:", std::nullopt},
        // One slash: a path and no host; three: an empty host and the path after it.
        {"http:/p/q", Components{"http", "", "", 0, "/p/q"}},
        {"http:/", Components{"http", "", "", 0, "/"}},
        {"http:///p", Components{"http", "", "", 0, "/p"}},
        {"http://", Components{"http", "", "", 0, ""}},
        {"mailto:Someone@Example.com", Components{"mailto", "", "", 0, "Someone@Example.com"}},
        // Two "@": the user info lies between them.
        {"ftp://a@b@Host/x", Components{"ftp", "b", "host", 21, "/x"}},
        {"ftp://@host", Components{"ftp", "", "host", 21, ""}},
        // Relative references.
        {"/a/b?q", Components{"", "", "", 0, "/a/b", "q"}},
        {"../a", Components{"", "", "", 0, "../a"}},
        {"?q#f", Components{"", "", "", 0, "", "q", "f"}},
        {"#f?g", Components{"", "", "", 0, "", "", "f?g"}},
        {"a#f", Components{"", "", "", 0, "a", "", "f"}},
        {"", Components{}},
    };
    for (const auto& row : rows) {
        // The expectations below print only the differing values, so the trace is what tells which
        // row failed.
        SCOPED_TRACE(row.text);
        // The continue matters: a row without components has nothing to compare, and reading
        // through the empty optional below would be undefined.
        if (!row.expected) {
            EXPECT_THROW(Uri{row.text}, std::invalid_argument);
            continue;
        }
        const Uri uri(row.text);
        EXPECT_EQ(uri.getScheme(), row.expected->scheme);
        EXPECT_EQ(uri.getUserInfo(), row.expected->userInfo);
        EXPECT_EQ(uri.getHost(), row.expected->host);
        EXPECT_EQ(uri.getPort(), row.expected->port);
        EXPECT_EQ(uri.getPath(), row.expected->path);
        EXPECT_EQ(uri.getQuery(), row.expected->query);
        EXPECT_EQ(uri.getFragment(), row.expected->fragment);
    }
}

TEST(UriTest, NormalizeRemovesDotSegments) {
    // Empty segments collapse along with the dots, and a trailing slash survives only if the text
    // ends in one: "/a/./b/../c/" gives "/a/c/", but "/a/b/.." gives "/a". In "x/../a:b" the first
    // two segments cancel out, and the "a:b" left over would read back as scheme "a", so "./" is
    // put in front.
    const struct {
        const char* text;
        const char* path;
    } rows[] = {
        {"http://h/a/./b/../c/", "/a/c/"},
        {"http://h/a/b/..", "/a"},
        {"http://h/../a", "/a"}, // ".." at the root goes
        {"http://h/a/../../b", "/b"},
        {"http://h/", "/"},
        {"http://h", ""},
        {"http://h//a//b", "/a/b"},
        {"../a/./b", "../a/b"}, // without a scheme leading ".." stays
        {"a/../../b", "../b"},
        {"../../a", "../../a"},
        {"./a:b/c", "./a:b/c"}, // a first segment with a colon keeps its "./"
        {"x/../a:b", "./a:b"},
        {"http:x/../a:b", "a:b"}, // with a scheme the colon needs no guard
    };
    for (const auto& row : rows) {
        Uri uri(row.text);
        uri.normalize();
        EXPECT_EQ(uri.getPath(), row.path) << row.text;
    }
    // The same text as a row above, which normalize() turns into "/a"; passing false keeps a ".."
    // that has no segment left to remove.
    Uri kept("http://h/../a");
    kept.removeDotSegments(false);
    EXPECT_EQ(kept.getPath(), "/../a");
}

TEST(UriTest, WritesItsTextForm) {
    const struct {
        const char* text;
        const char* written;
    } rows[] = {
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file:/etc/hosts", "file:///etc/hosts"},
        {"http:///p", "http:/p"}, // only "file" keeps "//" before an empty authority
        {"hTTp://User:Pw@[FE80::1]:8080/a/b?q=1#Frag",
         "hTTp://User:Pw@[fe80::1]:8080/a/b?q=1#Frag"},
        {"http://h:80/x", "http://h/x"}, // the well-known port is left out
        {"https://h:80/x", "https://h:80/x"},
        {"http://h?q", "http://h?q"},
        {"www.example.com/a?b#c", "www.example.com/a?b#c"},
        {"?q", "?q"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Uri(row.text).toString(), row.written) << row.text;
    }
    Uri relative("http", "a/b?q");
    EXPECT_EQ(relative.toString(), "http:a/b?q");
    relative.setAuthority("Host");
    EXPECT_EQ(relative.toString(), "http://host/a/b?q");
}

TEST(UriTest, AuthorityAndPathPieces) {
    Uri uri("http://u@h:81/p?q#f");
    EXPECT_EQ(uri.getAuthority(), "u@h:81");
    EXPECT_EQ(uri.getPathEtc(), "/p?q#f");
    EXPECT_EQ(uri.getPathAndQuery(), "/p?q");

    // Setting the authority replaces all three of its parts. The next call, with just "c",
    // therefore clears the user info "A" and drops port 99 for the scheme's own 80.
    uri.setAuthority("A@B:99");
    EXPECT_EQ(uri.getUserInfo(), "A");
    EXPECT_EQ(uri.getHost(), "b");
    EXPECT_EQ(uri.getPort(), 99);
    uri.setAuthority("c");
    EXPECT_EQ(uri.getUserInfo(), "");
    EXPECT_EQ(uri.getPort(), 80);
    // Only the throw is checked; the lines after it read the path, query and fragment, not the
    // authority left behind.
    EXPECT_THROW(uri.setAuthority("c:0"), std::invalid_argument);

    // Path, query and fragment are replaced together, so the earlier "q" is gone although the new
    // text has no query.
    uri.setPathEtc("/x#y");
    EXPECT_EQ(uri.getPath(), "/x");
    EXPECT_EQ(uri.getQuery(), "");
    EXPECT_EQ(uri.getFragment(), "y");
    EXPECT_EQ(uri.getPathEtc(), "/x#y");
    EXPECT_EQ(uri.getPathAndQuery(), "/x");

    // Unlike the one-argument parse, which keeps the scheme's case, this constructor lower-cases
    // it, and so "HTTPS" finds port 443.
    const Uri scheme_first("HTTPS", "/a?b#c");
    EXPECT_EQ(scheme_first.getScheme(), "https");
    EXPECT_EQ(scheme_first.getPort(), 443);
    EXPECT_EQ(scheme_first.getPathEtc(), "/a?b#c");

    Uri copy;
    copy.assign(scheme_first);
    EXPECT_EQ(copy.toString(), "https:/a?b#c");

    std::vector<std::string> segments;
    // Empty segments are dropped wherever they stand, but "." is kept: splitting does not
    // normalise.
    Uri::getPathSegments("//a/./b//", segments);
    EXPECT_EQ(segments, (std::vector<std::string>{"a", ".", "b"}));
}

TEST(UriTest, PercentEscapes) {
    EXPECT_EQ(Uri::encode("http://h/a b?q=\"<1>\"&r=50%#f"),
              "http://h/a%20b?q=%22%3C1%3E%22&r=50%25#f");
    // The explicit length has to match the literal: four bytes written as hex escapes plus six
    // punctuation characters make 10.
    EXPECT_EQ(Uri::encode(std::string("\x01\x7F\xC3\xA9{|}\\^`", 10)),
              "%01%7F%C3%A9%7B%7C%7D%5C%5E%60");
    EXPECT_EQ(Uri::encode("AZaz09-._~!$&'()*+,;=:@/?#[]"), "AZaz09-._~!$&'()*+,;=:@/?#[]");
    // Hex digits count in either case, and an escaped slash becomes a plain one, so decoding
    // before splitting a path would change its segments.
    EXPECT_EQ(Uri::decode("a%20b%2fc%2F%41"), "a b/c/A");
    // Malformed escapes stay as they are.
    EXPECT_EQ(Uri::decode("%zz%4%"), "%zz%4%");
    // The text ends after one digit, so the decoder must check the length before it reads the
    // second.
    EXPECT_EQ(Uri::decode("%4"), "%4");
    const std::string every_byte = [] {
        std::string bytes;
        // The counter is an int because a char could never reach 256; the bytes include NUL and
        // "%" itself.
        for (int c = 0; c < 256; ++c) {
            bytes += static_cast<char>(c);
        }
        return bytes;
    }();
    // This holds only because encode also escapes "%"; otherwise a "%" already followed by two hex
    // digits would decode to something else.
    EXPECT_EQ(Uri::decode(Uri::encode(every_byte)), every_byte);
}

// Zero is the answer for a scheme not in the table, and the lookup does not fold case.
TEST(UriTest, WellKnownPortsByExactScheme) {
    EXPECT_EQ(Uri::getWellKnownPort("ftp"), 21);
    EXPECT_EQ(Uri::getWellKnownPort("ssh"), 22);
    EXPECT_EQ(Uri::getWellKnownPort("telnet"), 23);
    EXPECT_EQ(Uri::getWellKnownPort("http"), 80);
    EXPECT_EQ(Uri::getWellKnownPort("nntp"), 119);
    EXPECT_EQ(Uri::getWellKnownPort("ldap"), 389);
    EXPECT_EQ(Uri::getWellKnownPort("https"), 443);
    EXPECT_EQ(Uri::getWellKnownPort("HTTP"), 0);
    EXPECT_EQ(Uri::getWellKnownPort(""), 0);
    // The parser keeps the scheme's case, so an upper-case scheme has no well-known port.
    EXPECT_EQ(Uri("HTTP://h/").getPort(), 0);
}

TEST(ZTKURLTest, HostAndPathOrNothing) {
    const auto url = tavrel::ZTKURL::urlWithString("http://WWW.Example.com:8080/Path/x?q#f");
    ASSERT_TRUE(url->isValid());
    EXPECT_EQ(url->host(), "www.example.com");
    EXPECT_EQ(url->path(), "/Path/x");

    const tavrel::ZTKURL bare("www.example.com");
    ASSERT_TRUE(bare.isValid());
    // A bare name is valid but is all path, so the host is present and empty. Callers must tell
    // this from the missing host of an invalid URL below.
    EXPECT_EQ(bare.host(), "");
    EXPECT_EQ(bare.path(), "www.example.com");

    // One text for each way to fail: an unclosed bracket, nothing after the scheme's colon, and a
    // port outside 1 to 65535.
    for (const char* text : {"http://[::1/x", "http:", "http://h:0/"}) {
        const tavrel::ZTKURL invalid(text);
        EXPECT_FALSE(invalid.isValid()) << text;
        EXPECT_EQ(invalid.host(), std::nullopt) << text;
        EXPECT_EQ(invalid.path(), std::nullopt) << text;
    }
}

} // namespace
