// The host against callers that send garbage, oversized messages, vanish in the middle of a
// call or open connections without bound: the counterpart stays served throughout.
#include "kext/websocketfilter/host/tests/hkb_host_fixture.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/kernel/endpoints/iokit_wire.h"
#include "platform/testsupport/eventually.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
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
