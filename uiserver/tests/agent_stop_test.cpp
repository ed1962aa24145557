// TavrelUIServer itself, offscreen under a temporary root and without a session bus: how it ends
// when the session ends.
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tavrel::uiserver {
namespace {

std::vector<std::string> socketsIn(const std::string& folder) {
    std::vector<std::string> sockets;
    std::error_code failure;
    for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure)) {
        if (entry->is_socket()) {
            sockets.push_back(entry->path().filename().string());
        }
    }
    return sockets;
}

// The terminal's Ctrl-C, then its starter's SIGTERMs while the agent removes its notification
// socket: each stop after the first is absorbed, so it ends as the first asked, socket removed.
TEST(AgentStopTest, ACtrlCAndABurstOfSigtermsEndItWithItsNotificationSocketRemoved) {
    testing::ScopedRoot root;
    testing::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testing::ScopedEnv home("HOME", root.path().c_str());
    const std::string notifyFolder = paths::resolve(paths::kNotifyDir);
    for (int round = 0; round < 2; ++round) {
        // Its line on standard error comes once it hears its stop signals.
        auto agent =
            testing::ChildProcess::start({"/bin/sh", "-c", "exec \"$0\" 2>&1", TAVREL_AGENT},
                                         /*killedWithCaller=*/true);
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->waitForLine("TavrelUIServer ready", std::chrono::seconds(60)));
        ASSERT_FALSE(socketsIn(notifyFolder).empty());

        const int status = agent->interruptThenTerminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(socketsIn(notifyFolder), std::vector<std::string>{}) << "round " << round;
    }
}

} // namespace
} // namespace tavrel::uiserver
