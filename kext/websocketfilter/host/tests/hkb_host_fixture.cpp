/*
 * Starts the real host program for each test and stops it afterwards, checking that it ends
 * cleanly. Tests reach its service either from this process or through a forked child that first
 * changes its identity and sends its results back over a pipe. The host's standard error goes to a
 * file below the temporary root, which the log helpers read anew on each call.
 */
#include "kext/websocketfilter/host/tests/hkb_host_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The host redirects through nftables: as root, every test of this program (and the hosts it
// starts) runs in a network namespace of its own, so that the machine's rules are never touched.
// Done before main, while the process has one thread.
[[maybe_unused]] const bool kPrivateNetwork = [] {
    // Aborts when root cannot get its own namespace, so that no test goes on in the machine's
    // network. Without root the first condition is false and nothing is unshared.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    return true;
}();

} // namespace

namespace tavrel::hkb::testing {
namespace {

using namespace std::chrono_literals;
using kernel::client::ServiceConnection;

// Used as both user id and group id.
constexpr uid_t kPlainUser = 65534;

// Opens existing files only, and counts a partial write as a failure: the kernel takes a uid_map
// in a single write.
bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// In the forked child: drops to the plain user, and for UserNamespaceRoot becomes root of a new
// user namespace mapped onto that user.
bool become(Caller caller) {
    // Groups go first and the user id last, because giving up uid 0 also gives up the right to
    // change the groups. A process that is not root keeps the identity it has.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kPlainUser, kPlainUser, kPlainUser) != 0 ||
         ::setresuid(kPlainUser, kPlainUser, kPlainUser) != 0)) {
        return false;
    }
    // Changing uids made the process undumpable, which leaves /proc/self owned by root.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) {
        return false;
    }
    if (caller == Caller::UserNamespaceRoot) {
        // Built before unshare, since the outer uid no longer shows inside the new namespace until
        // a map is written. For uid 65534 the line is "0 65534 1": uid 0 inside is 65534 outside,
        // for one id.
        const std::string map = "0 " + std::to_string(::geteuid()) + " 1\n";
        if (::unshare(CLONE_NEWUSER) != 0 || !writeFile("/proc/self/uid_map", map) ||
            ::geteuid() != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

void HkbHostTest::SetUp() {
    // Plain users must reach the service socket below the temporary root.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // The ready line comes over standard output, descriptor 1, which the fixture reads. With exec
    // the host replaces the shell, so the signal that ends the child reaches the host itself.
    const std::string command =
        std::string("exec ") + TAVREL_HKB_HOST + " --ready-fd 1 2>" + root.path() + "/hkb.log";
    host = tavrel::testing::ChildProcess::start({"/bin/sh", "-c", command});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 60s)) << hostLog();
}

void HkbHostTest::TearDown() {
    if (host) {
        // The host must exit by itself with status 0; death by a signal fails the test and shows
        // the log.
        const int status = host->terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hostLog();
    }
}

std::string HkbHostTest::hostLog() const {
    std::ifstream in(root.path() + "/hkb.log");
    // A log that does not exist yet reads as empty.
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool HkbHostTest::logged(const std::string& text) const {
    // 200 attempts with 10 ms between them wait about two seconds before giving up.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (hostLog().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::unique_ptr<ServiceConnection> HkbHostTest::open() {
    auto client = std::make_unique<ServiceConnection>();
    // A failure is recorded but does not end the test, so the caller still receives a client
    // object, though not a connected one.
    EXPECT_EQ(kernel::client::openService(kService, *client), 0);
    return client;
}

std::unique_ptr<ServiceConnection> HkbHostTest::openCounterpart() {
    auto client = open();
    EXPECT_EQ(call(*client, 3, {4, 0}).result, kSuccess);
    return client;
}

kernel::client::MethodResult call(ServiceConnection& client, std::uint32_t selector,
                                  std::vector<std::uint64_t> scalars,
                                  std::span<const std::byte> structure,
                                  std::uint32_t structureOutputCapacity) {
    // The structure is only a view, so the caller's bytes must stay alive until the call returns.
    kernel::client::MethodCall request;
    request.selector = selector;
    request.scalarInput = std::move(scalars);
    request.structureInput = structure;
    request.structureOutputCapacity = structureOutputCapacity;
    return client.callMethod(request);
}

std::vector<kernel::IOReturn>
HkbHostTest::runAs(Caller caller,
                   const std::function<std::vector<kernel::IOReturn>(ServiceConnection&)>& body) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {-1};
    }
    // The child opens its own client after changing identity, so the service sees the new user and
    // not the parent's.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // This value is what the parent receives unless `body` runs and replaces it.
        std::vector<kernel::IOReturn> results{-1};
        if (become(caller)) {
            ServiceConnection client;
            if (kernel::client::openService(kService, client) == 0) {
                results = body(client);
            }
        }
        // The codes cross the pipe as raw bytes. The child then leaves through _exit instead of
        // returning into the test, so only the parent runs TearDown and stops the host.
        const auto bytes = results.size() * sizeof(kernel::IOReturn);
        const bool sent =
            ::write(pipeEnds[1], results.data(), bytes) == static_cast<ssize_t>(bytes);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::vector<kernel::IOReturn> results;
    kernel::IOReturn value = 0;
    // Ends when the child's write end closes. This works because the parent has closed its own
    // copy above; otherwise the read would wait forever. Reading before waitpid also keeps a child
    // with a full pipe from blocking.
    while (::read(pipeEnds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
        results.push_back(value);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return results;
}

} // namespace tavrel::hkb::testing
