// The host program's endpoints against a plain local user who holds connections open: root's
// commands are still served. Needs root to act as the plain user; skipped otherwise.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::kvq::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr int kPlainSessions = 300;

// Threads of process `pid`, from /proc.
int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

class SessionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as a plain user";
        }
        // The plain user must reach the endpoints under the temporary root.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        host = tavrel::testing::ChildProcess::start({TAVREL_KVQ_HOST, "--ready-fd", "1"});
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForLine("ready", 60s));
    }

    tavrel::testing::ScopedRoot root;
    std::unique_ptr<tavrel::testing::ChildProcess> host;
};

// As nobody: one command whose refusal ends its session, then kPlainSessions connections to
// "machdep.kvq" held open. The child reports on `report` (the refusal, then whether the
// session ended) and holds its connections until `hold` closes.
void plainUser(const std::string& node, int report, int hold) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(2);
    }
    int error = 0;
    UniqueFd refused = kernel::host::connectSequencedPacket(node, error);
    kext_control_command_record record{};
    record.command = KVQ_CMD_PROBE;
    std::int32_t answer = -1;
    std::int32_t ended = 0;
    if (refused && ::send(refused.get(), &record, sizeof record, MSG_NOSIGNAL) > 0 &&
        ::recv(refused.get(), &answer, sizeof answer, 0) == sizeof answer) {
        ended = ::recv(refused.get(), &record, sizeof record, 0) == 0 ? 1 : 0;
    }
    refused.reset();
    std::vector<UniqueFd> sessions;
    for (int i = 0; i < kPlainSessions; ++i) {
        sessions.push_back(kernel::host::connectSequencedPacket(node, error));
    }
    const std::int32_t results[2] = {answer, ended};
    if (::write(report, results, sizeof results) != sizeof results) {
        ::_exit(3);
    }
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    ::_exit(0);
}

TEST_F(SessionsTest, RootIsServedWhileAPlainUserHoldsSessionsOpen) {
    const std::string node = kernel::host::sysctlSocketPath(KVQ_SYSCTL_NAME);
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        plainUser(node, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    UniqueFd reportRead(report[0]);
    UniqueFd holdWrite(hold[1]);
    std::int32_t results[2] = {};
    ASSERT_EQ(::read(reportRead.get(), results, sizeof results),
              static_cast<ssize_t>(sizeof results));
    EXPECT_EQ(results[0], EPERM);
    EXPECT_EQ(results[1], 1) << "the refused session stayed open";

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(kvq_command(KVQ_CMD_PROBE), 0);
    const auto served = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(served, 1s);
    const int threads = threadCount(host->pid());
    EXPECT_LT(threads, 64); // the plain user's sessions are capped, not a thread each
    std::cout << "[ figure ] root's command served in "
              << std::chrono::duration_cast<std::chrono::microseconds>(served).count()
              << " us with " << kPlainSessions << " plain sessions open; host threads " << threads
              << "\n";

    holdWrite.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    status = host->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host ended with " << status;
}

// A host under a root prefix that may not intercept (a plain user here) still loads and serves
// its endpoints: the daemons' tests run without the privilege.
TEST(PlainHostTest, WithoutThePrivilegeToInterceptTheEndpointsAreStillServed) {
    tavrel::testing::ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 01777), 0);
    std::vector<std::string> argv{TAVREL_KVQ_HOST, "--ready-fd", "1"};
    if (::geteuid() == 0) {
        argv = tavrel::testing::asPlainUser(argv);
    }
    const auto host = tavrel::testing::ChildProcess::start(argv);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 60s));
    EXPECT_NE(kvq_command(KVQ_CMD_PROBE), ENOENT);
}

} // namespace
} // namespace tavrel::kvq::testing
