// Hatchway and Looseway as programs, as root, on the bind backend: what they answer, what they
// leave mounted, and what they refuse.
#include "platform/kernel/linux/mount_table.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/process/process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::hatchway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one helper run gave. An empty result means the helper closed its end without a whole result
// word, which the tests tell apart from result 0. The last three fields keep their defaults unless
// a full reply with result 0 was read.
struct Answer {
    std::optional<process::ExitStatus> exit;
    std::optional<std::uint32_t> result;
    std::uint16_t volume = 0;
    std::string mountRoot;
    std::string target;
};

// The wire form of a string: its length as four bytes in the machine's own byte order, then the
// bytes with no terminator. "alice" becomes 9 bytes, and an empty string becomes just four zero
// bytes.
std::string lengthPrefixed(const std::string& text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// Loops because recv on a stream socket may hand over fewer bytes than asked for. A closed peer
// (0) and an error (-1) both end in false. A length of 0 succeeds without touching the socket, so
// an empty path is a valid reply.
bool receiveAll(int fd, void* bytes, std::size_t length) {
    auto* at = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, 0);
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> receivePath(int fd) {
    std::uint32_t length = 0;
    // The bound is checked before the string is allocated, so a garbled length cannot ask for
    // gigabytes or block on bytes that never come.
    if (!receiveAll(fd, &length, sizeof length) || length > 4096) {
        return std::nullopt;
    }
    std::string path(length, '\0');
    return receiveAll(fd, path.data(), length) ? std::optional(path) : std::nullopt;
}

// Starts a helper with its end of a socket pair on 0 and 1, sends `request`, reads the u32
// result and, when `fullReply` and the result is 0, the rest of Hatchway's reply.
Answer converse(const char* program, const std::string& request, bool fullReply) {
    int pair[2];
    // Close-on-exec matters: if the helper inherited a copy of our end, its own copy would keep
    // the connection open and it would not see the end of the request.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair";
        return {};
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    process::LaunchOptions options;
    options.path = program;
    options.arguments = {program};
    options.environment = {"TAVREL_ROOT=" + paths::rootPrefix()};
    options.descriptors = {{theirs.get(), 0}, {theirs.get(), 1}};
    process::ChildProcess child = process::launch(options);
    // Our copy of the helper's end has to go once the helper is started. While it stayed open, a
    // helper that exits without answering would leave receiveAll waiting forever instead of seeing
    // the end of the stream.
    theirs.reset();
    Answer answer;
    // MSG_NOSIGNAL turns a helper that has already gone into a failed send; otherwise SIGPIPE
    // would kill the whole test program. After a failed send the result stays empty, but the exit
    // status is still collected below.
    if (send(ours.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        // Closes the sending direction only. A helper that wants more bytes than `request` holds
        // then reads an end of stream, which the short-request test relies on, while the reply can
        // still come back.
        shutdown(ours.get(), SHUT_WR);
        std::uint32_t result = 0;
        if (receiveAll(ours.get(), &result, sizeof result)) {
            answer.result = result;
            if (fullReply && result == 0) {
                std::optional<std::string> root;
                std::optional<std::string> target;
                // The && keeps the reads in the order of the reply: volume, mount root, target.
                // The first one that fails stops the rest, and the missing strings become empty
                // below.
                EXPECT_TRUE(receiveAll(ours.get(), &answer.volume, sizeof answer.volume) &&
                            (root = receivePath(ours.get())) && (target = receivePath(ours.get())));
                answer.mountRoot = root.value_or("");
                answer.target = target.value_or("");
            }
        }
    }
    answer.exit = child.waitForExit(10s);
    return answer;
}

Answer hatchway(const std::string& url, const std::string& user, const std::string& password) {
    return converse(TAVREL_HATCHWAY,
                    lengthPrefixed(url) + lengthPrefixed(user) + lengthPrefixed(password), true);
}

// Sends the path and then the volume as two raw bytes. The helper must exit with 0 even when it
// refuses; a missing reply becomes 99, which equals neither the 0 nor the 1 the tests expect.
std::uint32_t looseway(const std::string& path, std::uint16_t volume) {
    const Answer answer = converse(
        TAVREL_LOOSEWAY,
        lengthPrefixed(path) + std::string(reinterpret_cast<const char*>(&volume), sizeof volume),
        false);
    EXPECT_TRUE(answer.exit && answer.exit->exitedWith(0));
    return answer.result.value_or(99);
}

// Walks the whole table without stopping at the first match, so the entry listed last is returned
// when several mounts share one path.
std::optional<kernel::host::MountEntry> mountAt(const std::string& path) {
    std::optional<kernel::host::MountEntry> found;
    for (const kernel::host::MountEntry& entry : kernel::host::readMountInfo()) {
        if (entry.mountPoint == path) {
            found = entry;
        }
    }
    return found;
}

// Gives each test its own root with a share map and the folders its shares stand for. Tests pick
// an outcome by the URL and credentials they send, since the map ties each share to a folder and
// either a user or a fixed result.
class Hatchway : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting needs root";
        }
        mounts_ = root_.path() + std::string(paths::kShareMountsDir);
        share_ = makeFolder("srv/updates");
        fs::create_directories(share_ + "/a/b");
        std::ofstream(share_ + "/a/b/Catalog") << "catalogue";
        addShare("//host.example/updates", share_, "alice", "secret");
        addShare("//host.example/public", makeFolder("srv/public"), "guest", "");
        // The same share name and credentials as on host.example, but another folder, so a mix-up
        // between servers can be noticed.
        addShare("//other.example/updates", makeFolder("srv/other"), "alice", "secret");
        // Shares named answers4 to answers6 carry a fixed result in the map, so failures a real
        // server would cause can be tested without one.
        for (std::int64_t result : {4, 5, 6}) {
            map_["//host.example/answers" + std::to_string(result)]["Folder"] = pl::Value(share_);
            map_["//host.example/answers" + std::to_string(result)]["Result"] = pl::Value(result);
        }
        writeMap();
    }

    void TearDown() override {
        // Nothing mounted may outlive the test: removing the root would reach through a mount.
        for (const kernel::host::MountEntry& entry : kernel::host::readMountInfo()) {
            // The added "/" keeps a neighbour out: for a root /tmp/r1, a mount below /tmp/r10 does
            // not match.
            if (entry.mountPoint.starts_with(root_.path() + "/")) {
                // A lazy unmount, so a mount that is still in use leaves the tree at once instead
                // of failing as busy.
                umount2(entry.mountPoint.c_str(), MNT_DETACH);
            }
        }
    }

    std::string makeFolder(const std::string& relative) {
        const std::string path = root_.path() + "/" + relative;
        fs::create_directories(path);
        return path;
    }
    // Changes the map in memory only; the helpers see an entry once writeMap() has run.
    void addShare(const std::string& key, const std::string& folder, const char* user,
                  const char* password) {
        map_[key]["Folder"] = pl::Value(folder);
        map_[key]["User"] = pl::Value(user);
        map_[key]["Password"] = pl::Value(password);
    }
    void writeMap() {
        const std::string path = root_.path() + std::string(paths::kShareMap);
        fs::create_directories(fs::path(path).parent_path());
        // Mode 0600 because the map holds passwords in plain text.
        ASSERT_TRUE(pl::writeFile(path, map_, pl::Format::Xml, 0600));
    }
    // A mounts folder that was never created counts as empty. The existence test must come first,
    // since is_empty throws on a missing path.
    bool mountsFolderIsEmpty() const { return !fs::exists(mounts_) || fs::is_empty(mounts_); }

    testing::ScopedRoot root_;
    std::string mounts_;
    std::string share_;
    pl::Value map_;
};

// A file URL needs no mount, so the volume is 0. The escape is replaced, the trailing "/" stays,
// and the test's root is not put in front of the path.
TEST_F(Hatchway, FileURLAnswersItsOwnPathTwice) {
    const Answer answer = hatchway("file:///srv/my%20updates/", "alice", "secret");
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(answer.volume, 0);
    EXPECT_EQ(answer.mountRoot, "/srv/my updates/");
    EXPECT_EQ(answer.target, "/srv/my updates/");
    EXPECT_TRUE(answer.exit && answer.exit->exitedWith(0));
}

TEST_F(Hatchway, WorkgroupHostShareAndFolderMountTheShareAndTargetTheFolder) {
    const Answer answer = hatchway("smb://WG;host.example/updates/a/b", "alice", "secret");
    ASSERT_EQ(answer.result, 0u);
    EXPECT_NE(answer.volume, 0);
    // The mount root must lie directly in the mounts folder, not deeper.
    EXPECT_EQ(fs::path(answer.mountRoot).parent_path(), mounts_);
    EXPECT_EQ(answer.target, answer.mountRoot + "/a/b");
    const std::optional<kernel::host::MountEntry> mount = mountAt(answer.mountRoot);
    ASSERT_TRUE(mount);
    // The volume in the reply is the mount's id in the kernel's table; Looseway is later given
    // this number to identify the mount.
    EXPECT_EQ(mount->id, answer.volume);
    std::string content;
    // Reads the file through the reported target, which shows that the share's real content is
    // there and not just an empty mount point.
    std::ifstream(answer.target + "/Catalog") >> content;
    EXPECT_EQ(content, "catalogue");
}

// The map gives the public share an empty guest password, so this succeeds only if the password
// sent along with an empty user is dropped.
TEST_F(Hatchway, AnEmptyUserMountsAsGuest) {
    const Answer answer = hatchway("smb://host.example/public", "", "ignored");
    ASSERT_EQ(answer.result, 0u);
    EXPECT_TRUE(mountAt(answer.mountRoot));
    EXPECT_EQ(answer.target, answer.mountRoot);
}

TEST_F(Hatchway, RefusalsAndFailuresAnswerTheirResultAndLeaveNothingMounted) {
    // Long enough to be refused with result 1 as a folder, a user or a password.
    const std::string tooLong(1024, 'x');
    const struct {
        std::string url;
        std::string user;
        std::string password;
        std::uint32_t result;
    } cases[] = {
        {"smb://host.example:445/updates", "alice", "secret", 1},
        {"smb://alice@host.example/updates", "alice", "secret", 1},
        {"afp://host.example/Volume/x", "", "", 3},
        {"afp://host.example/Volume", "alice", "secret", 3},
        {"afp://alice@host.example/Volume", "", "", 1},
        {"smb://host.example/updates/" + tooLong, "alice", "secret", 1},
        {"smb://host.example/updates", tooLong, "secret", 1},
        {"smb://host.example/updates", "alice", tooLong, 1},
        {"smb://host.example/answers4", "alice", "secret", 4},
        {"smb://host.example/answers5", "alice", "secret", 5},
        {"smb://host.example/answers6", "alice", "secret", 6},
        {"smb://host.example/updates", "alice", "wrong", 5},
        {"smb://host.example/updates", "mallory", "secret", 5},
        {"smb://host.example/nosuch", "alice", "secret", 6},
        {"smb://host.example/updates", "", "", 5},
    };
    for (const auto& c : cases) {
        // Cut short so that the 1024-character cases keep a readable trace.
        SCOPED_TRACE(c.url.substr(0, 60) + " " + c.user.substr(0, 10));
        const Answer answer = hatchway(c.url, c.user, c.password);
        EXPECT_EQ(answer.result, c.result);
        // A refusal is an ordinary answer: the helper still exits with 0, unlike the status 32 of
        // a cut-off request.
        EXPECT_TRUE(answer.exit && answer.exit->exitedWith(0));
    }
    // Checked once after the loop, so a mount point left behind by any of the cases fails here.
    EXPECT_TRUE(mountsFolderIsEmpty());
}

TEST_F(Hatchway, AShortRequestEndsWithStatus32) {
    const std::string whole =
        lengthPrefixed("smb://host.example/updates") + lengthPrefixed("alice");
    // Three places to break off: before anything, in the middle of the first length (2 of its 4
    // bytes), and after the user with the password missing.
    for (const std::string& request : {std::string(), whole.substr(0, 2), whole}) {
        const Answer answer = converse(TAVREL_HATCHWAY, request, true);
        EXPECT_FALSE(answer.result);
        ASSERT_TRUE(answer.exit);
        EXPECT_TRUE(answer.exit->exitedWith(32));
    }
}

TEST_F(Hatchway, TheMapsMountOfTheSameShareIsReusedAndStaysMounted) {
    const Answer first = hatchway("smb://host.example/updates", "alice", "secret");
    ASSERT_EQ(first.result, 0u);
    ASSERT_NE(first.volume, 0);
    const Answer again = hatchway("smb://HOST.example/Updates/a", "alice", "secret");
    ASSERT_EQ(again.result, 0u);
    // Volume 0 says that this request made no new mount, so its caller has none to undo. The path
    // is the first mount's although host and share are written in another case, and the folder is
    // worked out afresh.
    EXPECT_EQ(again.volume, 0);
    EXPECT_EQ(again.mountRoot, first.mountRoot);
    EXPECT_EQ(again.target, first.mountRoot + "/a");
    EXPECT_TRUE(mountAt(first.mountRoot));
}

TEST_F(Hatchway, MountsOfAnotherServerOrTypeNamedLikeTheShareAreNotReused) {
    // The same share name from another server.
    const Answer other = hatchway("smb://other.example/updates", "alice", "secret");
    ASSERT_EQ(other.result, 0u);
    const Answer ours = hatchway("smb://host.example/updates", "alice", "secret");
    ASSERT_EQ(ours.result, 0u);
    // A non-zero volume shows that a new mount was made rather than the other server's reused.
    EXPECT_NE(ours.volume, 0);
    EXPECT_NE(ours.mountRoot, other.mountRoot);

    // A volume of another type whose source and name are the share's: on a server the map does
    // not serve, Hatchway goes to the network (which cannot find it) instead of reusing it.
    const std::string lookalike = makeFolder("Volumes/updates");
    // For tmpfs the source is free text, so the mount table shows the share's name under the wrong
    // type. It lies below the test's root, so TearDown detaches it.
    ASSERT_EQ(mount("//nohost.invalid/updates", lookalike.c_str(), "tmpfs", 0, nullptr), 0);
    const Answer network = hatchway("smb://nohost.invalid/updates", "alice", "secret");
    EXPECT_EQ(network.result, 4u);
}

TEST_F(Hatchway, LoosewayUnmountsOnlyTheMountItWasGiven) {
    const Answer mounted = hatchway("smb://host.example/updates", "alice", "secret");
    ASSERT_EQ(mounted.result, 0u);

    // Another mount id at that path, and a path with no mount of its own.
    EXPECT_EQ(looseway(mounted.mountRoot, static_cast<std::uint16_t>(mounted.volume + 1)), 1u);
    // A real folder, but not a mount point: the path has to be the mount itself.
    EXPECT_EQ(looseway(share_, mounted.volume), 1u);
    EXPECT_EQ(looseway(mounts_ + "/nothing-here", mounted.volume), 1u);
    EXPECT_TRUE(mountAt(mounted.mountRoot));

    // A trailing "/" still names the same mount.
    EXPECT_EQ(looseway(mounted.mountRoot + "/", mounted.volume), 0u);
    EXPECT_FALSE(mountAt(mounted.mountRoot));
    EXPECT_FALSE(fs::exists(mounted.mountRoot));
    // The mount point is gone, yet the shared folder behind it must keep its files; removing the
    // mount point's contents while still mounted would have deleted them.
    EXPECT_TRUE(fs::exists(share_ + "/a/b/Catalog"));
}

} // namespace
} // namespace tavrel::hatchway
