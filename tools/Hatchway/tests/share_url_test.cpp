/*
 * Checks how a URL and credentials become a mount request, one table for each kind of URL and one
 * for refusals. parseShareRequest is a plain function, so each case is a single call and the cases
 * do not affect each other. A new rule for URLs usually means a new row in one of these tables.
 */
#include "tools/Hatchway/share_url.h"

#include <gtest/gtest.h>

namespace tavrel::hatchway {
namespace {

// The first three fields go in, the others are expected to come out. mountUser differs from user
// when a workgroup is split off or the request is a guest's.
struct SmbCase {
    const char* url;
    const char* user;
    const char* password;
    const char* host;
    const char* share;
    const char* folder;
    const char* workgroup;
    const char* mountUser;
    const char* mountPassword;
    bool guest;
};

// "CORP\alice" gives workgroup CORP and user alice, and CORP wins over the WG in the URL. Repeated
// slashes count as one, so "//share//x//" is share "share" and folder "x". An empty user becomes
// "guest" and loses its password, while bob with an empty password stays bob. An IPv6 address
// loses its brackets.
TEST(ShareURL, SmbURLsGiveServerShareFolderWorkgroupAndUser) {
    const SmbCase cases[] = {
        {"smb://WG;host/share/a/b", "alice", "pw", "host", "share", "a/b", "WG", "alice", "pw",
         false},
        {"smb://host/share", "CORP\\alice", "pw", "host", "share", "", "CORP", "alice", "pw",
         false},
        // The user's workgroup replaces the host's.
        {"smb://WG;host/share/", "CORP\\alice", "pw", "host", "share", "", "CORP", "alice", "pw",
         false},
        {"SMB://host//share//x//", "", "ignored", "host", "share", "x", "", "guest", "", true},
        // Split after decoding: an escaped "/" separates the folder too.
        {"smb://ho%73t/my%20share%2Fsub", "bob", "", "host", "my share", "sub", "", "bob", "",
         false},
        {"smb://127.0.0.1/updates", "alice", "a,b", "127.0.0.1", "updates", "", "", "alice", "a,b",
         false},
        {"smb://[::1]/updates", "alice", "pw", "::1", "updates", "", "", "alice", "pw", false},
    };
    for (const SmbCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<ShareRequest> request = parseShareRequest(c.url, c.user, c.password);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->kind, ShareKind::Smb);
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->share, c.share);
        EXPECT_EQ(request->folder, c.folder);
        EXPECT_EQ(request->workgroup, c.workgroup);
        EXPECT_EQ(request->user, c.mountUser);
        EXPECT_EQ(request->password, c.mountPassword);
        EXPECT_EQ(request->guest, c.guest);
    }
}

// The host may be empty or localhost, and the scheme's case does not matter. A trailing "/" is
// kept, unlike in an smb folder, and the credentials do not make the request fail.
TEST(ShareURL, FileURLsGiveTheirOwnPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"file:///srv/updates/", "/srv/updates/"},
        {"FILE://localhost/srv/my%20updates", "/srv/my updates"},
    };
    for (const auto& [url, path] : cases) {
        const std::optional<ShareRequest> request = parseShareRequest(url, "alice", "pw");
        ASSERT_TRUE(request) << url;
        EXPECT_EQ(request->kind, ShareKind::File);
        EXPECT_EQ(request->path, path);
    }
}

TEST(ShareURL, AfpURLsParseAndGuestsGetTheGuestMethod) {
    std::optional<ShareRequest> request =
        parseShareRequest("afp://server.example/Volume%20One/a/b", "", "pw");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, ShareKind::Afp);
    EXPECT_EQ(request->host, "server.example");
    EXPECT_EQ(request->share, "Volume One");
    EXPECT_EQ(request->folder, "a/b");
    EXPECT_TRUE(request->guest);
    // The guest method is put before the server, and the path keeps its escapes: this is still a
    // URL, while share and folder above are plain decoded text.
    EXPECT_EQ(request->afpURL, "afp://;AUTH=No%20User%20Authent@server.example/Volume%20One/a/b");

    // A port is allowed here and stays in the URL, although smb refuses one. With a named user the
    // URL is passed on unchanged.
    request = parseShareRequest("afp://server.example:548/Volume", "alice", "pw");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->guest);
    EXPECT_EQ(request->afpURL, "afp://server.example:548/Volume");
}

// The user and password are good in each case, so the URL alone must cause the refusal. Escapes
// are judged too: "%2" is incomplete, and "%00" would put a NUL inside a name.
TEST(ShareURL, BadURLsAreRefused) {
    const char* cases[] = {
        "",
        "smb:",
        "smb://host",             // no share
        "smb://host/",            // an empty share
        "smb:///share",           // no host
        "smb://;/share",          // a workgroup and no host
        "smb://host:445/share",   // a port
        "smb://[::1]:445/share",  // a port after an address
        "smb://alice@host/share", // user information
        "smb://alice:pw@host/share",
        "smb://host/share/../../etc", // a folder that leaves the share
        "smb://host/../x",
        "smb://host/sh%2",      // a broken escape
        "smb://host/sh%00are",  // an escaped NUL
        "smb://host/share?x=1", // a query
        "smb://host/my share",  // not a URL: a space
        "smb:/host/share",
        "http://host/share", // another scheme
        "1smb://host/share",
        "afp://server",              // no volume
        "afp:///Volume",             // no server
        "afp://alice@server/Volume", // a user in the URL
        "afp://:secret@server/Volume",
        "file://otherhost/srv",
        "file:relative",
    };
    for (const char* url : cases) {
        EXPECT_FALSE(parseShareRequest(url, "alice", "pw")) << url;
    }
}

} // namespace
} // namespace tavrel::hatchway
