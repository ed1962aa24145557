// Each daemon's serving loop runs under its serving-thread mark: the real program, started under
// a temporary root with the serving-thread probe set, aborts on its loop's first pass naming the
// loop. A daemon whose mark was dropped (or ended before its loop runs) would serve on and make
// the blocking calls the check exists to find unseen.
#include "platform/runloop/serving_thread.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

#ifndef NDEBUG
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ServingMarksTest, EachDaemonServesUnderItsMark) {
    ASSERT_EQ(::geteuid(), 0u) << "the daemons run as root, as CI has";
    struct Daemon {
        const char* program;
        const char* role;
        // A daemon that puts standard error on /dev/null once it starts tells nothing but its
        // abort; only a marked thread aborts at the probe.
        bool saysWhy;
    };
    const Daemon daemons[] = {
        {TAVREL_CONFIGD_PATH, "TavrelConfigD main loop", true},
        {TAVREL_SCANSERVER_PATH, "scan server main loop", true},
        {TAVREL_SCAND_PATH, "TavrelScanD main loop", true},
        {TAVREL_NQXD_PATH, "TavrelNQXD main loop", false},
        {TAVREL_WEBD_PATH, "TavrelWebD proxy loop", true},
    };
    for (const Daemon& daemon : daemons) {
        SCOPED_TRACE(daemon.program);
        const testing::ScopedRoot root;
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        // Where the daemons keep their pid files and look for the time zone.
        std::filesystem::create_directories(root.path() + "/var/run");
        std::filesystem::create_directories(root.path() + "/etc");
        const std::string log = root.path() + "/stderr.log";
        auto child =
            testing::ChildProcess::start({"/bin/sh", "-c",
                                          std::string("exec env ") + kServingThreadProbeVariable +
                                              "=1 " + daemon.program + " 2>" + log},
                                         true);
        ASSERT_TRUE(child);
        const bool ended = testing::exitsWithin(child->pid(), 60s);
        const int status = child->terminate();
        EXPECT_TRUE(ended) << "still serving: " << fileText(log);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << fileText(log);
        if (daemon.saysWhy) {
            EXPECT_NE(fileText(log).find(std::string("waits up to 0 ms on the ") + daemon.role +
                                         ", which serves others"),
                      std::string::npos)
                << fileText(log);
        }
    }
}
#endif

} // namespace
} // namespace tavrel
