// The user client's selectors against the real host program: who may call what, the platform's
// argument checks, the counterpart's life and the service's properties. Root callers are this
// process (CI runs as root); plain callers are forked children as uid 65534, or as root of a
// user namespace of that user, whom the host must not take for root.
#include "kext/websocketfilter/host/tests/hkb_host_fixture.h"

#include <cstring>
#include <unistd.h>

namespace tavrel::hkb::testing {
namespace {

using kernel::kIOReturnBadArgument;
using kernel::kIOReturnError;
using kernel::kIOReturnUnsupported;
using kernel::client::ServiceConnection;

// Clients opened through the fixture call the host's selectors, and the tests judge it by return
// codes, output bytes, log lines and service properties. A client asks for role 4 through selector
// 3, but a success there does not prove that it became the counterpart. useFilter therefore calls
// selectors 0 to 2, and the tests compare its answers with kAllRefused or kAllTaken. Several tests
// first set the log level to 0 through selector 4, so that less severe lines reach the log as
// well.
constexpr std::uint32_t kSocketInfoSize = 3336;

std::vector<std::byte> peerAddress(std::uint16_t port) {
    std::vector<std::byte> address(16);
    address[0] = std::byte{16};
    address[1] = std::byte{2};
    address[2] = std::byte(port >> 8);
    address[3] = std::byte(port & 0xff);
    address[4] = std::byte{127};
    address[7] = std::byte{1};
    return address;
}

// An entry takes 8 bytes, and extraBytes adds an incomplete one at the end: entries(2, 3) is 19
// bytes long.
std::vector<std::byte> entries(std::size_t count, std::size_t extraBytes = 0) {
    return std::vector<std::byte>(count * 8 + extraBytes, std::byte{1});
}

// Selectors 0 to 2 as the web-protection daemon calls them; their answers in order.
std::vector<kernel::IOReturn> useFilter(ServiceConnection& client) {
    // No descriptor goes with selector 0, so the counterpart gets success with an empty record.
    // The calls in the braced list run from left to right, which keeps the answers in selector
    // order.
    const auto address = peerAddress(50000);
    const auto trusted = entries(1);
    return {
        call(client, 0, {}, address, kSocketInfoSize).result,
        call(client, 1, {8080}).result,
        call(client, 2, {1}, trusted).result,
    };
}

// kIOReturnError is the refusal for lack of the role; malformed arguments get kIOReturnBadArgument
// instead, so the tests can tell the two apart.
const std::vector<kernel::IOReturn> kAllRefused = {kIOReturnError, kIOReturnError, kIOReturnError};
const std::vector<kernel::IOReturn> kAllTaken = {kSuccess, kSuccess, kSuccess};

class SelectorTest : public HkbHostTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "root callers need root";
        }
        HkbHostTest::SetUp();
    }
};

TEST_F(SelectorTest, OnlyTheCounterpartUsesTheFilterSelectors) {
    auto plain = open();
    ASSERT_EQ(call(*plain, 4, {0}).result, kSuccess); // Debug lines too
    EXPECT_EQ(useFilter(*plain), kAllRefused) << "a root client without a role";
    auto counterpart = openCounterpart();
    EXPECT_EQ(useFilter(*counterpart), kAllTaken);
    auto second = openCounterpart(); // a second root client takes role 4
    EXPECT_EQ(useFilter(*second), kAllRefused) << "a second root client in role 4";
    // The second client's attempt has not pushed the first out of the role.
    EXPECT_EQ(useFilter(*counterpart), kAllTaken);
    EXPECT_TRUE(logged("is not priveleged to dispatch selector 0"));
    EXPECT_TRUE(logged("com.tavrel.hkb:[Error] <netsift_interface.cpp | externalMethod | "));
    EXPECT_TRUE(logged("Unable to dispatch selector 1\n"));
}

TEST_F(SelectorTest, UnprivilegedCallersNeverBecomeTheCounterpart) {
    for (const Caller caller : {Caller::PlainUser, Caller::UserNamespaceRoot}) {
        SCOPED_TRACE(caller == Caller::PlainUser ? "plain user" : "user-namespace root");
        // The callback runs in the forked caller, so it only collects answers; they are compared
        // here, in the parent process.
        const auto results = runAs(caller, [](ServiceConnection& client) {
            std::vector<kernel::IOReturn> answers{call(client, 3, {4, 0}).result};
            for (const kernel::IOReturn answer : useFilter(client)) {
                answers.push_back(answer);
            }
            // An unknown selector is reported as unsupported even to a caller without the role.
            answers.push_back(call(client, 5).result);
            return answers;
        });
        // Selector 3 answers success even to these callers; only the three refusals after it show
        // that the role was not granted.
        EXPECT_EQ(results, (std::vector<kernel::IOReturn>{kSuccess, kIOReturnError, kIOReturnError,
                                                          kIOReturnError, kIOReturnUnsupported}));
    }
    // The service still has no counterpart: root takes it now.
    auto counterpart = openCounterpart();
    // Had one of them been given the role and kept it, this client would be refused like the
    // second one in the test above.
    EXPECT_EQ(useFilter(*counterpart), kAllTaken);
}

TEST_F(SelectorTest, SelectorAboveFourIsUnsupported) {
    auto client = openCounterpart();
    EXPECT_EQ(call(*client, 5).result, kIOReturnUnsupported);
    // The largest 32-bit value would turn into -1 in a signed comparison and slip under an upper
    // limit of 4.
    EXPECT_EQ(call(*client, 0xffffffff).result, kIOReturnUnsupported);
    EXPECT_TRUE(logged("com.tavrel.hkb:[Error] <netsift_interface.cpp | externalMethod | "));
    EXPECT_TRUE(logged("> Selector not supported \n"));
}

TEST_F(SelectorTest, CountAndSizeMismatchesAreRefusedBeforeTheSelectorRuns) {
    // The counterpart makes these calls, so a refusal can only come from the argument checks and
    // not from a missing role.
    auto client = openCounterpart();
    const auto address = peerAddress(50000);
    // A view into address, which therefore has to outlive the cases.
    const auto shortAddress = std::span(address).first(15);
    struct Case {
        const char* what;
        std::uint32_t selector;
        std::vector<std::uint64_t> scalars;
        std::span<const std::byte> structure;
        std::uint32_t outputCapacity;
    };
    // Each case breaks one thing in an otherwise acceptable call. Selector 0 takes no scalar, 16
    // bytes in and room for 3336 out; selector 1 takes one scalar and no structure.
    const Case cases[] = {
        {"selector 0 with a scalar", 0, {1}, address, kSocketInfoSize},
        {"selector 0 with 15 bytes", 0, {}, shortAddress, kSocketInfoSize},
        {"selector 0 with a short output", 0, {}, address, 100},
        {"selector 1 without its scalar", 1, {}, {}, 0},
        {"selector 1 with two scalars", 1, {1, 2}, {}, 0},
        {"selector 1 with a structure", 1, {1}, address, 0},
        {"selector 2 without its count", 2, {}, address, 0},
        {"selector 3 with one scalar", 3, {4}, {}, 0},
        {"selector 4 with a structure", 4, {0}, address, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel::client::MethodCall request{c.selector, c.scalars, c.structure, 0, c.outputCapacity};
        EXPECT_EQ(client->callMethod(request).result, kIOReturnBadArgument);
    }
    EXPECT_EQ(useFilter(*client), kAllTaken); // and the client is still served
}

TEST_F(SelectorTest, SocketInfoWithoutARecordIsAllZero) {
    auto client = openCounterpart();
    const auto address = peerAddress(50001);
    const auto result = call(*client, 0, {}, address, kSocketInfoSize);
    EXPECT_EQ(result.result, kSuccess);
    // The output has its full 3336 bytes even without a record, so a caller need not handle a
    // shorter one.
    EXPECT_EQ(result.structureOutput, std::vector<std::byte>(kSocketInfoSize));
}

TEST_F(SelectorTest, TrustedAddressesTakeWholeEntriesOnly) {
    auto client = openCounterpart();
    ASSERT_EQ(call(*client, 4, {0}).result, kSuccess);
    struct Case {
        const char* what;
        std::uint64_t count;
        std::vector<std::byte> structure;
        kernel::IOReturn answer;
        const char* logLine; // "" for none
    };
    // The number stored is the smaller of the count and the whole entries present: count 5 with 19
    // bytes gives 19 / 8 = 2, and count 1 with three entries gives 1. A count above zero with no
    // structure is refused, while count 0 empties the set.
    const Case cases[] = {
        {"a count without a structure", 1, {}, kIOReturnError, "Unable to dispatch selector 2\n"},
        {"count 0 without a structure empties", 0, {}, kSuccess, "Did Set trustedIPAddresses 0 \n"},
        {"a count beyond the structure", 5, entries(2, 3), kSuccess,
         "Did Set trustedIPAddresses 2 \n"},
        {"fewer than the structure holds", 1, entries(3), kSuccess,
         "Did Set trustedIPAddresses 1 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(*client, 2, {c.count}, c.structure).result, c.answer);
        EXPECT_TRUE(logged(c.logLine)) << hostLog();
    }
}

TEST_F(SelectorTest, ClosingTheCounterpartTurnsRedirectionOffAndFreesTheRole) {
    auto counterpart = openCounterpart();
    // Asks for role 4 as well but does not get it, so closing it below must leave the port alone.
    auto second = openCounterpart();
    ASSERT_EQ(call(*counterpart, 4, {0}).result, kSuccess);
    ASSERT_EQ(call(*counterpart, 1, {8080}).result, kSuccess);
    second->close();
    ASSERT_EQ(call(*counterpart, 1, {8081}).result, kSuccess); // still the counterpart
    // Checked before the real counterpart closes, since that is when this line is expected.
    EXPECT_FALSE(hostLog().find("Resetting the redirect port to 0") != std::string::npos);
    counterpart->close();
    EXPECT_TRUE(logged("Resetting the redirect port to 0 ...\n"));
    EXPECT_TRUE(logged("Did set the redirect port to: 0\n"));
    auto next = openCounterpart();
    EXPECT_EQ(useFilter(*next), kAllTaken);
}

TEST_F(SelectorTest, ACounterpartThatDiesTurnsRedirectionOff) {
    // A client without the role that lowers the log level and stays open while the counterpart
    // dies.
    auto watcher = open();
    ASSERT_EQ(call(*watcher, 4, {0}).result, kSuccess);
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit skips this object's destructor, so the connection ends only when the kernel closes
        // the dead process's descriptors.
        ServiceConnection client;
        const bool ready = kernel::client::openService(kService, client) == 0 &&
                           call(client, 3, {4, 0}).result == kSuccess &&
                           call(client, 1, {9000}).result == kSuccess;
        ::_exit(ready ? 0 : 1); // without closing its client
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 confirms that the child was the counterpart and had set port 9000; without that, a
    // missing log line would prove nothing.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logged("Resetting the redirect port to 0 ...\n"));
}

TEST_F(SelectorTest, LogLevelAndProperties) {
    auto client = open(); // anybody may set the level
    EXPECT_EQ(client->property("HKBLogLevel"), pl::Value(2));
    EXPECT_EQ(client->property("IOUserClientClass"),
              pl::Value("com_tavrel_tervola_nke_ZTKNetsiftInterface"));
    EXPECT_EQ(call(*client, 4, {7}).result, kSuccess);
    // Level 7 is answered with success but not taken over: the property keeps its earlier value.
    EXPECT_EQ(client->property("HKBLogLevel"), pl::Value(2));
    EXPECT_EQ(call(*client, 4, {0}).result, kSuccess);
    EXPECT_EQ(client->property("HKBLogLevel"), pl::Value(0));
    EXPECT_EQ(call(*client, 3, {1, 0}).result, kSuccess); // any role but 4 is just stored
    EXPECT_EQ(call(*client, 1, {1}).result, kIOReturnError);
    EXPECT_TRUE(logged("com.tavrel.hkb:[Debug] <netsift_interface.cpp | externalMethod | "));

    pl::Value info;
    info.set("HKBLogLevel", 1);
    pl::Value text;
    // A string where an integer is expected is a bad argument, whereas an unknown key or a value
    // that is no dictionary is unsupported.
    text.set("HKBLogLevel", "2");
    pl::Value other;
    other.set("Other", 2);
    EXPECT_EQ(client->setProperties(info), kSuccess);
    EXPECT_EQ(client->property("HKBLogLevel"), pl::Value(1));
    EXPECT_EQ(client->setProperties(text), kIOReturnBadArgument);
    EXPECT_EQ(client->setProperties(other), kIOReturnUnsupported);
    EXPECT_EQ(client->setProperties(pl::Value(3)), kIOReturnUnsupported);
    // Still the 1 set above: the three refused requests changed nothing.
    EXPECT_EQ(client->property("HKBLogLevel"), pl::Value(1));
}

} // namespace
} // namespace tavrel::hkb::testing
