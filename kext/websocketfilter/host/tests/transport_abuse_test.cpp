// The host against callers that send garbage, oversized messages, vanish in the middle of a
// call or open connections without bound: the counterpart stays served throughout.
#include "kext/websocketfilter/host/tests/hkb_host_fixture.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/kernel/endpoints/iokit_wire.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/program_run.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::hkb::testing {
namespace {

using namespace std::chrono_literals;
using kernel::host::ReplyHeader;
using kernel::host::RequestHeader;

// A raw connection past its open status.
UniqueFd rawConnection() {
    int error = 0;
    UniqueFd fd =
        kernel::host::connectSequencedPacket(kernel::host::serviceSocketPath(kService), error);
    kernel::IOReturn status = -1;
    if (!fd || ::recv(fd.get(), &status, sizeof status, 0) != sizeof status || status != 0) {
        return {};
    }
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// The IOReturn of the reply to `message`, or 1 when none came.
kernel::IOReturn exchangeRaw(int fd, std::span<const std::byte> message) {
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
        return 1;
    }
    ReplyHeader reply;
    if (::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) {
        return 1;
    }
    return reply.result;
}

std::vector<std::byte> request(RequestHeader header, std::size_t payload) {
    std::vector<std::byte> bytes(sizeof header + payload);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

TEST_F(HkbHostTest, GarbageAndOversizedMessagesAreAnsweredAndTheCounterpartStaysServed) {
    auto counterpart = ::geteuid() == 0 ? openCounterpart() : nullptr;
    const UniqueFd raw = rawConnection();
    ASSERT_TRUE(raw);
    struct Case {
        const char* what;
        std::vector<std::byte> message;
        kernel::IOReturn answer;
    };
    const Case cases[] = {
        {"one byte", std::vector<std::byte>(1, std::byte{0x55}), kernel::kIOReturnBadArgument},
        {"a short header", std::vector<std::byte>(23, std::byte{0xff}),
         kernel::kIOReturnBadArgument},
        {"sizes beyond the message", request({1, 1, 2, 100, 0, 0}, 8),
         kernel::kIOReturnBadArgument},
        {"too many scalars", request({1, 1, 17, 0, 0, 0}, 17 * 8), kernel::kIOReturnBadArgument},
        {"a huge output capacity", request({1, 0, 0, 16, 0, 0x7fffffff}, 16),
         kernel::kIOReturnBadArgument},
        {"an unknown kind", request({99, 0, 0, 0, 0, 0}, 0), kernel::kIOReturnBadArgument},
        {"properties that are no property list", request({2, 0, 0, 4, 0, 0}, 4),
         kernel::kIOReturnBadArgument},
        {"a 64 KiB message", std::vector<std::byte>(64 * 1024, std::byte{0x41}),
         kernel::kIOReturnMessageTooLarge},
        {"a valid call after all that", request({1, 5, 0, 0, 0, 0}, 0),
         kernel::kIOReturnUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchangeRaw(raw.get(), c.message), c.answer);
    }
    if (counterpart) {
        EXPECT_EQ(call(*counterpart, 1, {8080}).result, kSuccess);
    }
}

TEST_F(HkbHostTest, AClientVanishingMidCallLeavesTheCounterpartServed) {
    auto counterpart = ::geteuid() == 0 ? openCounterpart() : nullptr;
    for (int round = 0; round < 20; ++round) {
        UniqueFd raw = rawConnection();
        ASSERT_TRUE(raw);
        const auto message = request({1, 0, 0, 16, 0, 3336}, 16);
        ASSERT_EQ(::send(raw.get(), message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()));
        raw.reset(); // gone before the reply
    }
    // A connection that never reads its replies.
    UniqueFd stalled = rawConnection();
    const auto message = request({1, 5, 0, 0, 0, 0}, 0);
    for (int sent = 0; sent < 2000; ++sent) {
        if (::send(stalled.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
            0) {
            break;
        }
    }
    if (counterpart) {
        EXPECT_EQ(call(*counterpart, 1, {8080}).result, kSuccess);
    }
    auto another = open();
    EXPECT_EQ(call(*another, 5).result, kernel::kIOReturnUnsupported);
}

TEST_F(HkbHostTest, APlainUserHoldsABoundedNumberOfConnections) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Over its share a plain user is turned away, whether by the endpoint's session limit
    // (the connection is closed) or by the service's own (kIOReturnNoResources).
    const auto results = runAs(Caller::PlainUser, [](kernel::client::ServiceConnection&) {
        // One client is open already; the others until the host refuses.
        std::vector<kernel::client::ServiceConnection> clients(40);
        std::vector<kernel::IOReturn> opened; // kSuccess, or kIOReturnNoResources when refused
        for (auto& client : clients) {
            opened.push_back(kernel::client::openService(kService, client) == 0
                                 ? kSuccess
                                 : kernel::kIOReturnNoResources);
        }
        return opened;
    });
    ASSERT_EQ(results.size(), 40u);
    EXPECT_EQ(std::count(results.begin(), results.end(), kSuccess), 15);
    auto counterpart = openCounterpart(); // root is never turned away
    EXPECT_EQ(call(*counterpart, 1, {8080}).result, kSuccess);
}

// A plain user who opens connections while the host has no descriptor to spare finds it resting
// on the service's socket, with one line, not spinning on it; a connection is served again once
// descriptors come back.
TEST_F(HkbHostTest, OutOfDescriptorsTheHostRestsWithOneLineAndServesAgain) {
    ASSERT_EQ(::geteuid(), 0u) << "the host's limit is lowered and the caller played by root";
    const pid_t hostPid = host->pid();
    // Root's connection takes the host's lowest free number (its standard output's, closed
    // after "ready"), and the limit then leaves none to spare: the sanitizer build checks the
    // type of a new session's thread with descriptors of its own and aborts when it finds none,
    // and poll refuses a limit below the two descriptors the accept thread watches. The host
    // closes its standard output a moment after it says "ready": a busy machine can put root's
    // connection on another number and free that one after the count.
    const std::string readyDescriptor = "/proc/" + std::to_string(hostPid) + "/fd/1";
    ASSERT_TRUE(tavrel::testing::eventually([&] {
        return std::filesystem::symlink_status(readyDescriptor).type() ==
               std::filesystem::file_type::not_found;
    }));
    const auto rootsClient = open();
    const int lowered = tavrel::testing::descriptorLimitLeaving(hostPid, 0);
    ASSERT_GT(lowered, 0);
    // The user goes and the limit comes back whatever the test's end, so that the host stops
    // as it should.
    struct Restored {
        void now() {
            if (user > 0) {
                tavrel::testing::stopChild(std::exchange(user, -1));
            }
            ::prlimit(host, RLIMIT_NOFILE, &saved, nullptr);
        }
        ~Restored() { now(); }
        pid_t host;
        rlimit saved{};
        pid_t user = -1;
    } restored{hostPid};
    // The soft limit alone: without CAP_SYS_RESOURCE a hard limit once lowered stays so.
    ASSERT_EQ(::prlimit(hostPid, RLIMIT_NOFILE, nullptr, &restored.saved), 0)
        << std::strerror(errno);
    const rlimit limit{rlim_t(lowered), restored.saved.rlim_max};
    ASSERT_EQ(::prlimit(hostPid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    const std::string path = kernel::host::serviceSocketPath(kService);
    restored.user = tavrel::testing::startAsPlainUser([&](const std::function<void()>& ready) {
        std::vector<UniqueFd> held;
        for (int index = 0; index < 6; ++index) {
            int error = 0;
            held.push_back(kernel::host::connectSequencedPacket(path, error));
        }
        ready();
        ::pause();
    });
    ASSERT_GT(restored.user, 0);
    const std::string failure = "cannot accept a connection on";
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] { return tavrel::testing::linesHolding(hostLog(), failure) > 0; }, 30s))
        << hostLog();

    // Three seconds out of descriptors: the host's processor time in the quietest, its lines.
    const auto [seconds, busy] = tavrel::testing::quietestProcessorUse(hostPid, 1s);
    const std::size_t lines = tavrel::testing::linesHolding(hostLog(), failure);
    std::printf("out of descriptors: the host busy %.0f%% of a processor in its quietest %.1f s, "
                "%zu accept failure lines\n",
                busy * 100, seconds, lines);
    EXPECT_LT(busy, 0.05);
    EXPECT_EQ(lines, 1u) << hostLog();

    // Descriptors come back: a new connection is served.
    restored.now();
    EXPECT_TRUE(tavrel::testing::eventually(
        [&] {
            kernel::client::ServiceConnection client;
            return kernel::client::openService(kService, client) == 0 &&
                   call(client, 5).result == kernel::kIOReturnUnsupported;
        },
        30s))
        << hostLog();
}

TEST_F(HkbHostTest, AbsentServiceIsENOENTAndStopLeavesNoEndpoint) {
    kernel::client::ServiceConnection client;
    EXPECT_EQ(kernel::client::openService("com_tavrel_tervola_nke_Nothing", client), ENOENT);
    const int status = host->terminate();
    host.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(logged("hkb host: stopped\n"));
    EXPECT_EQ(kernel::client::openService(kService, client), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(kernel::host::serviceSocketPath(kService)));
}

TEST_F(HkbHostTest, LoadingByBundleIdentifierFindsTheRunningHostOrStartsOne) {
    EXPECT_EQ(kernel::client::loadExtension("com.tavrel.nke.hkb"), 0); // already loaded
    host->terminate();
    host.reset();
    kernel::client::ServiceConnection client;
    ASSERT_EQ(kernel::client::openService(kService, client), ENOENT);

    const std::string folder = root.path() + "/Library/Extensions";
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/com.tavrel.nke.hkb";
    std::ofstream(program) << "#!/bin/sh\necho $$ > " << root.path() << "/host.pid\nexec "
                           << TAVREL_HKB_HOST << " \"$@\" 2>>" << root.path() << "/hkb.log\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(kernel::client::loadExtension("com.tavrel.nke.hkb"), 0);
    EXPECT_EQ(kernel::client::openService(kService, client), 0);
    client.close();
    pid_t pid = 0;
    std::ifstream(root.path() + "/host.pid") >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(tavrel::testing::eventually(
        [] { return !kernel::host::extensionLoaded("com.tavrel.nke.hkb"); }));
}

} // namespace
} // namespace tavrel::hkb::testing
