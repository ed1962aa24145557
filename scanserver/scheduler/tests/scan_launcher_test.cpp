/*
 * Starts a real shell script through ProcessScanLauncher and checks what the new process reports
 * about itself: its arguments, uid, gid and groups. The fixture writes the script into a temporary
 * folder, and the script leaves its report in a record file there. Since launch returns without
 * waiting for the program, the tests poll for that file with waitForFile. Failed launches are
 * judged by the return value alone, or with the error text.
 */
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/scheduler/scan_launcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel::scheduler {
namespace {

using namespace std::chrono_literals;

// Waits for a file the started program writes; it runs on its own, nobody waits for it.
std::string waitForFile(const std::string& path) {
    // 500 tries 10 ms apart give the program about five seconds; after that the empty result fails
    // the caller's comparison instead of hanging the test.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream file(path);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

class ScanLauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script may run as another user, who must be able to create the record in this
        // folder.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
        // The report is written under a temporary name and then renamed, so the record appears
        // under its final name only once complete.
        std::ofstream(program_) << "#!/bin/sh\necho \"$# $1 $2 $(id -u) $(id -g) $(id -G)\" > "
                                << record_ << ".tmp && mv " << record_ << ".tmp " << record_
                                << "\n";
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    }

    // The launcher reaps its programs on the calling thread's loop.
    RunLoop loop_;
    // Must stay above the paths built from it, as members are initialised in declaration order.
    testing::ScopedTempDir dir_;
    std::string program_ = dir_ / "Kinbolt";
    std::string record_ = dir_ / "record";
    ProcessScanLauncher launcher_;
};

TEST_F(ScanLauncherTest, RootScansRunAsRootWithTheirArguments) {
    std::string error;
    ASSERT_TRUE(launcher_.launch(program_, {"weekly", "0"}, ::geteuid(), &error)) << error;
    // Stops after the uid, since the groups depend on who runs the test. The closing space keeps
    // uid 100 from matching 1000.
    const std::string expected = "2 weekly 0 " + std::to_string(::geteuid()) + " ";
    EXPECT_TRUE(waitForFile(record_).starts_with(expected));
}

TEST_F(ScanLauncherTest, UserScansRunAsTheOwnerWithItsGroupsOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start programs as another user";
    }
    std::string error;
    const std::string user = std::to_string(testing::kPlainUserId);
    ASSERT_TRUE(launcher_.launch(program_, {"mine", user}, testing::kPlainUserId, &error)) << error;
    const std::string record = waitForFile(record_);
    // nobody's primary group, and no group of root's left over.
    EXPECT_EQ(record, "2 mine " + user + " " + user + " 65534 65534\n");
}

TEST_F(ScanLauncherTest, AProgramThatCannotRunIsAFailedLaunch) {
    std::string error;
    EXPECT_FALSE(launcher_.launch(dir_ / "missing", {"x", "0"}, ::geteuid(), &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    // Created without an execute bit, so it exists but is refused; the folder in the next launch
    // is refused for not being a regular file.
    std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
    EXPECT_FALSE(launcher_.launch(dir_ / "plain", {"x", "0"}, ::geteuid(), &error));
    EXPECT_FALSE(launcher_.launch(dir_.path(), {"x", "0"}, ::geteuid(), &error));
    // The program itself can run here, so the failure has to come from the owner, a uid expected
    // to have no account.
    EXPECT_FALSE(launcher_.launch(program_, {"x", "4000000000"}, 4000000000u, &error));
}

} // namespace
} // namespace tavrel::scheduler
