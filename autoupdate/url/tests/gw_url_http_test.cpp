/*
 * Tests transfers over HTTP, HTTPS and proxies against local test servers. A test puts files under
 * served() or scripts a path with a status, a redirect, credentials or a fault, then calls get and
 * compares its result codes, the requests the server recorded and the destination file.
 * Credentials learned by one transfer carry over to later ones, and the server's request list
 * grows until it is cleared, so the order of calls within a test matters. The stall tests add a
 * progress callback and, for cancelling, a second thread.
 */
#include "autoupdate/url/tests/transfer_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrel::autoupdate::transfertest {
namespace {

using namespace std::chrono_literals;
using updateserver::BasicCredentials;
using updateserver::BodyFault;
using updateserver::PathScript;
using updateserver::ServerOptions;

// Fills the settings for both schemes with the same host and port, so one proxy server takes plain
// requests and CONNECT alike. Keys are built from the prefix, such as "HTTPEnable" and
// "HTTPSPort".
pl::Dictionary manualProxy(std::uint16_t port, const std::string& user,
                           const std::string& password) {
    pl::Dictionary proxy;
    for (const std::string prefix : {"HTTP", "HTTPS"}) {
        proxy[prefix + "Enable"] = pl::Value(std::int64_t{1});
        proxy[prefix + "Proxy"] = pl::Value("127.0.0.1");
        proxy[prefix + "Port"] = pl::Value(std::int64_t{port});
    }
    proxy[std::string(kGWProxyUser)] = pl::Value(user);
    proxy[std::string(kGWProxyPassword)] = pl::Value(password);
    return proxy;
}

// The system's settings: host and port, no credentials.
pl::Dictionary systemProxy(std::uint16_t port) {
    // The keys are erased rather than left as empty strings, so the settings hold no user at all.
    pl::Dictionary proxy = manualProxy(port, "", "");
    proxy.erase(std::string(kGWProxyUser));
    proxy.erase(std::string(kGWProxyPassword));
    return proxy;
}

using GwUrlHttp = TransferTest;

TEST_F(GwUrlHttp, FileComesWithModeAndUserAgentOnTheFirstRequestOnly) {
    const std::string bytes = patterned(2 * 1024 * 1024 + 5);
    writeBytes(served() + "/pkg/file", bytes);
    server_->script("/start",
                    PathScript{.status = 302, .location = server_->origin() + "/pkg/file"});
    const struct {
        const char* user;
        const char* agent;
    } cases[] = {{"", "<UA a=\"Mac\" v=\"8.0.1\" />"},
                 {"alice", "<UA a=\"Mac\" u=\"alice\" v=\"8.0.1\" />"}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.user);
        // The counts below are per transfer, so the requests of the previous round must go first.
        server_->clearRequests();
        const Outcome outcome = get({.source = server_->origin() + "/start",
                                     .user = item.user,
                                     .mac = macOf(bytes),
                                     .size = static_cast<std::uint32_t>(bytes.size())});
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(readBytes(destinationPath()), bytes);
        EXPECT_EQ(std::filesystem::status(destinationPath()).permissions(),
                  static_cast<std::filesystem::perms>(0755));
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("User-Agent"), item.agent);
        EXPECT_FALSE(requests[1].header("User-Agent").has_value());
    }
}

TEST_F(GwUrlHttp, ServerChallengeRepeatedSixTimesFailsThenCredentialsGoInAdvance) {
    // No credentials are scripted, so the path answers 401 whatever is sent. The first request has
    // no Authorization, the sixth does, and then the transfer gives up.
    server_->script("/refused", PathScript{.status = 401});
    Outcome outcome = get({.source = server_->origin() + "/refused", .user = "u", .password = "p"});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.downloadError, 0u);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[5].header("Authorization"), "Basic dTpw");

    writeBytes(served() + "/guarded", "guarded bytes");
    // This part depends on the transfer above: the same server has already challenged, so the
    // credentials go out with the first request and one request is enough.
    server_->script("/guarded", PathScript{.server = BasicCredentials{"u", "p"}});
    server_->clearRequests();
    outcome = get({.source = server_->origin() + "/guarded", .user = "u", .password = "p"});
    EXPECT_EQ(outcome.result, 0);
    requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Basic dTpw");
}

TEST_F(GwUrlHttp, DigestIsAnsweredWithinOneAttempt) {
    writeBytes(served() + "/digest", "digest bytes");
    server_->script("/digest", PathScript{.server = BasicCredentials{"u", "p"}, .digest = true});
    Outcome outcome = get({.source = server_->origin() + "/digest", .user = "u", .password = "p"});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(readBytes(destinationPath()), "digest bytes");
    auto requests = server_->requests();
    // Ours without credentials, then one attempt in which libcurl takes the challenge and answers.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[2].header("Authorization").value_or("").starts_with("Digest "));

    server_->clearRequests();
    std::filesystem::remove(destinationPath());
    outcome = get({.source = server_->origin() + "/digest", .user = "u", .password = "wrong"});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.downloadError, 0u);
    EXPECT_FALSE(std::filesystem::exists(destinationPath()));
}

TEST_F(GwUrlHttp, ServerChallengeWithoutUserFailsAtOnce) {
    writeBytes(served() + "/guarded", "x");
    server_->script("/guarded", PathScript{.server = BasicCredentials{"u", "p"}});
    const Outcome outcome = get({.source = server_->origin() + "/guarded"});
    EXPECT_EQ(outcome.downloadError, 0u);
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(GwUrlHttp, StatusesAndURLsMapToDownloadErrors) {
    server_->script("/teapot", PathScript{.status = 418});
    // gw_url_redirect_target refuses a target without scheme and host, so this gives the same
    // error as a redirect with no Location at all.
    server_->script("/relative", PathScript{.status = 302, .location = "/pkg/file"});
    server_->script("/nowhere", PathScript{.status = 302});
    server_->script("/silent", PathScript{.fault = BodyFault::CloseBeforeHeader});
    // "/hop0" to "/hop5" each lead to the next, and "/hop6" is the file. Starting at "/hop1" takes
    // five redirects, which is allowed; starting at "/hop0" takes six, which is not.
    for (int hop = 0; hop <= 5; ++hop) {
        server_->script(
            "/hop" + std::to_string(hop),
            PathScript{.status = 301,
                       .location = server_->origin() + "/hop" + std::to_string(hop + 1)});
    }
    writeBytes(served() + "/hop6", "after five redirects");
    const std::string origin = server_->origin();
    // A row with result 0 expects downloadError to stay kUnset. The URL with a user name fails
    // with 8 although the file it names exists, and the one with port 1 fails with 3 because
    // nothing is expected to listen there.
    const struct {
        std::string source;
        std::uint8_t result;
        std::uint32_t downloadError;
    } cases[] = {
        {origin + "/missing", 1, 8},
        {origin + "/teapot", 1, 4},
        {origin + "/relative", 1, 4},
        {origin + "/nowhere", 1, 4},
        {origin + "/silent", 1, 4},
        {origin + "/hop1", 0, kUnset}, // five redirects, then the file
        {origin + "/hop0", 1, 4},      // the sixth redirect
        {"http://user@127.0.0.1:" + std::to_string(server_->port()) + "/hop6", 1, 8},
        {"http:///nohost", 1, 8},
        {"http://127.0.0.1:1/refused", 1, 3},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.source);
        const Outcome outcome = get({.source = item.source});
        EXPECT_EQ(outcome.result, item.result);
        EXPECT_EQ(outcome.downloadError, item.downloadError);
        EXPECT_EQ(outcome.cancelled, 0);
    }
}

TEST_F(GwUrlHttp, VendorHostsAnswerMissingFilesWithZero) {
    auto proxyServer = startServer({.proxy = true});
    // The proxy receives the host name in the request, so these names need no DNS lookup.
    const pl::Dictionary proxy = systemProxy(proxyServer->port());
    // The file is missing for all four hosts, so only the name decides between 0 and 8.
    // gw_url_is_vendor_host wants exactly one character before the domain and ignores case: "d"
    // passes, "dd" does not, nor does ".org".
    const struct {
        const char* host;
        std::uint32_t downloadError;
    } cases[] = {{"d.tavrelupdate.com", 0},
                 {"d.TavrelUpdate.net", 0},
                 {"dd.tavrelupdate.com", 8},
                 {"d.tavrelupdate.org", 8}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.host);
        const Outcome outcome =
            get({.source = std::string("http://") + item.host + "/missing", .proxy = &proxy});
        EXPECT_EQ(outcome.downloadError, item.downloadError);
    }
}

TEST_F(GwUrlHttp, ProxyChallenges) {
    writeBytes(served() + "/pkg/file", "through the proxy");
    auto proxyServer =
        startServer({.proxy = true, .proxyCredentials = BasicCredentials{"pu", "pp"}});
    auto tlsServer = startServer({.tls = updateserver::issueLoopbackIdentity(
                                      pki().root().certificate.get(), pki().root().key.get())});
    const pl::Dictionary system = systemProxy(proxyServer->port());
    const pl::Dictionary manual = manualProxy(proxyServer->port(), "pu", "pp");
    const pl::Dictionary wrong = manualProxy(proxyServer->port(), "pu", "wrong");
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg/file";
    const std::string secure = tlsServer->origin() + "/pkg/file";
    // proxyRequests counts what the proxy sees. Without a password the challenge ends the transfer
    // after one request; with the right one the second is accepted; with a wrong one it stops
    // after six. Over CONNECT the GET travels inside the tunnel, so the proxy counts only the
    // CONNECT requests.
    const struct {
        const char* name;
        std::string source;
        const pl::Dictionary* proxy;
        std::uint8_t result;
        std::uint32_t downloadError;
        std::size_t proxyRequests;
    } cases[] = {
        {"system settings, plain", plain, &system, 1, 1, 1},
        {"system settings, CONNECT", secure, &system, 1, 1, 1},
        {"manual, plain", plain, &manual, 0, kUnset, 2},
        {"manual, CONNECT", secure, &manual, 0, kUnset, 2},
        {"wrong password", plain, &wrong, 1, 1, 6},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Credentials kept from an earlier row would go out in advance and change the counts, so
        // each row starts with none.
        gw_url_forget_authentication();
        proxyServer->clearRequests();
        const Outcome outcome = get({.source = item.source, .proxy = item.proxy});
        EXPECT_EQ(outcome.result, item.result);
        EXPECT_EQ(outcome.downloadError, item.downloadError);
        const auto requests = proxyServer->requests();
        EXPECT_EQ(requests.size(), item.proxyRequests);
        if (item.result == 0) {
            EXPECT_EQ(readBytes(destinationPath()), "through the proxy");
            EXPECT_EQ(requests.back().header("Proxy-Authorization"), "Basic cHU6cHA=");
            EXPECT_EQ(requests.back().method, item.source == secure ? "CONNECT" : "GET");
            if (item.source == plain) {
                EXPECT_EQ(requests.back().target, plain); // absolute form
            }
        }
    }
}

TEST_F(GwUrlHttp, BodyFailures) {
    const std::string bytes = patterned(300 * 1024);
    writeBytes(served() + "/file", bytes);
    // A server whose certificate comes from another root, which the transfer must refuse before
    // any copying, so copyError stays kUnset.
    auto foreign =
        startServer({.tls = updateserver::issueLoopbackIdentity(
                         pki().foreignRoot().certificate.get(), pki().foreignRoot().key.get())});
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The MAC and size rows change what is listed: with 307200 bytes served, the wrong sizes are
    // 307201 and 307199. A file that outgrows its listed size is expected to be gone, while one
    // with a wrong MAC or fewer bytes than listed is left in place.
    const struct {
        const char* name;
        BodyFault fault;
        std::string source;
        std::uint32_t mac;
        std::uint32_t size;
        std::uint32_t downloadError;
        std::uint32_t copyError;
        bool fileLeft;
    } cases[] = {
        {"MAC mismatch", BodyFault::None, "/file", macOf(bytes) ^ 1, size, 5, 2, true},
        {"size mismatch", BodyFault::None, "/file", macOf(bytes), size + 1, 5, 2, true},
        {"longer than listed", BodyFault::None, "/file", macOf(bytes), size - 1, 5, 2, false},
        {"bytes where none are listed", BodyFault::None, "/file", 1, 0, 5, 2, false},
        {"close mid-body", BodyFault::CloseMidBody, "/file", 0, 0, 6, 1, false},
        {"short body", BodyFault::ShortBody, "/file", 0, 0, 6, 1, false},
        {"untrusted certificate", BodyFault::None, foreign->origin() + "/file", 0, 0, 3, kUnset,
         false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove(destinationPath());
        // Scripted in every round, None included, so that the fault of one row doesn't carry over
        // to the next.
        server_->script("/file", PathScript{.fault = item.fault});
        const std::string source =
            item.source.starts_with("/") ? server_->origin() + item.source : item.source;
        const Outcome outcome = get({.source = source, .mac = item.mac, .size = item.size});
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.downloadError, item.downloadError);
        EXPECT_EQ(outcome.copyError, item.copyError);
        EXPECT_EQ(std::filesystem::exists(destinationPath()), item.fileLeft);
    }
}

TEST_F(GwUrlHttp, CancelDeletesThePartialFile) {
    writeBytes(served() + "/large", patterned(3 * 1024 * 1024));
    // The callback asks to stop once a count above zero arrives, so the cancel comes after the
    // transfer has begun to report data.
    const Outcome outcome =
        get({.source = server_->origin() + "/large",
             .progress = [](std::uint32_t count) { return count > 0 ? 1 : 0; }});
    // A cancelled transfer gives result 1 like a failure, and is told apart by cancelled being 1
    // and downloadError staying kUnset.
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.cancelled, 1);
    EXPECT_EQ(outcome.downloadError, kUnset);
    EXPECT_FALSE(std::filesystem::exists(destinationPath()));
}

TEST_F(GwUrlHttp, StallsFailWithTimeOutAfterTheLimit) {
    writeBytes(served() + "/stall", patterned(64 * 1024));
    KVQCFReadStreamSetStallLimit(1s);
    for (BodyFault fault : {BodyFault::StallBeforeHeader, BodyFault::StallMidBody}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server_->script("/stall", PathScript{.fault = fault});
        int asked = 0;
        const Outcome outcome =
            get({.source = server_->origin() + "/stall", .progress = [&](std::uint32_t count) {
                     asked += count == 0;
                     return 0;
                 }});
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.downloadError, 2u);
        EXPECT_FALSE(std::filesystem::exists(destinationPath()));
    }
}

TEST_F(GwUrlHttp, CancelDuringAStallActsWithinASecondAndAHalf) {
    for (BodyFault fault : {BodyFault::StallBeforeHeader, BodyFault::StallMidBody}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server_->script("/stall", PathScript{.body = patterned(64 * 1024), .fault = fault});
        // The canceller waits for the list to fill, so an entry from the first round would make it
        // cancel before the new request arrives.
        server_->clearRequests();
        std::atomic<bool> cancel{false};
        std::atomic<std::int64_t> cancelledAt{0};
        std::thread canceller([&] {
            // The deadline makes the thread cancel after ten seconds even if no request comes, so
            // its loop can't hold up the join forever.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (server_->requests().empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            // Stored before the flag is set: once the callback sees the flag, the time is there,
            // and the measured reaction can't come out too short.
            cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
            cancel = true;
        });
        // The callback takes no notice of the count, and it must also be called while no bytes
        // come in for the cancel to act.
        const Outcome outcome = get({.source = server_->origin() + "/stall",
                                     .progress = [&](std::uint32_t) { return cancel ? 1 : 0; }});
        // Taken before the join, so waiting for the other thread isn't counted.
        const auto endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        canceller.join();
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.cancelled, 1);
        const auto reaction = std::chrono::steady_clock::duration(endedAt - cancelledAt.load());
        EXPECT_LT(reaction, 1500ms);
        std::printf("cancel acted after %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(reaction).count()));
    }
}

} // namespace
} // namespace tavrel::autoupdate::transfertest
