/*
 * Checks the decisions around a mount with plain calls, so neither root nor a server is needed.
 * URLs go through the real parseShareRequest, and the resulting request is turned into cifs
 * options or compared with hand-written mount table entries. Error numbers and share map entries
 * are fed in directly. A change in URL parsing can therefore fail tests here too.
 */
#include "tools/Hatchway/mount_backend.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace tavrel::hatchway {
namespace {

// On a URL that does not parse, this records a failure and returns an empty request, so the test
// goes on instead of reading an empty optional.
ShareRequest smb(const char* url, const char* user, const char* password) {
    std::optional<ShareRequest> request = parseShareRequest(url, user, password);
    EXPECT_TRUE(request) << url;
    return request.value_or(ShareRequest{});
}

// The folder x does not appear in the options, since the share itself is mounted. Commas separate
// options, so each one in a password is doubled: "a,b,,c" becomes "a,,b,,,,c". A guest's password
// is left out, and "CORP\" gives a guest who still has a domain.
TEST(CifsBackend, MountOptionsCarryAddressShareUserDomainAndEscapedPassword) {
    const struct {
        ShareRequest request;
        const char* options;
    } cases[] = {
        {smb("smb://WG;fileserver/updates/x", "alice", "pw"),
         "ip=192.0.2.7,unc=\\\\fileserver\\updates,username=alice,domain=WG,password=pw"},
        {smb("smb://fileserver/updates", "alice", "a,b,,c"),
         "ip=192.0.2.7,unc=\\\\fileserver\\updates,username=alice,password=a,,b,,,,c"},
        {smb("smb://fileserver/updates", "", "never sent"),
         "ip=192.0.2.7,unc=\\\\fileserver\\updates,username=guest,guest"},
        {smb("smb://fileserver/updates", "CORP\\", "pw"),
         "ip=192.0.2.7,unc=\\\\fileserver\\updates,username=guest,domain=CORP,guest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cifsMountOptions(c.request, "192.0.2.7"), c.options);
    }
}

// A comma in the user, workgroup or share refuses the request instead of being doubled as in a
// password. Otherwise "alice,uid=0" would add an option of its own. "%2C" counts as well, because
// escapes are replaced before this check.
TEST(CifsBackend, NamesThatWouldAddOptionsAreRefused) {
    for (const ShareRequest& request : {smb("smb://fileserver/updates", "alice,uid=0", "pw"),
                                        smb("smb://W,G;fileserver/updates", "alice", "pw"),
                                        smb("smb://fileserver/up%2Cdates", "alice", "pw")}) {
        EXPECT_FALSE(cifsMountOptions(request, "192.0.2.7"));
    }
}

// The last three errors stand for those that say nothing about credentials, share or server; they
// give the general kMountFailed.
TEST(CifsBackend, MountErrorsMapToResults) {
    const std::pair<int, std::uint32_t> cases[] = {
        {EACCES, kBadCredentials},
        {EPERM, kBadCredentials},
        {ENOENT, kShareNotFound},
        {ENXIO, kShareNotFound},
        {EHOSTUNREACH, kServerNotFound},
        {EHOSTDOWN, kServerNotFound},
        {ECONNREFUSED, kServerNotFound},
        {ETIMEDOUT, kServerNotFound},
        {ENODEV, kMountFailed},
        {EINVAL, kMountFailed},
        {EIO, kMountFailed},
    };
    for (const auto& [error, result] : cases) {
        EXPECT_EQ(resultForMountError(error), result) << error;
    }
}

TEST(CifsBackend, ReusesOnlyACifsMountOfTheSameServerAndShare) {
    const ShareRequest request = smb("smb://FileServer/Updates/x", "alice", "pw");
    // With an empty map no host is served from it, so the choice falls to the backend that looks
    // for cifs mounts.
    const std::unique_ptr<MountBackend> backend = backendFor(request, ShareMap());
    const struct {
        kernel::host::MountEntry mount;
        bool reused;
    } cases[] = {
        {{1, "/mnt/a", "cifs", "//fileserver/updates"}, true},
        {{2, "/mnt/b", "smb3", "//FILESERVER/UPDATES"}, true},
        {{3, "/mnt/c", "cifs", "//otherserver/updates"}, false},
        {{4, "/mnt/d", "cifs", "//fileserver/updates/sub"}, false},
        {{5, "/home/u/Updates", "fuse.sshfs", "//fileserver/updates"}, false},
        {{6, "/media/Updates", "ext4", "/dev/sdb1"}, false},
        {{7, "/mnt/e", "nfs4", "fileserver:/updates"}, false},
    };
    for (const auto& c : cases) {
        // Each entry is offered alone, so one case cannot hide another. Type and source must both
        // fit: sshfs with the right source is refused, and so is cifs with a longer source.
        EXPECT_EQ(backend->findMounted({c.mount}).has_value(), c.reused) << c.mount.mountPoint;
    }
}

TEST(ShareMap, EntriesAreFoundByServerAndShareIgnoringCase) {
    pl::Value map;
    map["//127.0.0.1/updates"]["Folder"] = pl::Value("/srv/updates");
    map["//127.0.0.1/updates"]["User"] = pl::Value("alice");
    map["//127.0.0.1/updates"]["Password"] = pl::Value("pw");
    map["//Host/Busy"]["Folder"] = pl::Value("/srv/busy");
    map["//Host/Busy"]["Result"] = pl::Value(std::int64_t{4});
    map["//host/relative"]["Folder"] = pl::Value("srv"); // left out: not absolute
    map["//host/bad"]["Folder"] = pl::Value("/srv");
    map["//host/bad"]["Result"] = pl::Value(std::int64_t{9}); // left out: no such result
    // This key lacks the "//server/share" form; reading the map must get past it.
    map["not-a-share"]["Folder"] = pl::Value("/srv");
    const ShareMap shares = ShareMap::fromDictionary(*map.ifDictionary());

    const ShareMapEntry* updates = shares.find("127.0.0.1", "UPDATES");
    ASSERT_NE(updates, nullptr);
    EXPECT_EQ(updates->folder, "/srv/updates");
    EXPECT_EQ(updates->user, "alice");
    EXPECT_EQ(updates->password, "pw");
    // No Result key leaves the field empty, which differs from an entry with a set result such as
    // Busy's 4.
    EXPECT_FALSE(updates->result);
    const ShareMapEntry* busy = shares.find("host", "busy");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->result, 4u);
    // A bad entry is dropped as a whole, not kept with its faulty field left blank.
    EXPECT_EQ(shares.find("host", "relative"), nullptr);
    EXPECT_EQ(shares.find("host", "bad"), nullptr);
    // Asks about the server alone, whatever the share, and ignores case too.
    EXPECT_TRUE(shares.servesHost("HOST"));
    EXPECT_FALSE(shares.servesHost("elsewhere"));
}

} // namespace
} // namespace tavrel::hatchway
