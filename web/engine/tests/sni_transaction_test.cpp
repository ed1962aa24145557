// The TLS server-name check and the connection prefix, in the engine and on their own: what is
// looked up, what reaches the client and the server before and after the answer, and what a
// blocked TLS connection becomes.

#include "web/engine/business_logic_helper.h"
#include "web/engine/exception.h"
#include "web/engine/layers/connection_prefix.h"
#include "web/engine/layers/reputation_logic.h"
#include "web/engine/tests/engine_driver.h"
#include "web/engine/tests/tls_records.h"
#include "web/engine/tls/sni_transaction.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using enginetest::clientHello;
using enginetest::Driver;
using enginetest::raisedText;
using enginetest::serverName;
using enginetest::serverNameFields;

// Built from a brace list because it contains zero bytes; a string built from a plain literal
// would end at the first of them.
const std::string kServerHello = std::string{22, 3, 3, 0, 4, 2, 0, 0, 0};

// One URL lookup as the callback saw it. The token is kept so that a test can answer the lookup
// later, or answer it again.
struct Lookup {
    std::uint32_t token;
    std::string url;
    bool lookUpPrivate;
};

struct Report {
    std::string url;
    std::string threat;
};

// Lookups and block reports of one engine or helper, each answered as the test says.
struct Calls {
    // The callback's return value. With false the lookup is still recorded, but the engine is told
    // that no answer will come.
    bool startLookups = true;
    std::vector<Lookup> lookups;
    std::vector<Report> reports;

    static bool lookUp(void* context, std::uint32_t token, const char* url, bool lookUpPrivate) {
        auto* calls = static_cast<Calls*>(context);
        calls->lookups.push_back({token, url, lookUpPrivate});
        return calls->startLookups;
    }
    // The referer is left unnamed because these tests do not compare it. The threat is copied into
    // a std::string and so must not be null, which kBlocked meets by naming one.
    static bool report(void* context, const ScanResults* results, const char* url, const char*) {
        static_cast<Calls*>(context)->reports.push_back({url, results->threat});
        return true;
    }
};

const ScanResults kAllowed{ZTK::kScanKindURL, true, "", 0, nullptr, "", ""};
const ScanResults kBlocked{ZTK::kScanKindURL, false, "Trojan.Web", 0x1f, "h", nullptr, nullptr};

// An engine whose lookups and reports go to `calls`, with the IP layer of the driver (a stub
// that passes everything).
void attach(Driver& driver, Calls& calls) {
    // The engine keeps the address of calls, which must therefore outlive any input or answer.
    // Attach before the first client bytes, since the lookup is made while they are being taken.
    driver.handle().registerNQXUrlCallback(Calls::lookUp, &calls);
    driver.handle().registerBlockCallback(Calls::report, &calls);
}

const std::string kHello = clientHello(serverName("good.test"));

// Follows one connection through its three states: hello forwarded and lookup pending, server
// bytes held, then free passage in both directions.
TEST(SNITransactionTest, AllowedNamePassesAndTheServerBytesFollow) {
    Driver driver;
    Calls calls;
    attach(driver, calls);
    driver.client(kHello);
    driver.pump();
    // The client's bytes go on at once; one lookup of the name, as https.
    EXPECT_EQ(driver.sentToServer, kHello);
    ASSERT_EQ(calls.lookups.size(), 1u);
    EXPECT_EQ(calls.lookups[0].url, "https://good.test");
    // Clear for a hello that opens the connection itself. The tunnel test further down expects the
    // opposite for the same hello.
    EXPECT_FALSE(calls.lookups[0].lookUpPrivate);

    // Held while the lookup runs: nothing available, and nothing given when asked anyway.
    driver.server(kServerHello);
    driver.pump();
    EXPECT_EQ(driver.sentToClient, "");
    // Output is announced although none can be taken yet, which keeps the driver from regarding
    // the connection as finished during the wait.
    EXPECT_TRUE(driver.handle().client().hasOutput());
    char buffer[64];
    EXPECT_EQ(driver.handle().client().output(buffer, sizeof buffer), 0u);

    driver.handle().scan_result(calls.lookups[0].token, &kAllowed);
    driver.pump();
    EXPECT_EQ(driver.sentToClient, kServerHello);
    // Not a TLS record, and still passed on: once the name is allowed the check no longer inspects
    // the stream, and the lookup count below stays at one.
    driver.client("application data");
    driver.server("more");
    driver.pump();
    EXPECT_EQ(driver.sentToServer, kHello + "application data");
    EXPECT_EQ(driver.sentToClient, kServerHello + "more");
    EXPECT_EQ(calls.lookups.size(), 1u);
    EXPECT_TRUE(calls.reports.empty());
}

TEST(SNITransactionTest, BlockedNameIsReportedOnceAndClosedWithoutAPage) {
    Driver driver;
    Calls calls;
    attach(driver, calls);
    driver.client(kHello);
    // Delivered before the answer, so the block finds held server bytes that it must discard and
    // not release.
    driver.server(kServerHello);
    driver.pump();
    ASSERT_EQ(calls.lookups.size(), 1u);

    driver.handle().scan_result(calls.lookups[0].token, &kBlocked);
    // The repeated answer must not produce a second report.
    driver.handle().scan_result(calls.lookups[0].token, &kBlocked);
    driver.client("more from the client");
    driver.server("more from the server");
    driver.pump();
    ASSERT_EQ(calls.reports.size(), 1u);
    EXPECT_EQ(calls.reports[0].url, "https://good.test");
    EXPECT_EQ(calls.reports[0].threat, "Trojan.Web");
    // Not one byte for the client, nothing more for the server, and both sides ended.
    EXPECT_EQ(driver.sentToClient, "");
    // The hello had already gone out before the answer came, so it is the most the server may ever
    // have received.
    EXPECT_EQ(driver.sentToServer, kHello);
    EXPECT_TRUE(driver.handle().client().isEos());
    EXPECT_TRUE(driver.handle().server().isEos());
}

TEST(SNITransactionTest, WithoutAUsableNameTheAddressIsLookedUp) {
    // Each row lacks a usable name for a different reason: nothing there, an unexpected type, too
    // long or empty. The 300 letters exceed the 255 bytes a DNS name may have. Every one must end
    // in the same fallback and not in an unchecked pass.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no extensions", clientHello("", false)},
        {"name type 1", clientHello(serverNameFields(12, 1, 9, "good.test"))},
        {"name length 300", clientHello(serverName(std::string(300, 'a')))},
        {"name length 0", clientHello(serverName(""))},
    };
    for (const auto& [name, hello] : cases) {
        SCOPED_TRACE(name);
        // The check over a transaction, as a tunnel's transaction gets it.
        ZTK::BusinessLogicHelper helper;
        Calls calls;
        helper.registerNQXUrlCallback(Calls::lookUp, &calls);
        helper.setAddress(enginetest::kDestination);
        // With true the check falls back to the address when it finds no name. A direct connection
        // under the IP layer makes no such lookup, as the row without a name in the IP layer test
        // expects.
        ZTK::SNITransaction check(helper, true);
        check.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
        EXPECT_EQ(check.left()->input(hello.data(), hello.size()), hello.size());
        ASSERT_EQ(calls.lookups.size(), 1u);
        EXPECT_EQ(calls.lookups[0].url, enginetest::kDestination);
        EXPECT_TRUE(calls.lookups[0].lookUpPrivate);
    }
}

TEST(SNITransactionTest, LookupNotStartedPassesAtOnce) {
    Driver driver;
    Calls calls;
    // Set before the hello goes in, because the callback's return value is read during that input.
    calls.startLookups = false;
    attach(driver, calls);
    driver.client(kHello);
    driver.server(kServerHello);
    driver.pump();
    EXPECT_EQ(calls.lookups.size(), 1u);
    EXPECT_EQ(driver.sentToServer, kHello);
    EXPECT_EQ(driver.sentToClient, kServerHello);
}

// A hello may arrive in pieces of any size. The check has to gather them for its own reading while
// forwarding each one at once, so waiting for the rest never delays the server.
TEST(SNITransactionTest, HelloInThreeBlocksIsLookedUpOnceWhole) {
    ZTK::BusinessLogicHelper helper;
    Calls calls;
    helper.registerNQXUrlCallback(Calls::lookUp, &calls);
    ZTK::SNITransaction check(helper, false);
    check.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
    // Integer division, so the last block takes the remainder: 100 bytes would be cut into 33, 33
    // and 34.
    const std::size_t third = kHello.size() / 3;
    const std::vector<std::string> blocks = {kHello.substr(0, third), kHello.substr(third, third),
                                             kHello.substr(2 * third)};
    std::string toServer;
    for (std::size_t block = 0; block < blocks.size(); ++block) {
        // Checked at the start of each round, so it covers the state before the hello and after
        // the first and second blocks. The lookup may appear only once the third is in.
        EXPECT_EQ(calls.lookups.size(), 0u);
        // Each block lives in its own buffer of exact size that is freed at the end of the round.
        // A check that kept a pointer to an earlier block, or read past its end, would then touch
        // invalid memory.
        const std::vector<char> copy(blocks[block].begin(), blocks[block].end());
        EXPECT_EQ(check.left()->input(copy.data(), copy.size()), copy.size());
        // Each block goes on to the server as it comes.
        std::string out(check.right()->bytesAvailable(), '\0');
        // Shrinks the string to what was really written, since output() may give fewer bytes than
        // asked for.
        out.resize(check.right()->output(out.data(), out.size()));
        toServer += out;
    }
    EXPECT_EQ(toServer, kHello);
    ASSERT_EQ(calls.lookups.size(), 1u);
    EXPECT_EQ(calls.lookups[0].url, "https://good.test");
}

// The inner scope destroys the check while its lookup is pending, with the helper and the recorded
// token still alive outside it.
TEST(SNITransactionTest, DestroyedWhileWaitingCancelsItsLookup) {
    ZTK::BusinessLogicHelper helper;
    Calls calls;
    helper.registerNQXUrlCallback(Calls::lookUp, &calls);
    helper.registerBlockCallback(Calls::report, &calls);
    {
        ZTK::SNITransaction check(helper, false);
        check.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
        check.left()->input(kHello.data(), kHello.size());
        ASSERT_EQ(calls.lookups.size(), 1u);
    }
    // The late answer finds nobody (the sanitizer would see a call into the destroyed check).
    helper.scan_results(calls.lookups[0].token, &kBlocked);
    EXPECT_TRUE(calls.reports.empty());
}

// The first bytes decide whether there is anything to check. Plain text like this is no TLS
// handshake, so no lookup is made and the server's reply is available to the client immediately.
TEST(SNITransactionTest, FirstBytesThatAreNotAHandshakePassUnchecked) {
    ZTK::BusinessLogicHelper helper;
    Calls calls;
    helper.registerNQXUrlCallback(Calls::lookUp, &calls);
    ZTK::SNITransaction check(helper, false);
    check.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
    const std::string notTLS = "SSH-2.0-client\r\n";
    check.left()->input(notTLS.data(), notTLS.size());
    check.right()->input(kServerHello.data(), kServerHello.size());
    EXPECT_EQ(check.left()->bytesAvailable(), kServerHello.size());
    EXPECT_TRUE(calls.lookups.empty());
}

// Inside a CONNECT tunnel the same hello gets the same name lookup, but with the
// private-destination flag set.
TEST(SNITransactionTest, TunnelledHelloIsLookedUpForPrivateDestinationsToo) {
    Driver driver;
    Calls calls;
    attach(driver, calls);
    driver.client("CONNECT good.test:443 HTTP/1.1\r\nHost: good.test:443\r\n\r\n");
    driver.pump();
    driver.server("HTTP/1.1 200 Connection established\r\n\r\n");
    driver.pump();
    // Drops whatever was recorded while the tunnel was being set up, so the count below concerns
    // the hello alone.
    calls.lookups.clear();
    driver.client(kHello);
    driver.pump();
    ASSERT_EQ(calls.lookups.size(), 1u);
    EXPECT_EQ(calls.lookups[0].url, "https://good.test");
    EXPECT_TRUE(calls.lookups[0].lookUpPrivate);
}

// Keeps just the tokens; the address is not compared here, because the block report already shows
// it.
struct IPCalls {
    std::vector<std::uint32_t> tokens;
    static bool lookUp(void* context, std::uint32_t token, const char*) {
        static_cast<IPCalls*>(context)->tokens.push_back(token);
        return true;
    }
};

// Under the real IP layer, which keeps the hands of the stack below it: a block by name or by
// address closes the connection without a page.
TEST(SNITransactionTest, ABlockUnderTheIPLayerClosesTheConnectionWithoutAPage) {
    struct Case {
        const char* name;
        std::string hello;
        bool nameBlocks; // else the address blocks
        const char* reported;
        std::size_t nameLookups; // a hello without a name has no check of its own
    };
    const std::vector<Case> cases = {
        {"name blocked", kHello, true, "https://good.test", 1},
        {"address blocked", kHello, false, "198.51.100.66", 1},
        {"address blocked, no name", clientHello("", false), false, "198.51.100.66", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without an address so that the real IP layer can be put in place first; the
        // address follows once its factory is set.
        Driver driver(Driver::Address::None);
        Calls calls;
        attach(driver, calls);
        IPCalls ipCalls;
        driver.handle().registerNQXIPCallback(IPCalls::lookUp, &ipCalls);
        ZTK::LayerFactories factories;
        factories.ipLogic = [](ZTK::ScanServices& services) {
            return std::make_unique<ZTK::IPBusinessLogic>(services);
        };
        driver.engine().BLHelper().setLayerFactories(std::move(factories));
        driver.handle().setAddress("198.51.100.66");
        driver.client(c.hello);
        driver.server(kServerHello);
        driver.pump();
        ASSERT_EQ(ipCalls.tokens.size(), 1u);
        ASSERT_EQ(calls.lookups.size(), c.nameLookups);
        // Starts from the case where the address blocks. If the name is to block, the swap
        // exchanges the roles: its token moves to `blocking` and the address token to `allowing`.
        // For the hello without a name, `allowing` stays empty.
        std::vector<std::uint32_t> blocking = {ipCalls.tokens[0]};
        std::vector<std::uint32_t> allowing;
        if (c.nameLookups != 0) {
            allowing.push_back(calls.lookups[0].token);
            if (c.nameBlocks) {
                std::swap(blocking, allowing);
            }
        }
        // The block goes first and is given twice, then the other layer allows. Neither the
        // repetition nor the later allowing answer may add a report or reopen the connection.
        for (const std::uint32_t token : blocking) {
            driver.handle().scan_result(token, &kBlocked);
            driver.handle().scan_result(token, &kBlocked);
        }
        for (const std::uint32_t token : allowing) {
            driver.handle().scan_result(token, &kAllowed);
        }
        driver.client("more");
        driver.server("more");
        driver.pump();
        ASSERT_EQ(calls.reports.size(), 1u);
        EXPECT_EQ(calls.reports[0].url, c.reported);
        EXPECT_EQ(driver.sentToClient, "");
        // The hello was pumped before any answer, so the server has it in every row; the "more"
        // sent after the block must not follow it.
        EXPECT_EQ(driver.sentToServer, c.hello);
        EXPECT_TRUE(driver.handle().client().isEos());
        EXPECT_TRUE(driver.handle().server().isEos());
    }
}

TEST(ConnectionPrefixTest, PrefixGoesFirstAndTheCheckSeesTheHelloFromItsFirstByte) {
    Driver driver;
    Calls calls;
    attach(driver, calls);
    std::string prefix(ZTK::ApplePC::size(), '\0');
    for (std::size_t at = 0; at < prefix.size(); ++at) {
        // Gives bytes from 0x80 to 0xBF, repeating after 64. None of them is ASCII text or the
        // byte 22 that opens a TLS handshake record, so a check that wrongly started inside the
        // prefix would find no hello and make no lookup.
        prefix[at] = static_cast<char>(0x80 + at % 64);
    }
    // Prefix and hello arrive in a single input, so the boundary between them has to be found
    // inside the block.
    driver.client(prefix + kHello);
    driver.pump();
    EXPECT_EQ(driver.sentToServer, prefix + kHello);
    ASSERT_EQ(calls.lookups.size(), 1u);
    EXPECT_EQ(calls.lookups[0].url, "https://good.test");
    driver.server(kServerHello);
    driver.pump();
    // The prefix does not weaken the hold: the server's bytes wait for the answer as they do on a
    // plain TLS connection.
    EXPECT_EQ(driver.sentToClient, "");
    driver.handle().scan_result(calls.lookups[0].token, &kAllowed);
    driver.pump();
    EXPECT_EQ(driver.sentToClient, kServerHello);
}

TEST(ConnectionPrefixTest, ServerGetsThePrefixBeforeAnythingTheInnerSends) {
    // A prefix length of 4 makes "PREF" the prefix and "hello" the inner part of the 9-byte block,
    // small enough to follow by hand.
    ZTK::ApplePC prefixed(4);
    prefixed.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
    // One block: the prefix, then the inner transaction's first bytes.
    const std::string block = "PREFhello";
    EXPECT_EQ(prefixed.left()->input(block.data(), block.size()), block.size());
    // Counts both sources together: 4 prefix bytes and 5 from the inner transaction.
    EXPECT_EQ(prefixed.right()->bytesAvailable(), block.size());
    // Room for 3 bytes ends the first read inside the prefix, so the position reached has to be
    // remembered for the next call.
    std::string out(3, '\0');
    out.resize(prefixed.right()->output(out.data(), out.size()));
    EXPECT_EQ(out, "PRE");
    // Room for 16 lets one call cross the boundary: the remaining "F" and the inner "hello" come
    // out together as 6 bytes, without a short read between them.
    std::string rest(16, '\0');
    rest.resize(prefixed.right()->output(rest.data(), rest.size()));
    EXPECT_EQ(rest, "Fhello");
    // The server's bytes reach the client unchanged.
    prefixed.right()->input("reply", 5);
    EXPECT_EQ(prefixed.left()->bytesAvailable(), 5u);
}

// Asks both before and after chaining. Null is the answer in either state, so a caller must be
// ready for it and cannot take it as a sign that nothing is chained yet.
TEST(SNITransactionTest, TLSOnesHaveNoURIRequestOrResponse) {
    ZTK::BusinessLogicHelper helper;
    ZTK::SNITransaction check(helper, false);
    ZTK::ApplePC prefixed(ZTK::ApplePC::size());
    EXPECT_EQ(check.httpParts(), nullptr);
    EXPECT_EQ(prefixed.httpParts(), nullptr);
    // Also once they wrap a transaction: what they carry is not read as HTTP.
    check.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
    prefixed.chainTransaction(std::make_unique<ZTK::SimpleFilter>());
    EXPECT_EQ(check.httpParts(), nullptr);
    EXPECT_EQ(prefixed.httpParts(), nullptr);
}

} // namespace
