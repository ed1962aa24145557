// The share road end to end: TavrelConfigD (the share's credentials), TavrelAntiVirus (the product
// log) and TavrelAutoUpdate as children under one temporary root; the share is a folder of the
// plain user's, served through Hatchway's share map as "//127.0.0.1/updates" and bind-mounted by
// the real helpers in the daemon's bundle. Root only.
#include "autoupdate/install/tests/install_fixture.h"
#include "autoupdate/run/tests/road_support.h"
#include "autoupdate/testsupport/settings_service.h"
#include "clients/autoupdate/update_client.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/kernel/linux/mount_table.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"

#include <sys/mount.h>

namespace tavrel::autoupdate {
namespace {

using roadtest::statesOf;
using roadtest::treeOf;
using testing::eventually;

constexpr std::string_view kWorld = "/var/run/com.tavrel.dzr.ipc";
constexpr std::string_view kSecure = "/var/run/com.tavrel.dzr.ipcs";
constexpr const char* kShare = "smb://127.0.0.1/updates";

class ShareRoadTest : public InstallFixture {
  public:
    void SetUp() override {
        InstallFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::remove_all(cache()); // the first run brings everything
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE, in(kProduct) + "/TavrelAutoUpdate.app",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_TRUE(builder().writeRepository(served(), &error_)) << error_;
        giveTo(served(), testing::kPlainUserId);

        pl::Value map;
        map["//127.0.0.1/updates"]["Folder"] = pl::Value(served());
        map["//127.0.0.1/updates"]["User"] = pl::Value("alice");
        map["//127.0.0.1/updates"]["Password"] = pl::Value("s3cret,pw");
        ASSERT_TRUE(pl::writeFile(in(kShareMap), map, pl::Format::Xml, 0600));
    }

    void TearDown() override {
        for (auto* child : {&autoUpdate_, &scanServer_, &settings_}) {
            if (*child) {
                (*child)->terminate();
            }
        }
        // Nothing mounted may outlive the test: removing the root would reach through a mount.
        for (const kernel::host::MountEntry& entry : mountsBelowRoot()) {
            ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
        }
        InstallFixture::TearDown();
    }

    static constexpr std::string_view kShareMap = "/Library/Tavrel Anti-Virus/HatchwayShares.plist";

    std::string served() const { return in("/served"); }
    std::string servedCID() const { return served() + "/" + builder().recipe().cid; }

    static void giveTo(const std::string& folder, uid_t user) {
        ::chown(folder.c_str(), user, user);
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            ::lchown(entry.path().c_str(), user, user);
        }
    }

    // The run reports its finished state before its last clean-up, which unmounts.
    bool noMountLeft() const {
        const std::string mounts = in("/var/run/com.tavrel.dzr.mounts");
        // The run tells its end before its last unmount, and Looseway removes the mount point
        // after the unmount: both are waited for.
        return eventually([&] {
            return mountsBelowRoot().empty() && (!fs::exists(mounts) || fs::is_empty(mounts));
        });
    }

    std::vector<kernel::host::MountEntry> mountsBelowRoot() const {
        std::vector<kernel::host::MountEntry> below;
        for (const kernel::host::MountEntry& entry : kernel::host::readMountInfo()) {
            if (entry.mountPoint.starts_with(root_.path() + "/")) {
                below.push_back(entry);
            }
        }
        return below;
    }

    // The product's three daemons, with the share at `url` and the credentials given.
    void startProduct(const std::string& url, const std::string& user,
                      const std::string& password) {
        const std::string path = in("/Library/Preferences/com.tavrel.dzr.plist");
        std::ofstream(path) << "<plist><dict><key>PrimaryServerType</key><integer>2</integer>"
                               "<key>PrimaryServerURL</key><string>"
                            << url << "</string></dict></plist>";
        ::chmod(path.c_str(), 0644);
        settings_ = updatetest::startSettingsService(TAVREL_CONFIGD, 90s);
        ASSERT_TRUE(settings_);
        ASSERT_TRUE(updatetest::setPrimaryServerCredentials(user, password, 60s));
        scanServer_ = testing::ChildProcess::start({TAVREL_SCAN_SERVER});
        ASSERT_TRUE(scanServer_);
        ASSERT_TRUE(eventually([&] { return fs::exists(in("/var/run/com.tavrel.kvq.ipcs")); }));

        // The last run a moment ago, so that only the update-now command starts one.
        ASSERT_TRUE(pl::writeFile(
            in("/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist"),
            pl::Value(pl::Dictionary{
                {"LastState", pl::Value(std::int64_t{kGWStateUpToDate})},
                {"LastTrigger", pl::Value(std::int64_t{kGWTriggerInterval})},
                {"LastServerType", pl::Value(std::int64_t{kGWServerPrimaryShare})},
                {"LastServerURL", pl::Value(url)},
                {"LastTimeStamp", pl::Value(static_cast<std::int64_t>(::time(nullptr)))}}),
            pl::Format::Xml));
        autoUpdate_ = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
        ASSERT_TRUE(autoUpdate_);
        ASSERT_TRUE(autoUpdate_->waitForLine("TavrelAutoUpdate ready", 30s));
    }

    // Starts a run and answers what a long-polling client sees until its finished state.
    std::vector<GWStatusRecord> runNow() {
        GWStatusRecord known{};
        known.state = kGWStateUnknown;
        const std::optional<GWStatusRecord> shown = gw_get_status(kWorld, known, 5s);
        EXPECT_TRUE(shown);
        EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
        return roadtest::follow(shown.value_or(known), 120s);
    }

    std::string productLog() const { return readWhole(in("/Library/Logs/Tavrel Anti-Virus.log")); }

    // Whether any file of the daemon's caches or temporary folders holds `bytes`.
    bool copiedAnywhere(const std::string& bytes) const {
        for (const char* folder : {"/Library/Caches", "/tmp"}) {
            for (const auto& [name, content] : treeOf(in(folder))) {
                if (content.find(bytes) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }

    // A file only root may read, in a folder only root may enter; answers its bytes.
    std::string writeRootSecret() const {
        const std::string secret = "root's own secret bytes";
        fs::create_directories(in("/private"));
        ::chmod(in("/private").c_str(), 0700);
        std::ofstream(in("/private/secret")) << secret;
        ::chmod(in("/private/secret").c_str(), 0600);
        return secret;
    }

    // The catalogue lists a folder's file with the right size and check value, as whoever
    // writes the share can, and the folder is then a link to `target`: the link alone must stop
    // the copy.
    void linkAFolderOfTheShareTo(const std::string& target, const std::string& bytes) {
        const std::string linked = servedCID() + "/Leak";
        fs::create_directories(linked);
        std::ofstream(linked + "/secret") << bytes;
        ASSERT_TRUE(builder().writeCatalogue(servedCID(), &error_)) << error_;
        fs::remove_all(linked);
        fs::create_directory_symlink(target, linked);
    }

    // A run from the share fails to copy, and nothing of `secret` lands in the daemon's folders.
    void expectACopyErrorAndNothingOf(const std::string& secret) {
        ASSERT_NO_FATAL_FAILURE(startProduct(kShare, "alice", "s3cret,pw"));
        const std::vector<GWStatusRecord> seen = runNow();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().state, kGWStateCopyError);
        EXPECT_EQ(seen.back().information.word, 0);
        EXPECT_FALSE(copiedAnywhere(secret));
        EXPECT_TRUE(noMountLeft());
    }

    std::unique_ptr<testing::ChildProcess> settings_;
    std::unique_ptr<testing::ChildProcess> scanServer_;
    std::unique_ptr<testing::ChildProcess> autoUpdate_;
};

TEST_F(ShareRoadTest, ShareRunCopiesInstallsUnmountsAndAnUnchangedShareCopiesNothing) {
    ASSERT_NO_FATAL_FAILURE(startProduct(kShare, "alice", "s3cret,pw"));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(statesOf(seen), (std::vector<std::int32_t>{kGWStateChecking, kGWStateCopying,
                                                         kGWStateInstalling, kGWStateUpdated}));
    std::int32_t grown = -1;
    for (const GWStatusRecord& record : seen) {
        if (record.state == kGWStateCopying) {
            EXPECT_GE(record.information.download.current, grown);
            grown = record.information.download.current;
        }
    }
    EXPECT_GT(grown, 0);
    EXPECT_EQ(seen.back().server.type, kGWServerPrimaryShare);
    EXPECT_EQ(treeOf(cache()), treeOf(servedCID()));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(noMountLeft());

    const std::vector<GWStatusRecord> again = runNow();
    EXPECT_EQ(statesOf(again), (std::vector<std::int32_t>{kGWStateChecking, kGWStateUpToDate}));
    EXPECT_TRUE(noMountLeft());
}

// Four bytes of a file on the share changed after the package was signed and its catalogue
// written: the share was reached, so the run ends as a package that did not verify, the update
// log names the file, and the data in force stays.
TEST_F(ShareRoadTest, ADamagedFileOnTheShareIsAPackageThatDidNotVerify) {
    const std::string damaged = "Contents/Packages/TavrelAV.mpkg/Contents/Info.plist";
    {
        std::fstream file(servedCID() + "/" + damaged,
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(servedCID() + "/" + damaged) / 2));
        file.write("XXXX", 4);
    }
    ASSERT_NO_FATAL_FAILURE(startProduct(kShare, "alice", "s3cret,pw"));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateUpdateError);
    EXPECT_EQ(seen.back().information.word, gw_word(GWUpdateError::VerificationFailed));
    EXPECT_TRUE(eventually([&] {
        return productLog().find("Verification failed: " + damaged +
                                 " does not match the server's catalogue") != std::string::npos;
    })) << productLog();
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    EXPECT_TRUE(noMountLeft());
}

TEST_F(ShareRoadTest, UNCNameWithTheUsersWorkgroupReachesTheSameShare) {
    ASSERT_NO_FATAL_FAILURE(startProduct("\\\\127.0.0.1\\updates", "WG\\alice", "s3cret,pw"));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateUpdated);
    EXPECT_EQ(treeOf(cache()), treeOf(servedCID()));
    EXPECT_TRUE(noMountLeft());
}

TEST_F(ShareRoadTest, AWrongPasswordIsAMountErrorOfInvalidCredentials) {
    ASSERT_NO_FATAL_FAILURE(startProduct(kShare, "alice", "wrong"));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateMountError);
    EXPECT_EQ(seen.back().information.word, 0);
    EXPECT_TRUE(eventually([&] {
        return productLog().find("Error: Invalid credentials") != std::string::npos;
    })) << productLog();
    EXPECT_TRUE(noMountLeft());
}

TEST_F(ShareRoadTest, AnUnknownShareIsAMountErrorOfShareNotFound) {
    ASSERT_NO_FATAL_FAILURE(startProduct("smb://127.0.0.1/nosuch", "alice", "s3cret,pw"));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateMountError);
    EXPECT_EQ(seen.back().information.word, 1);
    EXPECT_TRUE(noMountLeft());
}

// The share's owner links a file, or a folder, of the share to root's own: nothing of it may
// reach the daemon's folders.
TEST_F(ShareRoadTest, ALinkInTheShareToARootOnlyFileCopiesNothing) {
    const std::string secret = writeRootSecret();

    std::string victim;
    for (const auto& entry : fs::recursive_directory_iterator(servedCID())) {
        if (entry.is_regular_file() && entry.path().filename() != builder().recipe().catalogName) {
            victim = entry.path();
        }
    }
    ASSERT_FALSE(victim.empty());
    fs::remove(victim);
    fs::create_symlink(in("/private/secret"), victim);
    ::lchown(victim.c_str(), testing::kPlainUserId, testing::kPlainUserId);

    ASSERT_NO_FATAL_FAILURE(expectACopyErrorAndNothingOf(secret));
}

TEST_F(ShareRoadTest, ALinkedFolderInTheShareToARootOnlyFolderCopiesNothing) {
    const std::string secret = writeRootSecret();
    ASSERT_NO_FATAL_FAILURE(linkAFolderOfTheShareTo(in("/private"), secret));
    giveTo(served(), testing::kPlainUserId);
    ASSERT_NO_FATAL_FAILURE(expectACopyErrorAndNothingOf(secret));
}

// A share mounted as root's, as a cifs share is: its server chooses every name and link in it.
TEST_F(ShareRoadTest, ALinkedFolderInAShareOfRootsCopiesNothingEither) {
    const std::string secret = writeRootSecret();
    ASSERT_NO_FATAL_FAILURE(linkAFolderOfTheShareTo(in("/private"), secret));
    giveTo(served(), 0);
    ASSERT_NO_FATAL_FAILURE(expectACopyErrorAndNothingOf(secret));
}

} // namespace
} // namespace tavrel::autoupdate
