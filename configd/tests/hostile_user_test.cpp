// TavrelConfigD under a temporary root against a plain user (run through setpriv): reads that
// must not write, names that must stay the daemon's, and writes that did not reach the disk.
#include "configd/core/settings_keys.h"
#include "configd/tests/daemon_fixture.h"
#include "platform/ipc/name_registry.h"
#include "platform/testsupport/child_process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr std::string_view kHostileGui = "com.tavrel.component.gui";

// Returns the raw bytes, so a rewrite with a different layout shows even when the parsed settings
// are equal. A file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class HostileUserTest : public testing::ConfigDaemonTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as a plain user";
        }
        ConfigDaemonTest::SetUp();
        // A plain user must reach the service folders under the temporary root.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        // The sticky, world-writable mode lets a plain user create names here but not delete or
        // rename those of others. The folder must exist before a squatter runs ahead of the
        // daemon.
        ASSERT_NE(paths::ensureDirectory(ipc::registeredNameDirectory(), 0, 0, 01777),
                  paths::CreateResult::Failed);
    }

    static std::unique_ptr<ChildProcess> asPlainUser(std::vector<std::string> argv) {
        return ChildProcess::start(testing::asPlainUser(std::move(argv)));
    }
};

TEST_F(HostileUserTest, APlainUsersReadOfARemovedKeyLeavesThePreferenceFileUnchanged) {
    startDaemon();
    // Removal takes the key out of the file, so the later read meets a missing key and must not
    // write a default back.
    client(kKVQCommonPreferencesServiceName)
        ->removeObjectForKeySender("AutoLaunch", std::string(kHostileGui));
    ASSERT_TRUE(waitForChanges(1));
    const std::string path = paths::resolve(paths::kCommonPreferences);
    const std::string before = fileBytes(path);
    ASSERT_EQ(fileAt(paths::kCommonPreferences).count("AutoLaunch"), 0u);

    std::unique_ptr<ChildProcess> reader =
        asPlainUser({TAVREL_SETTINGS_READ_CLIENT, kKVQCommonPreferencesServiceName, "AutoLaunch"});
    ASSERT_NE(reader, nullptr);
    // The reader prints this once the service has replied, so the bytes are compared after the
    // read was handled.
    EXPECT_TRUE(reader->waitForLine("answered", kPatience));
    EXPECT_EQ(fileBytes(path), before);
}

TEST_F(HostileUserTest, TheDaemonRegistersDespiteAFifoOrAHeldLockOfAPlainUser) {
    const std::string lockPath = ipc::registeredNameDirectory() + "/" +
                                 std::string(kKVQCommonPreferencesServiceName) + ".lock";
    for (const char* squat : {"squat-fifo", "squat-lock"}) {
        std::unique_ptr<ChildProcess> squatter =
            asPlainUser({TAVREL_IPC_HOSTILE_CLIENT, squat, lockPath});
        ASSERT_NE(squatter, nullptr);
        // The squatter must hold the path before the daemon starts, or the name would not be
        // contested.
        ASSERT_TRUE(squatter->waitForLine("ready", kPatience)) << squat;
        startDaemon();
        EXPECT_EQ(client(kKVQCommonPreferencesServiceName)->boolForKeyIfAnswered("AutoLaunch"),
                  std::optional<bool>(true))
            << squat;
        // The squatter outlives the daemon, so the path stays contested for the whole run.
        // Unlinking it afterwards lets the second kind of squat start afresh.
        daemon_->stop();
        squatter->terminate();
        ::unlink(lockPath.c_str());
    }
}

TEST_F(HostileUserTest, AWriteThatDidNotReachTheDiskIsNotAnnounced) {
    startDaemon();
    std::shared_ptr<KVQGlobalSettingsClient> common = client(kKVQCommonPreferencesServiceName);
    const std::string folder = paths::resolve(paths::kPreferencesDir);
    // A plain file takes the folder's place, which makes the write fail even for root, whom folder
    // permissions would not stop.
    std::filesystem::rename(folder, folder + ".aside");
    { std::ofstream blocker(folder); }
    common->setObjectForKeySender(pl::Value("C"), "NonDisinfectAction", std::string(kHostileGui));
    // Answered after the one-way write on the same connection.
    common->boolForKeyIfAnswered("AutoLaunch");
    // The loop has to run for an announcement to arrive, so its absence is judged after a second
    // of running.
    EXPECT_FALSE(loop_.runUntil([&] { return !changes_.empty(); }, 1s));

    std::filesystem::remove(folder);
    std::filesystem::rename(folder + ".aside", folder);
    // The very same write is repeated with the folder back in place: the earlier failure must not
    // keep the daemon from storing and announcing it now.
    common->setObjectForKeySender(pl::Value("C"), "NonDisinfectAction", std::string(kHostileGui));
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(fileAt(paths::kCommonPreferences).at("NonDisinfectAction"), pl::Value("C"));
}

} // namespace
} // namespace tavrel
