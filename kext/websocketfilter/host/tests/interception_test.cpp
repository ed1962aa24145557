// The host intercepting real connections in the test program's own network namespace: the
// nftables redirect, and selector 0 answered from the socket events played on demand. Root only
// (nftables needs CAP_NET_ADMIN); skipped with a message without root or nf_tables.
#include "kext/websocketfilter/host/tests/hkb_host_fixture.h"
#include "kext/websocketfilter/socket_info.h"
#include "platform/kernel/socket_filter.h"
#include "platform/posix/unique_fd.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::hkb::testing {
namespace {

using kernel::client::ServiceConnection;

// Root starts copies of a small client program under chosen names and user ids, and the tests
// check whether each connection lands on the proxy's listener or on one of four origin listeners.
// SetUp puts the test addresses on the loopback interface, opens the listeners and has the
// counterpart send the trusted subnet and the redirect port. A test then calls startClient, arrive
// and finish in that order. Questions to selector 0 that expect a record come between arrive and
// finish, while the client still runs, and use the accepted socket and the peer address from the
// Arrival.
constexpr const char* kOrigin = "198.51.100.10";
constexpr const char* kTrusted = "192.168.5.5";
// startClient uses this number as the group id too. Uid 0 is the counter-case: its connections are
// expected to go straight to the origin.
constexpr uid_t kInterceptedUser = 65534;

// Gives back an empty descriptor when bind or listen fails, so callers must check it. Port 0 lets
// the kernel choose a free port, which portOf then reads.
UniqueFd listenOn(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Each test binds ports 80 and 8080 again; a connection from the test before, still in
    // TIME_WAIT, could otherwise make bind fail.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        return UniqueFd();
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

// The peer as selector 0 takes it, the kernel's 16-byte IPv4 socket address, as bytes a test
// may alter.
std::array<std::byte, 16> kernelAddress(const sockaddr_in& address) {
    // Address and port go in as sockaddr_in holds them, in network byte order, with no conversion.
    const auto kernelForm = kernel::SocketAddress::ipv4(address.sin_addr.s_addr, address.sin_port);
    std::array<std::byte, 16> bytes{};
    std::copy_n(kernelForm.bytes.begin(), bytes.size(), bytes.begin());
    return bytes;
}

// Also false when nft cannot be run, as its error output is dropped. A false answer therefore
// proves something only after an earlier true one.
bool tableExists() {
    FILE* listing = ::popen("nft list tables 2>/dev/null", "r");
    if (listing == nullptr) {
        return false;
    }
    std::string text;
    char chunk[256];
    // The pieces are joined before the search, so a table name split between two reads is still
    // found.
    while (std::fgets(chunk, sizeof chunk, listing) != nullptr) {
        text += chunk;
    }
    ::pclose(listing);
    return text.find("tavrel_netsift") != std::string::npos;
}

// Where a client's connection arrived.
struct Arrival {
    bool redirected = false;
    // Stays false when nothing came within the poll's time or the accept failed. Check it before
    // taking a false redirected to mean that the origin was reached.
    bool arrived = false;
    // Stays open until the Arrival is destroyed; finish does not close it, so a test can still ask
    // about the connection after the client has exited.
    UniqueFd accepted;
    sockaddr_in peer{};
};

class InterceptionTest : public HkbHostTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "intercepting needs root (nftables)";
        }
        HkbHostTest::SetUp();
        // A fatal failure inside the base SetUp returns only from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) {
            return;
        }
        if (logged("no interception")) {
            GTEST_SKIP() << "nftables refused: " << hostLog();
        }
        // SetUp runs for each test, and "replace", unlike "add", also succeeds when the address is
        // already there from an earlier one.
        ASSERT_EQ(std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo && "
                              "ip addr replace 192.168.5.5/32 dev lo"),
                  0);
        proxy = listenOn("127.0.0.1", 0);
        ASSERT_TRUE(proxy);
        for (const char* address : {kOrigin, kTrusted}) {
            for (const std::uint16_t port : {80, 8080}) {
                origins.push_back(listenOn(address, port));
                ASSERT_TRUE(origins.back());
            }
        }
        // The client is executed after the switch to uid 65534, which must be able to pass through
        // this directory.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        // The first two names differ only in case and both get a record; "curl2" merely begins
        // with a listed name and gets none.
        for (const char* name : {"curl", "Curl", "curl2"}) {
            std::filesystem::copy_file(TAVREL_HKB_TEST_CLIENT, root.path() + "/" + name);
            ASSERT_EQ(::chmod((root.path() + "/" + name).c_str(), 0755), 0);
        }
        counterpart = openCounterpart();
        setTrusted({{inet_addr("192.168.0.0"), 16}});
        setPort(portOf(proxy.get()));
    }

    void setPort(std::uint16_t port) { EXPECT_EQ(call(*counterpart, 1, {port}).result, kSuccess); }
    // The scalar carries the number of entries and the structure their raw bytes. An empty vector
    // sends count 0 with no bytes, which empties the set.
    void setTrusted(const std::vector<trusted_subnet_entry>& entries) {
        const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(entries.data()),
                                               entries.size() * sizeof(trusted_subnet_entry));
        EXPECT_EQ(call(*counterpart, 2, {entries.size()}, bytes).result, kSuccess);
    }

    // Starts the copy `name` of the test client as `uid`, connecting to address:port.
    pid_t startClient(const std::string& name, uid_t uid, const char* address, std::uint16_t port) {
        // Both strings are built before the fork, so the child has nothing left to allocate
        // between fork and exec.
        const std::string path = root.path() + "/" + name;
        const std::string portText = std::to_string(port);
        const pid_t child = ::fork();
        if (child == 0) {
            // The groups go first and the user id last, because a process that has given up uid 0
            // may no longer change its groups. Exit status 9 means this switch failed, 8 that the
            // program could not be executed.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(9);
            }
            ::execl(path.c_str(), path.c_str(), address, portText.c_str(), nullptr);
            ::_exit(8);
        }
        return child;
    }

    // Accepts the client's connection on the proxy or an origin.
    Arrival arrive() {
        // The proxy must stay first: index 0 is what marks an arrival as redirected below.
        std::vector<pollfd> listeners{{proxy.get(), POLLIN, 0}};
        for (const UniqueFd& origin : origins) {
            listeners.push_back({origin.get(), POLLIN, 0});
        }
        Arrival arrival;
        // A timeout after five seconds and a poll error both return the empty Arrival.
        if (::poll(listeners.data(), listeners.size(), 5000) <= 0) {
            return arrival;
        }
        // Only the first ready listener is served, which is enough because the tests run one
        // client at a time.
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if ((listeners[i].revents & POLLIN) != 0) {
                socklen_t length = sizeof arrival.peer;
                arrival.accepted =
                    UniqueFd(::accept4(listeners[i].fd, reinterpret_cast<sockaddr*>(&arrival.peer),
                                       &length, SOCK_CLOEXEC));
                arrival.redirected = i == 0;
                arrival.arrived = static_cast<bool>(arrival.accepted);
                break;
            }
        }
        return arrival;
    }

    // Lets the client finish; its exit status.
    static int finish(Arrival& arrival, pid_t client) {
        // The read waits until the client sends a byte or closes, and the reply is sent before
        // waitpid. With nothing accepted, this goes straight to waiting for the client's exit.
        char byte = 0;
        if (arrival.accepted) {
            static_cast<void>(::read(arrival.accepted.get(), &byte, 1));
            static_cast<void>(::write(arrival.accepted.get(), "y", 1));
        }
        int status = 0;
        ::waitpid(client, &status, 0);
        // Death by a signal becomes 128 plus its number, so signal 9 gives 137 and cannot pass for
        // the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The descriptor travels with the call to show that the caller holds the connection; -1 sends
    // none.
    kernel::client::MethodResult socketInfo(int descriptor, std::span<const std::byte> address) {
        kernel::client::MethodCall request;
        request.selector = 0;
        request.structureInput = address;
        request.structureOutputCapacity = sizeof(socket_info);
        request.descriptor = descriptor;
        return counterpart->callMethod(request);
    }

    // Connects as (name, uid) to the origin on port 80; true when it reached the proxy.
    bool redirected(const std::string& name = "curl", uid_t uid = kInterceptedUser,
                    const char* address = kOrigin) {
        // The arrival is expected separately, so a false result in a passing test means the origin
        // was reached, not that the connection was lost.
        const pid_t client = startClient(name, uid, address, 80);
        Arrival arrival = arrive();
        EXPECT_TRUE(arrival.arrived);
        EXPECT_EQ(finish(arrival, client), 0);
        return arrival.redirected;
    }

    UniqueFd proxy;
    std::vector<UniqueFd> origins;
    // The connection that holds the counterpart's role; once it is closed, clients reach the
    // origin directly.
    std::unique_ptr<ServiceConnection> counterpart;
};

TEST_F(InterceptionTest, OrdinaryUsersWebConnectionsReachTheProxyAndListedProgramsGetARecord) {
    for (const char* name : {"curl", "Curl", "curl2"}) {
        for (const uid_t uid : {kInterceptedUser, uid_t{0}}) {
            for (const char* address : {kOrigin, kTrusted}) {
                for (const std::uint16_t port : {80, 8080}) {
                    SCOPED_TRACE(std::string(name) + " uid " + std::to_string(uid) + " to " +
                                 address + ":" + std::to_string(port));
                    // Of the 24 combinations three are redirected, one for each program name: the
                    // name decides only what the record holds, not where the connection goes.
                    const bool wantRedirect = uid != 0 && address == kOrigin && port == 80;
                    const pid_t client = startClient(name, uid, address, port);
                    Arrival arrival = arrive();
                    ASSERT_TRUE(arrival.arrived);
                    EXPECT_EQ(arrival.redirected, wantRedirect);
                    if (arrival.redirected) {
                        const auto address16 = kernelAddress(arrival.peer);
                        const auto answer = socketInfo(arrival.accepted.get(), address16);
                        ASSERT_EQ(answer.result, kSuccess);
                        ASSERT_EQ(answer.structureOutput.size(), sizeof(socket_info));
                        socket_info record;
                        std::memcpy(&record, answer.structureOutput.data(), sizeof record);
                        if (std::string(name) == "curl2") {
                            // An unlisted program is no error: the call succeeds and the whole
                            // record is zero.
                            EXPECT_EQ(answer.structureOutput,
                                      std::vector<std::byte>(sizeof(socket_info)));
                        } else {
                            EXPECT_STREQ(record.process_name, name);
                            // The pid from fork is still the client's, since exec keeps it.
                            EXPECT_EQ(record.pid, client);
                            EXPECT_EQ(record.uid, static_cast<std::int32_t>(kInterceptedUser));
                            EXPECT_EQ(std::memcmp(record.local_address, address16.data(), 16), 0);
                            const unsigned char original[8] = {16, 2, 0, 80, 198, 51, 100, 10};
                            EXPECT_EQ(std::memcmp(record.remote_address, original, 8), 0);
                        }
                    }
                    EXPECT_EQ(finish(arrival, client), 0);
                }
            }
        }
    }
}

TEST_F(InterceptionTest, RedirectFollowsThePortTheCounterpartAndTheTrustedSet) {
    EXPECT_TRUE(redirected());
    setPort(0);
    EXPECT_FALSE(redirected());
    setPort(portOf(proxy.get()));
    EXPECT_TRUE(redirected());

    setTrusted({{inet_addr("198.51.100.0"), 24}});
    EXPECT_FALSE(redirected());
    // Replaced whole: the origin's subnet is no longer trusted, 192.168.0.0/16 is.
    setTrusted({{inet_addr("192.168.0.0"), 16}});
    EXPECT_TRUE(redirected());
    EXPECT_FALSE(redirected("curl", kInterceptedUser, kTrusted));
    // Above 32 counts as 32; /0 trusts everything.
    setTrusted({{inet_addr("198.51.100.10"), 33}});
    EXPECT_FALSE(redirected());
    // The pair shows the clamping: .10/33 acts as .10/32 and matches the origin, while .11/33 acts
    // as .11/32 and does not. Ignoring such an entry would fail the first check, and matching
    // everything would fail this one.
    setTrusted({{inet_addr("198.51.100.11"), 33}});
    EXPECT_TRUE(redirected());
    setTrusted({{inet_addr("0.0.0.0"), 0}});
    EXPECT_FALSE(redirected());
    setTrusted({});
    EXPECT_TRUE(redirected());

    counterpart->close();
    EXPECT_FALSE(redirected());
}

TEST_F(InterceptionTest, AKilledHostLeavesNoTable) {
    // Shows that the listing works, so that the false after the kill means the table is gone.
    EXPECT_TRUE(tableExists());
    host->kill();
    host.reset();
    EXPECT_FALSE(tableExists());
    EXPECT_FALSE(redirected());
}

TEST_F(InterceptionTest, SelectorZeroAnswersOnlyForAConnectionTheCallerHolds) {
    const pid_t client = startClient("curl", kInterceptedUser, kOrigin, 80);
    Arrival arrival = arrive();
    ASSERT_TRUE(arrival.redirected);
    const auto address = kernelAddress(arrival.peer);
    // The answer that means "no record": success with every byte zero.
    const std::vector<std::byte> zero(sizeof(socket_info));

    // No descriptor: the connection is not the caller's to ask about.
    auto answer = socketInfo(-1, address);
    EXPECT_EQ(answer.result, kSuccess);
    EXPECT_EQ(answer.structureOutput, zero);

    // A descriptor of another connection, and one that is no socket.
    auto otherAddress = address;
    // Byte 3 is the low byte of the port, so port 50000 (0xC350) would become 50001 (0xC351),
    // which is not the peer of the descriptor sent along.
    otherAddress[3] ^= std::byte{1};
    EXPECT_EQ(socketInfo(arrival.accepted.get(), otherAddress).result,
              kernel::kIOReturnBadArgument);
    UniqueFd notASocket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(socketInfo(notASocket.get(), address).result, kernel::kIOReturnBadArgument);
    // A socket, but one without a peer that the address could match.
    UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(socketInfo(unconnected.get(), address).result, kernel::kIOReturnBadArgument);

    // Garbage in the structure.
    const std::array<std::byte, 5> garbage{};
    EXPECT_EQ(socketInfo(arrival.accepted.get(), garbage).result, kernel::kIOReturnBadArgument);
    std::array<std::byte, 16> wrongFamily = address;
    // Byte 1 is the address family, 2 for IPv4; the length and the rest stay valid.
    wrongFamily[1] = std::byte{30};
    EXPECT_EQ(socketInfo(arrival.accepted.get(), wrongFamily).result, kernel::kIOReturnBadArgument);

    // Only the counterpart may ask, even with the connection in hand.
    auto other = open();
    // Asking for role 4 succeeds although the role is taken; the refusal below shows that this
    // client did not become the counterpart.
    ASSERT_EQ(call(*other, 3, {4, 0}).result, kSuccess);
    kernel::client::MethodCall request;
    request.structureInput = address;
    request.structureOutputCapacity = sizeof(socket_info);
    request.descriptor = arrival.accepted.get();
    EXPECT_EQ(other->callMethod(request).result, kernel::kIOReturnError);

    // The host keeps serving: the right call finds the record.
    answer = socketInfo(arrival.accepted.get(), address);
    ASSERT_EQ(answer.result, kSuccess);
    EXPECT_NE(answer.structureOutput, zero);
    EXPECT_EQ(finish(arrival, client), 0);

    // The program's side closed: nobody owns the connection any more.
    answer = socketInfo(arrival.accepted.get(), address);
    // Either answer will do, as long as no record of the finished client comes back.
    EXPECT_TRUE(answer.result == kernel::kIOReturnBadArgument ||
                (answer.result == kSuccess && answer.structureOutput == zero));
}

} // namespace
} // namespace tavrel::hkb::testing
