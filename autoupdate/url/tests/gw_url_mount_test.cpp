#include "autoupdate/core/gw_log.h"
#include "autoupdate/url/gw_url.h"
#include "autoupdate/url/tests/transfer_fixture.h"
#include "platform/kernel/linux/mount_table.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sys/mount.h>
#include <thread>

namespace tavrel::autoupdate::transfertest {
namespace {

using namespace std::chrono_literals;

// Gives the four raw bytes in host order, as the helpers read integers straight into memory. The
// explicit length keeps zero bytes, so u32(0) is four characters long and not an empty string.
std::string u32(std::uint32_t value) {
    return std::string(reinterpret_cast<char*>(&value), 4);
}
std::string u16(std::uint16_t value) {
    return std::string(reinterpret_cast<char*>(&value), 2);
}
// A string travels as its byte count and then its bytes, with no terminator: text("user") is 4 + 4
// = 8 bytes.
std::string text(const std::string& bytes) {
    return u32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

class GwUrlMount : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string resources = root_.path() + "/Library/Tavrel Anti-Virus/"
                                                     "TavrelAutoUpdate.app/Contents/Resources";
        std::filesystem::create_directories(resources);
        // Both names lead to one program, which takes its role and its file names from the last
        // part of argv[0].
        for (const char* helper : {"Hatchway", "Looseway"}) {
            std::filesystem::create_symlink(TAVREL_MOUNT_STANDIN, resources + "/" + helper);
        }
        // The hook captures this fixture, so TearDown has to remove it before lock_ and logged_
        // are destroyed. It takes the lock because a line may arrive while the test thread is
        // reading the list.
        gw_log_set_hooks({.productLog =
                              [this](const std::string& line) {
                                  std::lock_guard guard(lock_);
                                  logged_.push_back(line);
                              },
                          .calendar = {}});
        gw_log_init();
    }
    void TearDown() override {
        gw_log_destroy();
        gw_log_set_hooks({});
    }

    // Replaces the reply of the previous case, so one test can run through a whole table of
    // replies.
    void reply(const char* helper, const std::string& bytes) {
        writeBytes(root_.path() + "/" + helper + ".reply", bytes);
    }
    // The second argument is "request" or "environment". A helper that never ran leaves no file,
    // which reads as "".
    std::string recorded(const char* helper, const char* what) {
        return readBytes(root_.path() + "/" + helper + "." + what);
    }
    // Waits up to ten seconds until the error lines logged so far equal the given ones, in number
    // and order. Lines without the "Error: " prefix are ignored, and an unexpected error line
    // makes the comparison fail.
    bool loggedEventually(const std::vector<std::string>& lines) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                // Held only for the comparison, so that the hook can append between two rounds.
                std::lock_guard guard(lock_);
                std::vector<std::string> errors;
                for (const std::string& line : logged_) {
                    if (line.starts_with("Error: ")) {
                        errors.push_back(line);
                    }
                }
                if (errors == lines) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
    }

    testing::ScopedRoot root_;
    std::mutex lock_;
    std::vector<std::string> logged_;
};

TEST_F(GwUrlMount, HatchwayRepliesMapToMountErrors) {
    // A full success reply: status 0, volume 7, the mount root, then the target, 4 + 2 + (4 + 14)
    // + (4 + 22) = 50 bytes.
    const std::string mounted =
        u32(0) + u16(7) + text("/Volumes/share") + text("/Volumes/share/updates");
    // Each row gives the helper's answer, the expected return value and the expected error word.
    // Invalid credentials map to error 0, so only the return value tells success from failure.
    // Status 0 is not enough either: a reply cut after the volume, or one with a 1024-byte path,
    // still fails with error 1.
    const struct {
        const char* name;
        std::string reply;
        std::uint8_t result;
        std::uint32_t mountError;
    } cases[] = {
        {"mounted", mounted, 0, kUnset},
        {"bad URL", u32(1), 1, 3},
        {"not usable", u32(2), 1, 2},
        {"mount failed", u32(3), 1, 1},
        {"server not found", u32(4), 1, 3},
        {"invalid credentials", u32(5), 1, 0},
        {"invalid share", u32(6), 1, 1},
        {"unknown result", u32(7), 1, 1},
        {"died", "die", 1, 1},
        {"short reply", std::string("\0\0", 2), 1, 1},
        {"cut after the volume", u32(0) + u16(7), 1, 1},
        {"1024-byte path", u32(0) + u16(7) + text(std::string(1024, 'p')) + text("/t"), 1, 1},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        reply("Hatchway", item.reply);
        std::string target;
        std::string mountRoot;
        std::uint16_t volume = 99;
        // Preset so that the "mounted" row can show that success leaves the error word untouched.
        std::uint32_t mountError = kUnset;
        EXPECT_EQ(gw_url_mount("smb://server/share", "user", "secret", &target, &mountRoot, &volume,
                               &mountError),
                  item.result);
        EXPECT_EQ(mountError, item.mountError);
        EXPECT_EQ(recorded("Hatchway", "request"),
                  text("smb://server/share") + text("user") + text("secret"));
        // An exact match: the helper gets this one variable and inherits nothing else from the
        // test process.
        EXPECT_EQ(recorded("Hatchway", "environment"), "TAVREL_ROOT=" + root_.path() + "\n");
        if (item.result == 0) {
            EXPECT_EQ(volume, 7);
            EXPECT_EQ(mountRoot, "file:///Volumes/share/");
            EXPECT_EQ(target, "file:///Volumes/share/updates/");
        }
    }
    // The lines pile up over the whole table, so this also shows that the other nine rows log no
    // error line. The three come from statuses 4, 5 and 6, in table order.
    EXPECT_TRUE(loggedEventually(
        {"Error: Server not found", "Error: Invalid credentials", "Error: Invalid share"}));
}

TEST_F(GwUrlMount, OverlongArgumentsStartNoHelper) {
    std::string target;
    std::string mountRoot;
    std::uint16_t volume = 0;
    std::uint32_t mountError = kUnset;
    EXPECT_EQ(gw_url_mount("smb://server/share", std::string(1024, 'u'), "", &target, &mountRoot,
                           &volume, &mountError),
              1);
    EXPECT_EQ(mountError, 3u);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Hatchway.request"));
}

// Unmounting reports the other way round from mounting: 1 is success and 0 is failure.
TEST_F(GwUrlMount, LoosewayRequestAndResult) {
    const struct {
        const char* name;
        std::string reply;
        std::uint8_t result;
    } cases[] = {
        {"unmounted", u32(0), 1},
        {"refused", u32(1), 0},
        {"died", "die", 0},
        {"short", std::string("\0", 1), 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        reply("Looseway", item.reply);
        EXPECT_EQ(gw_url_unmount(513, "file:///Volumes/share/"), item.result);
        // The file URL goes out as a plain path without its trailing slash. 513 is 0x0201, so its
        // two bytes differ and a swapped or narrowed volume would show.
        EXPECT_EQ(recorded("Looseway", "request"), text("/Volumes/share") + u16(513));
        EXPECT_EQ(recorded("Looseway", "environment"), "TAVREL_ROOT=" + root_.path() + "\n");
    }
}

// The real helpers in the bundle, with a share of Hatchway's share map bind-mounted. Root only.
class GwUrlMountWithHelpers : public GwUrlMount {
  protected:
    void SetUp() override {
        GwUrlMount::SetUp();
        // A fatal failure here keeps the test body from running, but TearDown still runs.
        ASSERT_EQ(geteuid(), 0u) << "mounting the share needs root";
        const std::string resources = root_.path() + "/Library/Tavrel Anti-Virus/"
                                                     "TavrelAutoUpdate.app/Contents/Resources";
        for (const auto& [helper, program] :
             {std::pair{"Hatchway", TAVREL_HATCHWAY}, std::pair{"Looseway", TAVREL_LOOSEWAY}}) {
            std::filesystem::remove(resources + "/" + helper);
            std::filesystem::create_symlink(program, resources + "/" + helper);
        }
        share_ = root_.path() + "/srv/updates";
        std::filesystem::create_directories(share_ + "/sub");
        pl::Value map;
        // The key is the share's URL without "smb:", and the user and password are the ones
        // mountShare and the test present.
        map["//127.0.0.1/updates"]["Folder"] = pl::Value(share_);
        map["//127.0.0.1/updates"]["User"] = pl::Value("alice");
        map["//127.0.0.1/updates"]["Password"] = pl::Value("secret");
        ASSERT_TRUE(pl::writeFile(root_.path() + "/Library/Tavrel Anti-Virus/HatchwayShares.plist",
                                  map, pl::Format::Xml, 0600));
    }
    // Detaches whatever a failed test left mounted, while root_ still exists. The slash after the
    // root keeps a neighbour such as "<root>2" from matching, and MNT_DETACH works on a busy mount
    // too.
    void TearDown() override {
        for (const kernel::host::MountEntry& entry : kernel::host::readMountInfo()) {
            if (entry.mountPoint.starts_with(root_.path() + "/")) {
                umount2(entry.mountPoint.c_str(), MNT_DETACH);
            }
        }
        GwUrlMount::TearDown();
    }

    struct Mounted {
        std::uint8_t result = 9;
        std::string target;
        std::string mountRoot;
        std::uint16_t volume = 99;
        std::uint32_t mountError = kUnset;
    };
    Mounted mountShare(const std::string& url, const std::string& password) {
        Mounted mounted;
        mounted.result = gw_url_mount(url, "alice", password, &mounted.target, &mounted.mountRoot,
                                      &mounted.volume, &mounted.mountError);
        return mounted;
    }
    // The path from the URL may end in a slash while the mount table's does not, so both spellings
    // are compared. A URL that gives no path becomes "" and counts as not mounted.
    bool isMounted(const std::string& rootURL) const {
        const std::string path = gw_url_file_path(rootURL).value_or("");
        const std::vector<kernel::host::MountEntry> entries = kernel::host::readMountInfo();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.mountPoint + "/" == path || entry.mountPoint == path;
        });
    }

    std::string share_;
};

TEST_F(GwUrlMountWithHelpers, MountReuseAndUnmountThroughTheRealHelpers) {
    const Mounted first = mountShare("smb://127.0.0.1/updates/sub", "secret");
    ASSERT_EQ(first.result, 0);
    // A volume other than 0 marks a mount made by this call; the reuse below reports 0.
    EXPECT_NE(first.volume, 0);
    EXPECT_EQ(first.target, first.mountRoot + "sub/");
    EXPECT_TRUE(isMounted(first.mountRoot));

    // Mounted already: reused, so the run leaves it to whoever mounted it.
    const Mounted again = mountShare("smb://127.0.0.1/updates", "secret");
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.volume, 0);
    EXPECT_EQ(again.mountRoot, first.mountRoot);

    EXPECT_EQ(gw_url_unmount(first.volume, first.mountRoot), 1);
    EXPECT_FALSE(isMounted(first.mountRoot));
    // The same volume and root a second time fail, since nothing is mounted there any more.
    EXPECT_EQ(gw_url_unmount(first.volume, first.mountRoot), 0);

    // The share is unmounted by now, so this call cannot be answered by reusing a mount.
    const Mounted refused = mountShare("smb://127.0.0.1/updates", "wrong");
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(refused.mountError, 0u);
    EXPECT_TRUE(loggedEventually({"Error: Invalid credentials"}));
}

} // namespace
} // namespace tavrel::autoupdate::transfertest
