// The TavrelWebD program: its pid file against a second instance, and SIGTERM while it waits to
// load an extension that is not there.
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, so the polls below can call
// this before the daemon has created its pid file or log.
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(root.path() + "/var/run"); }
    // The shell is there only for the redirection of stderr; exec puts the daemon in its place
    // under the same pid, so the child's pid can be compared with the pid file and signalled
    // directly.
    std::unique_ptr<tavrel::testing::ChildProcess> start(const std::string& log) {
        return tavrel::testing::ChildProcess::start(
            {"/bin/sh", "-c",
             std::string("exec ") + TAVREL_WEBD_PATH + " 2>" + root.path() + "/" + log});
    }
    std::string pidFile() const { return root.path() + "/var/run/com.tavrel.hkb.webd.pid"; }

    tavrel::testing::ScopedRoot root;
};

TEST_F(ProcessTest, ASecondInstanceLeavesAndSigtermInTheAttachWaitRemovesThePidFile) {
    auto first = start("first.log");
    ASSERT_TRUE(first);
    const std::string pid = std::to_string(first->pid());
    // rfind with position 0 is a prefix test: whatever follows the pid, such as a newline, is
    // ignored, and a still empty file does not match.
    ASSERT_TRUE(tavrel::testing::eventually([&] { return fileText(pidFile()).rfind(pid, 0) == 0; }))
        << fileText(root.path() + "/first.log");
    // No host under the root: the first load fails and the daemon waits 60 s for the next.
    ASSERT_TRUE(tavrel::testing::eventually([&] {
        return fileText(root.path() + "/first.log").find("ERROR! Unable to load TavrelNetsift.") !=
               std::string::npos;
    })) << fileText(root.path() + "/first.log");

    auto second = start("second.log");
    ASSERT_TRUE(second);
    ASSERT_TRUE(tavrel::testing::exitsWithin(second->pid(), 20s));
    const int status = second->terminate();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // This is the system's text for EAGAIN, which a non-blocking flock gives while another process
    // holds the lock.
    EXPECT_NE(fileText(root.path() + "/second.log")
                  .find("flock failed on '" + pidFile() + "': Resource temporarily unavailable"),
              std::string::npos)
        << fileText(root.path() + "/second.log");
    EXPECT_EQ(fileText(root.path() + "/second.log").find("Unable to load"), std::string::npos)
        << "the second instance touches no extension";
    EXPECT_EQ(fileText(pidFile()).rfind(pid, 0), 0u) << "the first instance's file is kept";

    // Even if the second instance took its full 20 s, about 40 s of the 60 s wait would be left,
    // so an end within 10 s shows that the signal cut the wait short.
    const std::optional<int> ended = first->terminateWithin(10s);
    ASSERT_TRUE(ended) << "SIGTERM ends a daemon waiting to load";
    // False if SIGTERM's default action had killed the process, so the daemon must have handled
    // the signal and exited by itself.
    ASSERT_TRUE(WIFEXITED(*ended));
    EXPECT_EQ(WEXITSTATUS(*ended), 0) << fileText(root.path() + "/first.log");
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

} // namespace
} // namespace tavrel::web
