/*
 * Tests the copying of local files, the deletion of trees, the folder steps and the text functions
 * for URLs, challenges and User-Agent. The GwUrlFile tests build their sources under root_, run
 * get or a folder function on them, and check both the returned codes and what is left on disk.
 * Two tests need root because they mount a tmpfs through ScopedMount, one to get a file that a
 * plain open can't read and one to get a busy mount point. The GwUrlText tests use no fixture and
 * touch no files.
 */
#include "autoupdate/url/tests/transfer_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tavrel::autoupdate::transfertest {
namespace {

using GwUrlFile = TransferTest;

// A tmpfs mounted for the scope, owned by `owner` with mode 0700.
class ScopedMount {
  public:
    // A failed mount doesn't throw but is recorded, so a test must check mounted() before relying
    // on the share. The directory is created first because mount needs an existing target.
    ScopedMount(const std::string& path, uid_t owner) : path_(path) {
        std::filesystem::create_directories(path);
        const std::string options = "uid=" + std::to_string(owner) +
                                    ",gid=" + std::to_string(owner) + ",mode=0700,size=16m";
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScopedMount() {
        if (mounted_) {
            // MNT_DETACH takes the mount out of the tree at once even if a file on it is still
            // open, so the directory above it can be removed afterwards.
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// Takes the capabilities that let root read any file out of this thread's effective set, as
// a daemon meets files on a share that root may not read.
bool dropFileReadOverrideForThisThread() {
    // Version 3 spreads the capability bits over two 32-bit entries, and pid 0 means the calling
    // thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Both capabilities have numbers below 32, so they are in the first entry. Only the effective
    // set changes; the permitted set keeps them, so the thread can get them back.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(GwUrlFile, CopyKeepsTimesToTheMicrosecondAndChecksTheMAC) {
    const std::string bytes = patterned(2 * 1024 * 1024 + 99);
    const std::string source = root_.path() + "/share/file";
    writeBytes(source, bytes);
    // Index 0 is the access time and 1 the modification time. The nanoseconds aren't whole
    // microseconds, so the checks divide by 1000: 123456789 becomes 123456.
    const timespec times[2] = {{1'000'000'000, 123'456'789}, {1'200'000'000, 987'654'321}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    Outcome outcome = get({.source = gw_url_file_url(source, false),
                           .mac = macOf(bytes),
                           .size = size,
                           .http = 0,
                           .times = 0});
    EXPECT_EQ(outcome.result, 0);
    struct stat copied {};
    ASSERT_EQ(stat(destinationPath().c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0755u);
    EXPECT_EQ(copied.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(copied.st_atim.tv_nsec / 1000, times[0].tv_nsec / 1000);
    EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copied.st_mtim.tv_nsec / 1000, times[1].tv_nsec / 1000);
    EXPECT_EQ(readBytes(destinationPath()), bytes);

    // Only the MAC differs from the first call, so the failure comes from that check. The copied
    // file is expected to stay in place.
    outcome = get({.source = gw_url_file_url(source, false),
                   .mac = macOf(bytes) + 1,
                   .size = size,
                   .http = 0});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.copyError, 2u);
    EXPECT_EQ(outcome.downloadError, 5u);
    EXPECT_TRUE(std::filesystem::exists(destinationPath()));
}

TEST_F(GwUrlFile, SourcesThatAreNotRegularFilesGiveCopyErrorZero) {
    const std::string secret = root_.path() + "/secret";
    writeBytes(secret, "not for the update");
    const std::string share = root_.path() + "/share";
    std::filesystem::create_directories(share + "/folder");
    std::filesystem::create_symlink(secret, share + "/link");
    ASSERT_EQ(mkfifo((share + "/fifo").c_str(), 0644), 0);
    // The link leads to a readable regular file, so following it would succeed and show up here.
    // The FIFO has no writer, so a blocking open for reading would hang the test.
    for (const char* name : {"link", "fifo", "folder", "missing"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(destinationPath());
        const Outcome outcome =
            get({.source = gw_url_file_url(share + "/" + name, false), .http = 0, .times = 0});
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.copyError, 0u);
        EXPECT_FALSE(std::filesystem::exists(destinationPath()));
    }
    EXPECT_EQ(readBytes(secret), "not for the update");
}

TEST_F(GwUrlFile, FileOnlyTheMountOwnerReadsComesThroughThePerThreadSwitch) {
    ASSERT_EQ(geteuid(), 0u) << "mounting the share needs root";
    const uid_t owner = testing::kPlainUserId;
    const std::string share = root_.path() + "/mnt";
    ScopedMount mounted(share, owner);
    ASSERT_TRUE(mounted.mounted());
    const std::string source = share + "/only-owner";
    writeBytes(source, "owner's bytes");
    ASSERT_EQ(chown(source.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(source.c_str(), 0400), 0);

    std::atomic<bool> copying{true};
    std::atomic<long> samples{0};
    std::atomic<long> foreign{0};
    std::thread sampler([&] {
        while (copying) {
            ++samples;
            // setfsuid(-1) changes nothing and returns the current fsuid. This thread never
            // switches, so a nonzero id would mean that the worker's switch had spread beyond its
            // own thread.
            if (setfsuid(static_cast<uid_t>(-1)) != 0 || geteuid() != 0) {
                ++foreign;
            }
        }
    });
    constexpr int kCopies = 50;
    int copied = 0;
    bool refusedPlainly = false;
    int fsuidAfter = -1;
    std::thread worker([&] {
        refusedPlainly = true;
        for (int index = 0; index < kCopies; ++index) {
            // Going back to fsuid 0 gives the thread its file capabilities again: take them
            // away before each copy so that every copy needs the switch.
            if (!dropFileReadOverrideForThisThread()) {
                // Leaving early keeps copied below kCopies and fsuidAfter at -1, so the checks
                // after the join fail.
                return;
            }
            const int plain = open(source.c_str(), O_RDONLY);
            // The plain open is the control: it must fail with EACCES each time, or a successful
            // copy would prove nothing about the switch. errno is read only after a failed open.
            refusedPlainly = refusedPlainly && plain < 0 && errno == EACCES;
            if (plain >= 0) {
                close(plain);
            }
            const Outcome outcome = get({.source = gw_url_file_url(source, false), .http = 0});
            copied += outcome.result == 0;
            EXPECT_EQ(outcome.copyError, kUnset);
        }
        fsuidAfter = setfsuid(static_cast<uid_t>(-1));
    });
    worker.join();
    // Cleared only after the worker has ended, so that the sampler keeps running until the last
    // copy is done.
    copying = false;
    sampler.join();
    EXPECT_TRUE(refusedPlainly);
    EXPECT_EQ(copied, kCopies);
    EXPECT_EQ(readBytes(destinationPath()), "owner's bytes");
    EXPECT_EQ(fsuidAfter, 0);
    // Without a sample, the zero in foreign would prove nothing.
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    std::printf("other thread's ids seen as non-root: %ld of %ld samples during %d copies\n",
                foreign.load(), samples.load(), kCopies);
}

TEST_F(GwUrlFile, DeleteDirectory) {
    ASSERT_EQ(geteuid(), 0u) << "the busy mount point needs root";
    const std::string outside = root_.path() + "/outside";
    writeBytes(outside + "/kept", "kept");
    const std::string file = root_.path() + "/plain";
    writeBytes(file, "x");
    EXPECT_EQ(deleteDirectory(file), 0);
    EXPECT_FALSE(std::filesystem::exists(file));

    const std::string tree = root_.path() + "/tree/";
    writeBytes(tree + "a/b/c", "c");
    writeBytes(tree + "a/d", "d");
    writeBytes(tree + "e", "e");
    // The link must be removed itself, not followed: the file behind it is checked below.
    std::filesystem::create_directory_symlink(outside, tree + "a/link");
    EXPECT_EQ(deleteDirectory(tree), 0);
    EXPECT_FALSE(std::filesystem::exists(tree));
    EXPECT_EQ(readBytes(outside + "/kept"), "kept");

    const std::string busy = root_.path() + "/busy";
    writeBytes(busy + "/first", "1");
    // A directory with a file system mounted on it can't be removed, so the deletion has to report
    // a negative value.
    ScopedMount mountPoint(busy + "/mounted", 0);
    ASSERT_TRUE(mountPoint.mounted());
    EXPECT_LT(deleteDirectory(busy), 0);
    EXPECT_TRUE(std::filesystem::exists(busy + "/mounted"));

    EXPECT_LT(deleteDirectory(root_.path() + "/missing"), 0);
}

TEST_F(GwUrlFile, FolderFunctions) {
    std::string folderURL;
    ASSERT_EQ(gw_url_temporary(root_.path() + "/.tmp.XXXXXX", &folderURL), 0);
    const std::optional<std::string> folder = gw_url_file_path(folderURL);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->starts_with(root_.path() + "/.tmp."));
    EXPECT_TRUE(folderURL.ends_with("/"));
    struct stat status {};
    ASSERT_EQ(stat(folder->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    // The mode is narrowed first to show that gw_url_create accepts an existing folder and sets it
    // back to 0755.
    ASSERT_EQ(chmod(folder->c_str(), 0700), 0);
    EXPECT_EQ(gw_url_create(folderURL), 0);
    ASSERT_EQ(stat(folder->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    const std::string renamed = gw_url_file_url(root_.path() + "/renamed folder", true);
    EXPECT_EQ(gw_url_rename(folderURL, renamed), 0);
    // The second call fails because the first one has already moved the source away.
    EXPECT_EQ(gw_url_rename(folderURL, renamed), 1);
    EXPECT_EQ(gw_url_remove(renamed), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/renamed folder"));
    EXPECT_EQ(gw_url_temporary(root_.path() + "/no/such/.tmp.XXXXXX", &folderURL), 1);
}

// A URL that names no file path fails the step it was given to, and the process goes on: the
// daemon runs these steps, and a failure inside a run fails that run alone.
TEST_F(GwUrlFile, URLsThatNameNoPathFailTheirStepAndTheProcessGoesOn) {
    const std::string folder = gw_url_file_url(root_.path() + "/kept", true);
    ASSERT_EQ(gw_url_create(folder), 0);
    for (const std::string notAFile : {"http://host/folder/", "smb://host/share/", ""}) {
        EXPECT_EQ(gw_url_create(notAFile), 1) << notAFile;
        EXPECT_EQ(gw_url_rename(notAFile, folder), 1) << notAFile;
        EXPECT_EQ(gw_url_rename(folder, notAFile), 1) << notAFile;
        EXPECT_EQ(gw_url_remove(notAFile), 1) << notAFile;
        EXPECT_EQ(gw_url_unmount(1, notAFile), 0) << notAFile;
    }
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/kept"));
}

TEST(GwUrlText, FileURLsRoundTripAndRedirectTargets) {
    EXPECT_EQ(gw_url_file_url("/a b/%c", true), "file:///a%20b/%25c/");
    EXPECT_EQ(gw_url_file_path("file:///a%20b/%25c/"), "/a b/%c");
    EXPECT_EQ(gw_url_file_path("file://localhost/x"), "/x");
    EXPECT_FALSE(gw_url_file_path("http://host/x").has_value());
    EXPECT_FALSE(gw_url_file_path("file:///a%00b").has_value());
    // An already escaped target comes back unchanged, lower-case hex comes back in capitals, and a
    // target without its own http or https scheme and host gives nothing.
    const struct {
        const char* location;
        std::optional<std::string> target;
    } cases[] = {
        {"http://host/a%20b", "http://host/a%20b"},
        {"https://host/a b?x=1", "https://host/a%20b?x=1"},
        {"http://host/%e2%82%ac", "http://host/%E2%82%AC"},
        {"/relative", std::nullopt},
        {"host/path", std::nullopt},
        {"ftp://host/file", std::nullopt},
        {"http:///nohost", std::nullopt},
        {"http:/http://host/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.location);
        EXPECT_EQ(gw_url_redirect_target(item.location), item.target);
    }
}

TEST(GwUrlText, ChallengesAndUserAgent) {
    // A scheme of nullopt means that no challenge may be returned; the realm is then not compared.
    const struct {
        const char* value;
        std::optional<std::string> scheme;
        std::string realm;
    } cases[] = {
        {"Basic realm=\"updates\"", "Basic", "updates"},
        {"Digest qop=\"auth\", realm=\"a \\\"b\\\"\", nonce=\"1\"", "Digest", "a \"b\""},
        {"NTLM", "NTLM", ""},
        {"Basic realm=plain, charset=UTF-8", "Basic", "plain"},
        {"Basic realm=\"unterminated", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"B@sic realm=x", std::nullopt, ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.value);
        const std::optional<GWChallenge> challenge = gw_url_parse_challenge(item.value);
        ASSERT_EQ(challenge.has_value(), item.scheme.has_value());
        if (challenge) {
            EXPECT_EQ(challenge->scheme, *item.scheme);
            EXPECT_EQ(challenge->realm, item.realm);
        }
    }
    EXPECT_EQ(gw_url_user_agent("", ""), "<UA a=\"Mac\" />");
    // CR and LF each become one "?", so the text after them stays inside the u attribute.
    EXPECT_EQ(gw_url_user_agent("a\r\nX-Injected: 1", "8"),
              "<UA a=\"Mac\" u=\"a??X-Injected: 1\" v=\"8\" />");
}

} // namespace
} // namespace tavrel::autoupdate::transfertest
