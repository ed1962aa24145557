// The socket filter on the fake kernel's sockets: which processes are attached, the redirect
// decision, the records' life, and the subnet test.
#include "kext/websocketfilter/subnet/subnet_match.h"
#include "kext/websocketfilter/tests/netsift_fixture.h"

namespace tavrel::hkb::testing {
namespace {

using kernel::SocketAddress;
using kernel::SocketProcess;
using kernel::fake::dottedText;

struct AttachCase {
    std::string name;
    kernel::Uid uid;
    bool attached;
};

// Two conditions must both hold: the user isn't root, and the whole name equals a listed one
// regardless of case. So "Curl" is attached, while "cur" and "curl2" are not. A process without a
// name is attached as if it were listed, though not for root.
TEST_F(NetsiftTest, AttachesOnlyListedProgramsOfOrdinaryUsers) {
    // The two generated names, 1104 and 2000 characters long, exceed the record's 1024-byte name
    // field. They must not match a listed name through being cut or compared by their start.
    std::vector<AttachCase> cases = {
        {"curl", 0, false},
        {"curl", 501, true},
        {"Curl", 501, true},
        {"curl2", 501, false},
        {"cur", 501, false},
        {"bash", 501, false},
        {"curl" + std::string(1100, 'x'), 501, false},
        {std::string(2000, 'c'), 501, false},
        {"", 501, true}, // a program the host could not name
        {"", 0, false},
    };
    // Each listed name runs twice, as user 501 and as root, so a name missing from the filter's
    // list and a missing root exemption both show up.
    for (const char* listed :
         {"Safari", "WebProcess", "com.apple.WebKit", "NetworkProcess", "FireFox", "Google Chrome",
          "Opera", "OmniWeb", "Camino", "Cruz", "curl", "wget", "telnet", "firefox-esr", "chrome",
          "CHROMIUM", "WebKitNetworkProcess"}) {
        cases.push_back({listed, 501, true});
        cases.push_back({listed, 0, false});
    }
    cases.push_back({"firefox", 501, true});
    for (const AttachCase& c : cases) {
        // Cut to 40 characters to keep the generated names from flooding a failure message.
        SCOPED_TRACE(c.name.substr(0, 40) + " uid " + std::to_string(c.uid));
        const auto socket = openSocket(kernel, {c.name, 4242, c.uid});
        EXPECT_EQ(socket->attachedTo(kHkbFilterHandle), c.attached);
    }
}

// `connectsTo` is the destination after the filter has run, `recordKept` says whether a lookup by
// local port still finds the socket, and `originalSaved` whether the record holds the address from
// before the rewrite.
struct RedirectCase {
    const char* what;
    std::uint16_t redirectPort;
    std::vector<std::byte> trusted;
    const char* destination;
    std::uint16_t destinationPort;
    std::string connectsTo;
    bool recordKept;
    bool originalSaved;
};

TEST_F(NetsiftTest, RedirectDecision) {
    const std::vector<RedirectCase> cases = {
        {"port 0 leaves it", 0, {}, "10.0.0.1", 80, "10.0.0.1:80", true, false},
        {"trusted subnet", 8123, trustedEntries({{"192.168.0.0", 16}}), "192.168.5.5", 443,
         "192.168.5.5:443", false, false},
        {"outside the trusted subnet", 8123, trustedEntries({{"192.168.0.0", 16}}), "10.0.0.1", 80,
         "127.0.0.1:8123", true, true},
        {"no trusted subnet", 8124, {}, "93.184.216.34", 443, "127.0.0.1:8124", true, true},
    };
    // Raised before each bind, so the first case uses 50001. A port of its own keeps a case's
    // lookup from finding another case's record.
    std::uint16_t localPort = 50000;
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Port and subnets stay set in the filter from one case to the next, so every case sets
        // both, even to 0 and to an empty list.
        ASSERT_EQ(callMethod(*counterpart, kNetsiftSetRedirectPortNumber, {c.redirectPort}).result,
                  0);
        // The selector takes the number of entries beside the bytes, 8 bytes each. An empty list
        // is sent as count 0 and must succeed.
        const std::uint64_t count = c.trusted.size() / 8;
        ASSERT_EQ(
            callMethod(*counterpart, kNetsiftSetTrustedIPAddresses, {count}, c.trusted).result, 0);
        const auto socket = openSocket(kernel, {"curl", 4242, 501});
        const SocketAddress local = ipv4("192.168.1.20", ++localPort);
        socket->bind(local);
        const SocketAddress original = ipv4(c.destination, c.destinationPort);
        // Connect rewrites its argument in place, so it gets a copy and `original` remains for the
        // comparison with the record.
        SocketAddress to = original;
        ASSERT_EQ(socket->connect(to), 0);
        EXPECT_EQ(dottedText(to), c.connectsTo);

        const MethodResult found = socketInfo(*counterpart, localPort);
        ASSERT_EQ(found.result, 0);
        const socket_info info = asSocketInfo(found.structure);
        // A dropped record isn't an error to the caller: the lookup has succeeded above, with a
        // zero record.
        if (!c.recordKept) {
            EXPECT_EQ(info.pid, 0);
            EXPECT_EQ(info.local_address[1], 0); // zero-filled: family 0
            continue;
        }
        EXPECT_STREQ(info.process_name, "curl");
        EXPECT_EQ(info.pid, 4242);
        EXPECT_EQ(info.uid, 501);
        // Compares all 128 bytes, so the zero tail after the address is checked as well.
        EXPECT_EQ(std::memcmp(info.local_address, local.bytes.data(), 128), 0); // offset 3080
        // When nothing was redirected, the remote address must still be all zero.
        const SocketAddress none{};
        EXPECT_EQ(
            std::memcmp(info.remote_address, (c.originalSaved ? original : none).bytes.data(), 128),
            0); // offset 3208
    }
}

// Records go in two ways: closing a socket removes its own and leaves the other's, and
// unregistering the filter removes those of sockets that are still open.
TEST_F(NetsiftTest, RecordsGoAtDetachAndWhenTheFilterIsUnregistered) {
    const auto first = openSocket(kernel, {"wget", 10, 501});
    first->bind(ipv4("127.0.0.1", 40001));
    const auto second = openSocket(kernel, {"wget", 11, 501});
    second->bind(ipv4("127.0.0.1", 40002));
    first->close();
    EXPECT_EQ(asSocketInfo(socketInfo(*counterpart, 40001).structure).pid, 0);
    EXPECT_EQ(asSocketInfo(socketInfo(*counterpart, 40002).structure).pid, 11);

    EXPECT_EQ(filter().stop(), 0);
    EXPECT_TRUE(filter().unregisterComplete());
    EXPECT_FALSE(filter().registered());
    // Asks the filter directly, where a miss is `false`. The selector would show it as a zero
    // record.
    socket_info info{};
    EXPECT_FALSE(filter().copySocketInfoForAddress(ipv4("127.0.0.1", 40002).bytes, info));
    second->close(); // reaches no filter any more
}

// The sockets are bound to different addresses on one port, and the query names a third address,
// so only the port can match. The first attached, pid 21, wins although it was bound last.
TEST_F(NetsiftTest, LookupGivesTheFirstOfTwoEqualPortsAndAZeroRecordForNone) {
    const auto first = openSocket(kernel, {"curl", 21, 501});
    const auto second = openSocket(kernel, {"telnet", 22, 502});
    second->bind(ipv4("10.1.1.1", 45000));
    first->bind(ipv4("10.1.1.2", 45000));
    // Attach order decides, not bind order.
    EXPECT_EQ(asSocketInfo(socketInfo(*counterpart, 45000).structure).pid, 21);
    const MethodResult none = socketInfo(*counterpart, 45001);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.structure, std::vector<std::byte>(sizeof(socket_info)));
}

// A trusted connect drops the record while the socket itself stays attached, so its later detach
// finds no record of its own to remove.
TEST_F(NetsiftTest, ARecordLeftAtATrustedConnectIsNeverAnotherSocketsRecord) {
    ASSERT_EQ(callMethod(*counterpart, kNetsiftSetRedirectPortNumber, {9000}).result, 0);
    const auto trusted = trustedEntries({{"10.0.0.0", 8}});
    ASSERT_EQ(callMethod(*counterpart, kNetsiftSetTrustedIPAddresses, {1}, trusted).result, 0);
    const auto leaving = openSocket(kernel, {"curl", 31, 501});
    SocketAddress to = ipv4("10.9.9.9", 80);
    ASSERT_EQ(leaving->connect(to), 0);
    // Opened after the first record has gone, so the new record may take its place in the filter's
    // list.
    const auto staying = openSocket(kernel, {"curl", 32, 501});
    staying->bind(ipv4("127.0.0.1", 46000));
    leaving->close(); // its detach must not take the other socket's record
    EXPECT_EQ(asSocketInfo(socketInfo(*counterpart, 46000).structure).pid, 32);
}

// The two settings arrive in separate calls. The final state must hold both, which shows that
// setting the port keeps the subnets sent before it.
TEST_F(NetsiftTest, TheKernelLearnsEveryRedirectionChange) {
    auto& table = kernel.socketFilterTable();
    EXPECT_EQ(table.redirection(kHkbFilterHandle), kernel::Redirection{});
    const auto trusted = trustedEntries({{"192.168.0.0", 16}});
    ASSERT_EQ(callMethod(*counterpart, kNetsiftSetTrustedIPAddresses, {1}, trusted).result, 0);
    ASSERT_EQ(callMethod(*counterpart, kNetsiftSetRedirectPortNumber, {8080}).result, 0);
    const kernel::Redirection expected{8080, {{ipv4("192.168.0.0", 0).ipv4Address(), 16}}};
    EXPECT_EQ(table.redirection(kHkbFilterHandle), expected);
}

struct SubnetCase {
    const char* a;
    const char* b;
    std::uint32_t prefix;
    bool matches;
};

// The /1 rows look at the top bit alone: 10 and 127 both have it clear and match, while 138 has it
// set. The /33 rows must give the same answers as /32.
TEST(SubnetMatchTest, PrefixLengths) {
    const SubnetCase cases[] = {
        {"10.1.2.3", "192.168.0.1", 0, true}, // /0 is every address
        {"10.1.2.3", "10.1.2.3", 0, true},
        {"10.1.2.3", "10.200.0.0", 8, true},
        {"10.1.2.3", "11.1.2.3", 8, false},
        {"10.1.2.3", "10.1.2.3", 32, true},
        {"10.1.2.3", "10.1.2.4", 32, false},
        {"10.1.2.3", "10.1.2.3", 33, true}, // above 32 counts as 32
        {"10.1.2.3", "10.1.2.4", 33, false},
        {"10.1.2.3", "138.1.2.3", 1, false},
        {"10.1.2.3", "127.1.2.3", 1, true},
    };
    for (const SubnetCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b + " /" + std::to_string(c.prefix));
        EXPECT_EQ(ZTKIPv4SubnetRangeMatch(ipv4(c.a, 0).ipv4Address(), ipv4(c.b, 0).ipv4Address(),
                                          c.prefix),
                  c.matches);
    }
}

} // namespace
} // namespace tavrel::hkb::testing
