// The agent's GUI thread beside the real daemons: what the agent does for a person (its start,
// alert-settings changes, a device event, the menu, the About panel, the log, its quit) keeps its
// loop's longest wait less than 2 s longer with the settings daemon and the scan server stopped
// than with them answering (stall_bound.h), and makes no blocking call the design does not bound
// (the stall watch turns on the serving-thread check).
#include "desktop/testsupport/desktop_daemons.h"

#include <csignal>

namespace tavrel::uiserver {
namespace {

using AgentStallTest = app::testing::DesktopDaemonsTest;

TEST_F(AgentStallTest, TheAgentKeepsTurningWhileTheDaemonsAreStopped) {
    startDaemons();
    ASSERT_GT(configDaemonPid(), 0);
    const std::string probe = "AgentStallProbe.ActionsKeepTheLoopTurning";
    const int answering = probeLongestWait(TAVREL_AGENT_PROBE, probe, "with the daemons answering");
    ASSERT_EQ(::kill(configDaemonPid(), SIGSTOP), 0);
    ASSERT_TRUE(daemon_.signal(SIGSTOP));
    const int stopped = probeLongestWait(TAVREL_AGENT_PROBE, probe,
                                         "with the settings daemon and the scan server stopped");
    ::kill(configDaemonPid(), SIGCONT);
    daemon_.signal(SIGCONT);
    EXPECT_LT(stopped - answering, app::testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
}

} // namespace
} // namespace tavrel::uiserver
