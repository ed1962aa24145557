// Loading the extension by bundle identifier: the daemon's loader starts the host program
// installed under the extensions folder and waits for its endpoints. Under a temporary root the
// host marks nothing, so this needs neither root nor fanotify.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tavrel::kvq::testing {
namespace {

using namespace std::chrono_literals;
using kernel::client::loadExtension;

constexpr std::string_view kBundle = "com.tavrel.kext.kvq";

class LoaderTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (const pid_t pid = hostPid(); pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }

    // Installs as the host program a script that records its pid, then runs `command`.
    void install(const std::string& command) {
        const std::string folder = paths::resolve(paths::kKernelExtensionsDir);
        std::filesystem::create_directories(folder);
        const std::string program = folder + "/" + std::string(kBundle);
        std::ofstream(program) << "#!/bin/sh\necho $$ > " << root.path() << "/host.pid\n"
                               << command << "\n";
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }

    pid_t hostPid() const {
        std::ifstream in(root.path() + "/host.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    tavrel::testing::ScopedRoot root;
};

TEST_F(LoaderTest, LoadingStartsTheHostOnceAndItsEndpointsAnswer) {
    EXPECT_EQ(loadExtension(kBundle), ENOENT);
    install(std::string("exec ") + TAVREL_KVQ_HOST + " \"$@\"");
    ASSERT_EQ(loadExtension(kBundle), 0);
    const pid_t host = hostPid();
    EXPECT_TRUE(kernel::host::extensionLoaded(kBundle));
    EXPECT_NE(kvq_command(KVQ_CMD_PROBE), ENOENT); // commands are for root, but the node is there
    TestDaemon daemon;
    EXPECT_EQ(daemon.connect(), ::geteuid() == 0 ? 0 : EPERM);

    ASSERT_EQ(loadExtension(kBundle), 0);
    EXPECT_EQ(hostPid(), host); // already loaded: nothing started
    ::kill(host, SIGTERM);
    EXPECT_TRUE(
        tavrel::testing::eventually([] { return !kernel::host::extensionLoaded(kBundle); }));
}

TEST_F(LoaderTest, AHostThatNeverGetsReadyIsStopped) {
    // On a loaded machine the stop can come before the host's first line has written its pid, so
    // the test becomes the reaper of the detached host and waits until no descendant is left.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install("exec sleep 30");
    EXPECT_EQ(loadExtension(kBundle, {.arguments = {}, .wait = 300ms}), ETIMEDOUT);
    EXPECT_TRUE(tavrel::testing::eventually([] {
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        return reaped < 0 && errno == ECHILD;
    }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(LoaderTest, AHostThatExitsAtOnceFailsTheLoad) {
    install("exit 1");
    EXPECT_EQ(loadExtension(kBundle), ECHILD);
    EXPECT_EQ(kvq_command(KVQ_CMD_PROBE), ENOENT);
}

} // namespace
} // namespace tavrel::kvq::testing
