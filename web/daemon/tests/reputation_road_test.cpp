// The reputation road end to end, in a network namespace of its own: the real TavrelWebD (its
// bundle's block-page texts under the root), extension host and TavrelConfigD carry a plain
// user's curl to an origin of ours; TavrelNQXD asks nqx-reference-server, whose rules rate one
// URL and one address high-risk; the real TavrelAntiVirus, as root, fetches the block events by
// ticket and writes them to the product log. HTTPS origins of ours, with certificates chosen by
// server name, stand beside the plain ones for the server-name check.
#include "clients/web/block_event_client.h"
#include "livelookup/testserver/rule_keys.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "web/broker/tests/real_services.h"
#include "web/daemon/tests/origin.h"
#include "web/daemon/tests/reporting_bench.h"
#include "web/daemon/tests/road_fixture.h"
#include "web/testsupport/tls_origin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::fileText;

constexpr const char* kOrigin = "198.51.100.10";
constexpr const char* kBlockedAddress = "198.51.100.66";
constexpr const char* kBlockedUrl = "http://198.51.100.10/bad";
// A site whose pages the lookup service answers slowly.
constexpr const char* kSlowOrigin = "198.51.100.77";
constexpr const char* kHighRisk = "w h 0 12 1f Trojan.Web";
// Sites that are down: nothing listens on the first one's port 80, and the second one's route
// answers root's connections (the daemon's) with "host unreachable", as a gateway does; the
// browser's own connection is redirected before it would meet either.
constexpr const char* kClosedOrigin = "198.51.100.20";
constexpr const char* kUnreachableOrigin = "198.51.100.30";
// An HTTPS site the lookup service rates high-risk, served beside an allowed one.
constexpr const char* kBlockedName = "bad.test";
constexpr const char* kAllowedName = "good.test";
// The same for the one page alone ("p"): the rest of the site stays allowed.
constexpr const char* kHighRiskPage = "w h p 12 1f Trojan.Web";

class ReputationRoadTest : public testing::RoadFixture {
  protected:
    static void SetUpTestSuite() {
        setUpRoad();
        ASSERT_EQ(std::system("ip addr replace 198.51.100.77/32 dev lo"), 0);
        ASSERT_EQ(
            std::system("ip addr replace 198.51.100.20/32 dev lo && "
                        "ip addr replace 198.51.100.30/32 dev lo && "
                        "nft add table ip road_down && "
                        "nft add chain ip road_down output "
                        "'{ type filter hook output priority 0; }' && "
                        "nft add rule ip road_down output meta skuid 0 ip daddr 198.51.100.30 "
                        "tcp dport 80 reject with icmp type host-unreachable"),
            0);
        const std::string root = root_->path();
        testing::installBundle(TAVREL_WEBD_BUNDLE_SOURCE);
        // A shell under a browser's name, for requests that curl cannot make, in a folder of
        // the plain user's, where it writes what it received.
        std::filesystem::create_directories(root + "/browser");
        std::filesystem::copy_file("/bin/bash", root + "/browser/curl");
        ASSERT_EQ(::chown((root + "/browser").c_str(), tavrel::testing::kPlainUserId,
                          tavrel::testing::kPlainUserId),
                  0);
        origin_ = new testing::Origin(kOrigin, 80);
        blockedOrigin_ = new testing::Origin(kBlockedAddress, 80);
        tlsOrigin_ = new testing::TlsOrigin(kOrigin, 443, {kAllowedName, kBlockedName});
        tlsBlockedOrigin_ = new testing::TlsOrigin(kBlockedAddress, 443, {kAllowedName});
        ASSERT_TRUE(tlsOrigin_->writeCa(root + "/tls-origin-ca.pem"));
        ASSERT_TRUE(tlsBlockedOrigin_->writeCa(root + "/tls-blocked-origin-ca.pem"));
        slowOrigin_ = new testing::Origin(kSlowOrigin, 80);

        loop_ = new RunLoop();
        services_ = new testing::RealServices(
            root, {TAVREL_NQXD_PATH, TAVREL_NQX_REFERENCE_SERVER, "", TAVREL_CONFIGD_PATH}, *loop_);
        pl::Dictionary rules;
        rules[testserver::urlRuleKey(kOrigin, "bad")] = pl::Value(kHighRiskPage);
        rules[testserver::addressRuleKey(kBlockedAddress)] = pl::Value(kHighRisk);
        rules[testserver::urlRuleKey(kBlockedName, "")] = pl::Value(kHighRisk);
        rules[testserver::urlRuleKey(kOrigin, "gigabyte")] = pl::Value(kHighRiskPage);
        rules[testserver::urlRuleKey(kOrigin, "post")] = pl::Value(kHighRiskPage);
        rules[testserver::urlRuleKey(kBlockedName, "rp")] = pl::Value(kHighRiskPage);
        rules[testserver::urlRuleKey(kClosedOrigin, "bad")] = pl::Value(kHighRiskPage);
        rules[testserver::urlRuleKey(kUnreachableOrigin, "bad")] = pl::Value(kHighRiskPage);
        rules[testserver::urlRuleKey(kSlowOrigin, "slow")] = pl::Value(pl::Dictionary{
            {"answer", pl::Value(kHighRisk)}, {"delayMs", pl::Value(std::int64_t{6000})}});
        ASSERT_EQ(services_->startLookupService(rules), "");

        // The scan server, as root, on a data set of its own.
        orvex::dataset::Description description;
        description.files.push_back(
            {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root, &error)) << error;
        reporting_ =
            new testing::BlockReporting(start(TAVREL_SCANSERVER_PATH, "antivirus.log"), *loop_);
        ASSERT_TRUE(reporting_->serving()) << fileText(root + "/antivirus.log");
        startWebD();
        origin_->watchProcess(webd_->pid());
    }
    static void TearDownTestSuite() {
        tearDownRoad();
        delete reporting_;
        delete services_;
        delete loop_;
        delete origin_;
        delete blockedOrigin_;
        delete slowOrigin_;
        delete tlsOrigin_;
        delete tlsBlockedOrigin_;
        delete root_;
    }

    // Runs a shell script as a browser (a shell named as one) with fd 3 connected to the origin
    // through the daemon; its exit status. Call as the plain user.
    static int browse(const std::string& script) {
        const std::string browser = root_->path() + "/browser/curl";
        const std::string command = "exec 3<>/dev/tcp/198.51.100.10/80 || exit 2; " + script;
        ::execl(browser.c_str(), "curl", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 3;
    }
    static std::string fetchWith(const std::string& url, const std::string& language) {
        return fetch(url, true, "curl",
                     language.empty() ? "" : "-H 'Accept-Language: " + language + "'");
    }
    // curl as the plain user: https://<name>/ at address, trusting the origin's authority; its
    // output, and whether it failed.
    static std::pair<std::string, bool>
    fetchHTTPS(const std::string& name, const std::string& address, const std::string& authority) {
        const std::string failed = "curl failed";
        std::string output =
            testing::run("setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() +
                         "/bin/curl -s --raw -i --max-time 20 --cacert " + root_->path() + "/" +
                         authority + " --resolve " + name + ":443:" + address + " https://" + name +
                         "/ || printf '" + failed + "'");
        const bool didFail = output.ends_with(failed);
        if (didFail) {
            output.resize(output.size() - failed.size());
        }
        return {output, didFail};
    }
    static std::string productLog() { return testing::BlockReporting::productLog(); }
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds within = 20s) {
        return reporting_->eventually(condition, within);
    }

    static inline testing::Origin* origin_ = nullptr;
    static inline testing::Origin* blockedOrigin_ = nullptr;
    static inline testing::Origin* slowOrigin_ = nullptr;
    static inline testing::TlsOrigin* tlsOrigin_ = nullptr;
    static inline testing::TlsOrigin* tlsBlockedOrigin_ = nullptr;
    static inline RunLoop* loop_ = nullptr;
    static inline testing::RealServices* services_ = nullptr;
    static inline testing::BlockReporting* reporting_ = nullptr;
};

TEST_F(ReputationRoadTest, BlockedUrlGetsThePageAndOneReportReachesTheScanServer) {
    const auto started = std::chrono::steady_clock::now();
    const std::string response = fetchWith(kBlockedUrl, "");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 403 Forbidden\r\n")) << response;
    EXPECT_NE(response.find("BLOCK_NQX_FAILURE"), std::string::npos);
    EXPECT_NE(response.find(": http://198.51.100.10/bad</li>"), std::string::npos);
    EXPECT_NE(response.find("Access to this website was blocked"), std::string::npos);
    EXPECT_NE(response.find("/t/en/Trojan.Web"), std::string::npos);
    EXPECT_TRUE(origin_->proxied()["/bad"]) << "the request went on to the origin";

    const std::string line = std::string("Malicious Website: '") + kBlockedUrl + "' blocked";
    ASSERT_TRUE(eventually([&] { return countOf(productLog(), line) != 0; }, 10s))
        << productLog() << fileText(root_->path() + "/antivirus.log");
    const auto logged = std::chrono::steady_clock::now();
    EXPECT_LT(logged - started, 10s);
    const std::string log = productLog();
    EXPECT_EQ(countOf(log, line), 1u) << log;
    const std::size_t at = log.find(line);
    const std::size_t lineStart = log.rfind('\n', at);
    EXPECT_NE(
        log.substr(lineStart == std::string::npos ? 0 : lineStart, at).find("com.tavrel.netsift"),
        std::string::npos)
        << log;

    ASSERT_TRUE(eventually([] { return !reporting_->tickets.tickets.empty(); }, 10s));
    const std::optional<pl::Array> records =
        reporting_->blockEventsForTicket(reporting_->tickets.tickets.back());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const pl::Dictionary* record = records->front().ifDictionary();
    ASSERT_TRUE(record);
    auto text = [&](const char* key) {
        const auto found = record->find(key);
        return found == record->end() ? std::string() : found->second.stringOr("");
    };
    EXPECT_EQ(text("detectionType"), "url");
    EXPECT_EQ(text("ruleID"), "31");
    EXPECT_EQ(text("blockedSite"), kBlockedUrl);
    EXPECT_EQ(text("threatName"), "Trojan.Web");
}

TEST_F(ReputationRoadTest, PagesComeInTheReadersLanguage) {
    struct Case {
        const char* language;
        const char* title;
    };
    const Case cases[] = {
        {"de-AT", "Der Zugriff auf diese Website wurde gesperrt"},
        // The first pass finds the French folder before the second finds "de" for "de-AT".
        {"de-AT,fr;q=0.5", "L'acc\u00e8s \u00e0 ce site web a \u00e9t\u00e9 bloqu\u00e9"},
        {"pt-BR,fr-CA", "Access to this website was blocked"},
        {"../../tmp", "Access to this website was blocked"},
        {"zh-CN", "\u5df2\u963b\u6b62\u8bbf\u95ee\u6b64\u7f51\u7ad9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string response = fetchWith(kBlockedUrl, c.language);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 403 Forbidden\r\n")) << response;
        EXPECT_NE(response.find(std::string("<title>") + c.title + ": " + kBlockedUrl),
                  std::string::npos)
            << response;
    }
}

// A site that is down is still rated: each of its blocked pages comes, with its line in the
// product log, whatever became of the daemon's connection to it; an allowed page of the site
// ends as a refused connection does, without a page and without a wait. The daemon reports at
// most 20 blocks in 5 s: the first page's line is awaited, so that the other 19 come in a batch
// of their own, beside no block of an earlier test.
TEST_F(ReputationRoadTest, ABlockedPageComesWhenItsServerRefusesTheConnection) {
    constexpr int kFetches = 20;
    for (const char* site : {kClosedOrigin, kUnreachableOrigin}) {
        SCOPED_TRACE(site);
        const std::string url = std::string("http://") + site + "/bad";
        const std::string line = "Malicious Website: '" + url + "' blocked";
        const std::size_t loggedBefore = countOf(productLog(), line);
        const auto logged = [&] { return countOf(productLog(), line) - loggedBefore; };
        int pages = 0;
        for (int fetch = 0; fetch < kFetches; ++fetch) {
            const std::string response = fetchWith(url, "");
            pages += response.starts_with("HTTP/1.1 403 Forbidden\r\n") &&
                     response.find(": " + url + "</li>") != std::string::npos;
            if (fetch == 0) {
                EXPECT_TRUE(eventually([&] { return logged() != 0; }, 30s));
            }
        }
        EXPECT_EQ(pages, kFetches);
        EXPECT_TRUE(eventually([&] { return logged() >= std::size_t{kFetches}; }, 30s));
        EXPECT_EQ(logged(), std::size_t{kFetches}) << productLog();

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(fetchWith(std::string("http://") + site + "/ok", ""), "");
        EXPECT_LT(beyondCurlAlone(started), 5s) << "beside curl's own start";
    }
}

// The blocked response keeps arriving while the browser stays: it is dropped as it comes.
TEST_F(ReputationRoadTest, ABlockedGigabyteKeepsTheDaemonsMemoryFlat) {
    const pid_t daemon = webd_->pid();
    const std::size_t before = testing::residentKiB(daemon);
    std::size_t most = before;
    const std::string got = root_->path() + "/browser/gigabyte.out";
    const pid_t browser = testing::startAsPlainUser([&] {
        return browse("printf 'GET /gigabyte HTTP/1.1\\r\\nHost: 198.51.100.10\\r\\n\\r\\n' >&3; "
                      "cat <&3 >'" +
                      got + "'");
    });
    int status = -1;
    const bool done = tavrel::testing::eventually(
        [&] { return ::waitpid(browser, &status, WNOHANG) == browser; }, 300s,
        [&] {
            most = std::max(most, testing::residentKiB(daemon));
            std::this_thread::sleep_for(20ms);
        });
    if (!done) {
        ::kill(browser, SIGKILL);
        ::waitpid(browser, &status, 0);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(testing::plainUserStatus(status), 0);
    const std::string response = fileText(got);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 403 Forbidden\r\n")) << response.substr(0, 200);
    EXPECT_LT(response.size(), 65536u) << "the page alone";
    EXPECT_EQ(origin_->gigabyteSent(), testing::kGigabyte) << "the origin sent it all";
    EXPECT_LT(most - before, 64u * 1024) << "KiB more at the most; " << before << " KiB before";
    std::printf("blocked gigabyte: %zu KiB resident before, %zu KiB at the most\n", before, most);
}

TEST_F(ReputationRoadTest, APostBodySentAfterTheVerdictNeverReachesTheOrigin) {
    const std::string page = root_->path() + "/browser/post.out";
    // The head and 10 bytes of the body; the rest once the whole page has come.
    const int status = testing::asPlainUser([&] {
        return browse(
            "printf 'POST /post HTTP/1.1\\r\\nHost: 198.51.100.10\\r\\n"
            "Content-Length: 1000000\\r\\n\\r\\n0123456789' >&3; length=0; "
            "while IFS= read -r line <&3 && [ \"$line\" != $'\\r' ]; do "
            "case $line in Content-Length:*) length=${line#*: }; length=${length%$'\\r'};; "
            "esac; echo \"$line\" >>'" +
            page + "'; done; head -c \"$length\" <&3 >>'" + page +
            "'; head -c 100000 /dev/zero | tr '\\0' p >&3; cat <&3 >/dev/null");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fileText(page).starts_with("HTTP/1.1 403 Forbidden\r")) << fileText(page);
    EXPECT_NE(fileText(page).find("</html>"), std::string::npos) << "the whole page came first";
    ASSERT_TRUE(tavrel::testing::eventually([] { return origin_->openConnections() == 0; }, 30s));
    EXPECT_EQ(origin_->bytesAfterHead("/post"), 10u) << "only what came before the verdict";
}

// A request line the origin reads but the engine cannot, for a site rated high-risk, from a plain
// user's browser: never carried to the origin unread (the connection ends without an answer),
// where a readable one gets the block page. Only a single SP separates a readable line's words;
// the origin here, as servers that split on any white space do, takes other separators too.
TEST_F(ReputationRoadTest, AnUnreadableRequestLineNeverReachesTheOrigin) {
    struct Case {
        std::string name;
        std::string line; // in printf's escapes
        const char* statusLine;
    };
    std::vector<Case> cases = {
        {"a raw 0xff", "GET /rp\\xff HTTP/1.1", ""},
        {"a control byte", "GET /rp\\x01 HTTP/1.1", ""},
        {"a blank", "GET /r p HTTP/1.1", ""},
        {"the readable page", "GET /rp HTTP/1.1", "HTTP/1.1 403 Forbidden\r"},
    };
    for (const char* separator : {"0b", "0c", "1c", "1d", "1e", "1f", "85", "a0"}) {
        const std::string escaped = std::string("\\x") + separator;
        cases.push_back({std::string("0x") + separator + " after the method",
                         "GET" + escaped + "/rp HTTP/1.1", ""});
        cases.push_back({std::string("0x") + separator + " in both places",
                         "GET" + escaped + "/rp" + escaped + "HTTP/1.1", ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = root_->path() + "/browser/unreadable.out";
        std::filesystem::remove(got);
        // The status line alone, or nothing when the connection ends unanswered.
        const std::string script = "printf '" + c.line +
                                   "\\r\\nHost: bad.test\\r\\n\\r\\n' >&3; IFS= read -r line <&3; "
                                   "printf '%s' \"$line\" >'" +
                                   got + "'";
        const int status = testing::asPlainUser([&] { return browse(script); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fileText(got), c.statusLine);
    }
}

#ifdef TAVREL_CHROMIUM_PATH
// A browser of the host's list, as the plain user: the block page as it renders, in the language
// the browser asks for, and an allowed page as the origin sent it.
TEST_F(ReputationRoadTest, ChromiumShowsTheFrenchBlockPageAndTheOriginsPage) {
    const std::string profile = root_->path() + "/browser";
    auto dom = [&](const std::string& url) {
        return testing::run("setpriv --reuid 65534 --regid 65534 --clear-groups env HOME=" +
                            profile + " timeout 120 " + TAVREL_CHROMIUM_PATH +
                            " --headless --no-sandbox --accept-lang=fr --disable-gpu "
                            "--no-first-run --disable-background-networking --user-data-dir=" +
                            profile + "/profile --dump-dom " + url + " 2>/dev/null");
    };
    const std::string blocked = dom(kBlockedUrl);
    EXPECT_NE(blocked.find("<title>L'acc\u00e8s \u00e0 ce site web a \u00e9t\u00e9 bloqu\u00e9: " +
                           std::string(kBlockedUrl) + "</title>"),
              std::string::npos)
        << blocked;
    EXPECT_NE(blocked.find("BLOCK_NQX_FAILURE"), std::string::npos);
    const std::string allowed = dom(std::string("http://") + kOrigin + "/ok");
    // The origin names no type: the browser shows its text as plain text.
    EXPECT_NE(allowed.find(">hello</pre></body>"), std::string::npos) << allowed;
}
#endif

// Approved sites are matched against the host that the plain user's own request names: the whole
// host or its last whole labels, with any port left aside. A site that is only the tail of a label
// approves nothing, and the page it would have let through is looked up and blocked.
TEST_F(ReputationRoadTest, AnApprovedSiteCoversOnlyWholeLabelsOfTheRequestsHost) {
    const auto fetchNaming = [](const std::string& host) {
        return fetch(std::string("http://") + kOrigin + "/rp", true, "curl",
                     "-H 'Host: " + host + "'");
    };
    const auto passes = [](const std::string& page) { return page.starts_with("HTTP/1.1 200"); };
    const auto blocked = [](const std::string& page) {
        return page.starts_with("HTTP/1.1 403 Forbidden\r\n");
    };
    ASSERT_TRUE(blocked(fetchNaming(kBlockedName)));

    setSetting("WebProtectionApprovedSites",
               pl::Value(pl::Array{pl::Value("ad.test"), pl::Value(kBlockedName)}));
    EXPECT_TRUE(eventually([&] { return passes(fetchNaming(kBlockedName)); }, 10s));
    EXPECT_TRUE(passes(fetchNaming(std::string(kBlockedName) + ":80")));
    EXPECT_TRUE(passes(fetchNaming(std::string("www.") + kBlockedName)));

    setSetting("WebProtectionApprovedSites", pl::Value(pl::Array{pl::Value("ad.test")}));
    EXPECT_TRUE(eventually([&] { return blocked(fetchNaming(kBlockedName)); }, 10s))
        << "\"ad.test\" approved " << kBlockedName;

    setSetting("WebProtectionApprovedSites", pl::Value(pl::Array{}));
}

// After the blocked pages: the lookup service keeps an answer without a path (the site's other
// pages) for the whole site, and would answer the blocked pages from it.
TEST_F(ReputationRoadTest, BlockedAddressGetsAPageNamingItAndOtherPagesPass) {
    const std::string blocked = fetchWith(std::string("http://") + kBlockedAddress + "/", "");
    EXPECT_TRUE(blocked.starts_with("HTTP/1.1 403 Forbidden\r\n")) << blocked;
    EXPECT_NE(blocked.find(std::string(": ") + kBlockedAddress + "</li>"), std::string::npos)
        << blocked;
    EXPECT_EQ(fetchWith(std::string("http://") + kOrigin + "/ok", ""), testing::kPage);
}

TEST_F(ReputationRoadTest, AnAllowedServerNameLoadsUnchanged) {
    const auto [output, failed] = fetchHTTPS(kAllowedName, kOrigin, "tls-origin-ca.pem");
    EXPECT_FALSE(failed);
    EXPECT_EQ(output, tlsOrigin_->response("/"));
    EXPECT_EQ(tlsOrigin_->namesSeen().back(), kAllowedName);
}

// The client waits for the server's TLS answer: it gets no page, only the end of the connection,
// and the block is reported once.
TEST_F(ReputationRoadTest, ABlockedServerNameEndsInAConnectionErrorAndOneReport) {
    const int handshakes = tlsOrigin_->handshakes();
    const auto [output, failed] = fetchHTTPS(kBlockedName, kOrigin, "tls-origin-ca.pem");
    EXPECT_TRUE(failed);
    EXPECT_EQ(output, "") << "not one byte of a page";
    EXPECT_EQ(tlsOrigin_->handshakes(), handshakes);
    const std::string line = std::string("Malicious Website: 'https://") + kBlockedName + "'";
    ASSERT_TRUE(eventually([&] { return countOf(productLog(), line) != 0; }, 10s))
        << productLog() << fileText(root_->path() + "/antivirus.log");
    EXPECT_EQ(countOf(productLog(), line), 1u) << productLog();
    EXPECT_NE(productLog().find("com.tavrel.netsift"), std::string::npos) << productLog();
    // The server's side is shut as well, long before the origin would give up on the handshake.
    EXPECT_TRUE(tavrel::testing::eventually([] { return tlsOrigin_->openConnections() == 0; }));
    EXPECT_EQ(::kill(webd_->pid(), 0), 0);
}

TEST_F(ReputationRoadTest, AHighRiskAddressOverTLSIsClosedAndTheDaemonCarriesOn) {
    const auto [output, failed] =
        fetchHTTPS(kAllowedName, kBlockedAddress, "tls-blocked-origin-ca.pem");
    EXPECT_TRUE(failed);
    EXPECT_EQ(output, "");
    EXPECT_EQ(tlsBlockedOrigin_->handshakes(), 0);
    EXPECT_EQ(::kill(webd_->pid(), 0), 0);
    EXPECT_EQ(fetchHTTPS(kAllowedName, kOrigin, "tls-origin-ca.pem").first,
              tlsOrigin_->response("/"));
}

#ifdef TAVREL_CHROMIUM_PATH
TEST_F(ReputationRoadTest, ChromiumLoadsTheAllowedHTTPSSiteAndFailsOnTheBlockedOne) {
    const std::string profile = root_->path() + "/browser";
    auto dom = [&](const std::string& name) {
        return testing::run("setpriv --reuid 65534 --regid 65534 --clear-groups env HOME=" +
                            profile + " timeout 120 " + TAVREL_CHROMIUM_PATH +
                            " --headless --no-sandbox --disable-gpu --no-first-run "
                            "--disable-background-networking --ignore-certificate-errors "
                            "--host-resolver-rules='MAP " +
                            name + " " + kOrigin + "' --user-data-dir=" + profile +
                            "/tls-profile --dump-dom https://" + name + "/ 2>/dev/null");
    };
    EXPECT_NE(dom(kAllowedName).find("hello, https"), std::string::npos);
    const std::string blocked = dom(kBlockedName);
    EXPECT_EQ(blocked.find("hello, https"), std::string::npos) << blocked;
    EXPECT_EQ(blocked.find("BLOCK_NQX_FAILURE"), std::string::npos) << blocked;
}
#endif

TEST_F(ReputationRoadTest, AnAnswerPastTheBrokersPatienceReleasesTheResponse) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetchWith(std::string("http://") + kSlowOrigin + "/slow", ""), testing::kPage);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2500ms);
    // The page itself shows that the answer, high risk at 6 s, came too late to count; this bound
    // only keeps the release near the broker's patience, however slowly curl starts.
    EXPECT_LE(took, 15s) << "curl's own start included";
}

// TavrelNQXD stopped, as a stalled or swamped daemon is: a new site's page waits for the broker's
// patience and then passes, and meanwhile twenty other users' pages that need no lookup (a
// private address, where no address is looked up; a program off the browser list) come at once.
TEST_F(ReputationRoadTest, WithTheLookupServiceStoppedOnlyTheNewSitesPageWaits) {
    const pid_t lookupDaemon = services_->lookupDaemonPid();
    ASSERT_NE(lookupDaemon, 0);
    testing::Origin privateOrigin("192.168.77.10", 80);
    privateOrigin.watchProcess(webd_->pid());
    ASSERT_EQ(::kill(lookupDaemon, SIGSTOP), 0);
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{lookupDaemon};

    // curl's total time in seconds, as the plain user, or -1 when it failed.
    auto timed = [](const std::string& name, const std::string& url) {
        return "setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() + "/bin/" +
               name + " -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}' " + url;
    };
    const std::string stalledTimes = root_->path() + "/stalled.out";
    const pid_t stalled = ::fork();
    if (stalled == 0) {
        const std::string command =
            timed("curl", std::string("http://") + kSlowOrigin + "/stopped") + " >" + stalledTimes;
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Its connection is made: the daemon has it, or has it waiting to be accepted.
    ASSERT_TRUE(tavrel::testing::eventually(
        [] { return !testing::run("ss -Htn state established dst 198.51.100.77").empty(); }));

    // One after another, each a user's page as the daemon alone would serve it, so that what is
    // measured is the daemon's wait and not twenty programs starting at once on a loaded machine.
    constexpr int kOthers = 20;
    double slowest = 0;
    for (int other = 0; other < kOthers; ++other) {
        const std::string url = other % 2 == 0 ? "http://192.168.77.10/quick"
                                               : std::string("http://") + kOrigin + "/quick";
        const std::string answer = testing::run(timed(other % 2 == 0 ? "curl" : "fetcher", url));
        int code = 0;
        double seconds = -1;
        EXPECT_EQ(std::sscanf(answer.c_str(), "%d %lf", &code, &seconds), 2) << answer;
        EXPECT_EQ(code, 200) << url;
        // A page that waited for the stopped service would wait the broker's 2.5 s at least; a
        // busy machine has taken nearly 2 s to serve one that did not.
        EXPECT_LT(seconds, 2.5) << url;
        slowest = std::max(slowest, seconds);
    }
    int status = 0;
    pid_t reaped = ::waitpid(stalled, &status, WNOHANG);
    const bool othersCameFirst = reaped == 0;
    if (reaped == 0) {
        reaped = ::waitpid(stalled, &status, 0);
    }
    ASSERT_EQ(reaped, stalled);
    int code = 0;
    double seconds = -1;
    ASSERT_EQ(std::sscanf(fileText(stalledTimes).c_str(), "%d %lf", &code, &seconds), 2)
        << fileText(stalledTimes);
    EXPECT_EQ(code, 200) << "a lookup without an answer lets the page pass";
    // The broker's time-out (2.5 s) and, at the most, one pulse interval more (2.5 s), which a
    // busy machine makes later; not the page's own 60 s.
    EXPECT_LE(seconds, 15.0);
    EXPECT_TRUE(privateOrigin.proxied()["/quick"]) << "through the daemon";
    std::printf("lookup daemon stopped: the new site's page %.3f s; the slowest of %d others "
                "%.3f s, all before it: %s\n",
                seconds, kOthers, slowest, othersCameFirst ? "yes" : "no");
}

// An origin that answers every request with kPage on one thread, its connections side by side,
// and keeps nothing per connection once it has answered: for tests that make thousands.
class LeanOrigin {
  public:
    LeanOrigin(const char* address, std::uint16_t port) {
        listener_ = testing::listeningOn(address, port, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (!listener_ || ::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("lean origin: cannot listen on " + std::string(address));
        }
        server_ = std::thread([this] { serve(); });
    }
    ~LeanOrigin() {
        ::close(stop_[1]);
        server_.join();
        ::close(stop_[0]);
    }
    std::size_t answered() const { return answered_; }

  private:
    struct Connection {
        UniqueFd socket;
        std::string head;
    };
    void serve() {
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> ready{{stop_[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (const Connection& connection : connections) {
                ready.push_back({connection.socket.get(), POLLIN, 0});
            }
            if (::poll(ready.data(), ready.size(), -1) < 0 || ready[0].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (ready[i + 2].revents != 0 && !readHead(connections[i])) {
                    connections[i].socket = UniqueFd();
                }
            }
            std::erase_if(connections, [](const Connection& c) { return !c.socket; });
            if (ready[1].revents != 0) {
                while (UniqueFd accepted{
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)}) {
                    connections.push_back({std::move(accepted), {}});
                }
            }
        }
    }
    // Whether the connection waits for more of its head.
    bool readHead(Connection& connection) {
        char buffer[4096];
        const ssize_t got = ::read(connection.socket.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return got < 0 && errno == EAGAIN;
        }
        connection.head.append(buffer, static_cast<std::size_t>(got));
        if (connection.head.find("\r\n\r\n") == std::string::npos) {
            return connection.head.size() < 65536;
        }
        if (::send(connection.socket.get(), testing::kPage, std::strlen(testing::kPage),
                   MSG_NOSIGNAL) > 0) {
            ++answered_;
        }
        return false;
    }
    UniqueFd listener_;
    int stop_[2] = {-1, -1};
    std::thread server_;
    std::atomic<std::size_t> answered_ = 0;
};

// Times of `count` new connections to `address`, one after another, each a GET answered whole
// (connect to the end of the answer), in microseconds into `times`, until `deadline` (steady
// clock, nanoseconds); how many were made, or -1 on a failure. It runs in a forked child of a
// threaded test: it allocates nothing.
int timeConnections(const char* address, int count, long long* times, long long deadline) {
    static constexpr char kRequest[] = "GET /timed HTTP/1.1\r\nHost: lean\r\n\r\n";
    const auto now = [] {
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        return at.tv_sec * 1000000000LL + at.tv_nsec;
    };
    const std::size_t expected = std::strlen(testing::kPage);
    int made = 0;
    for (; made < count && now() < deadline; ++made) {
        const long long started = now();
        const UniqueFd connection = testing::connectTo(address, 80);
        if (!connection || ::send(connection.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(sizeof kRequest - 1)) {
            return -1;
        }
        std::size_t received = 0;
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::read(connection.get(), buffer, sizeof buffer)) > 0) {
            received += static_cast<std::size_t>(got);
        }
        if (received != expected) {
            return -1;
        }
        times[made] = (now() - started) / 1000;
    }
    return made;
}

struct Latency {
    int made = -1;
    long long p50 = 0;
    long long p99 = 0;
};

// timeConnections as the user `uid` (a plain user other than kPlainUserId), within a minute.
Latency timedAs(uid_t uid, const char* address, int count) {
    std::vector<long long> times(static_cast<std::size_t>(count), 0);
    int answer[2];
    if (::pipe(answer) != 0) {
        return {};
    }
    const long long deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   (std::chrono::steady_clock::now() + 60s).time_since_epoch())
                                   .count();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(255);
        }
        const int made = timeConnections(address, count, times.data(), deadline);
        const std::size_t bytes = sizeof(long long) * static_cast<std::size_t>(std::max(made, 0));
        if (::write(answer[1], &made, sizeof made) != sizeof made ||
            (bytes != 0 &&
             ::write(answer[1], times.data(), bytes) != static_cast<ssize_t>(bytes))) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(answer[1]);
    Latency latency;
    std::size_t got = 0;
    const auto read = [&](void* into, std::size_t size) {
        auto* bytes = static_cast<char*>(into);
        for (got = 0; got < size;) {
            const ssize_t part = ::read(answer[0], bytes + got, size - got);
            if (part <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(part);
        }
        return true;
    };
    if (read(&latency.made, sizeof latency.made) && latency.made > 0 &&
        read(times.data(), sizeof(long long) * static_cast<std::size_t>(latency.made))) {
        times.resize(static_cast<std::size_t>(latency.made));
        std::sort(times.begin(), times.end());
        latency.p50 = times[times.size() / 2];
        latency.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return latency;
}

// Processor time this thread takes to read one of `pid`'s descriptor links, in nanoseconds,
// over all of them: what a search of its descriptors costs each one.
double descriptorReadNanoseconds(pid_t pid) {
    const auto threadTime = [] {
        timespec at{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return at.tv_sec * 1000000000LL + at.tv_nsec;
    };
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const long long started = threadTime();
    std::size_t read = 0;
    if (DIR* listing = ::opendir(folder.c_str())) {
        char target[64];
        while (const dirent* entry = ::readdir(listing)) {
            read += entry->d_name[0] != '.' &&
                    ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target) > 0;
        }
        ::closedir(listing);
    }
    return read == 0 ? 0 : static_cast<double>(threadTime() - started) / static_cast<double>(read);
}

// A browser of the plain user's (a shell under a browser's name) holds as many descriptors as its
// limit allows, raised by root to 100,000 (where root may) before it became that user, and
// connects in four loops through the daemon, while another user's program makes new connections
// one after another. Every user's connections are asked about on one thread of the extension's
// host, each costing it a search for the connection's program, so what one search costs is what
// every other user's new connection waits for: 19,000 descriptors once held another user's
// connections for 114 ms at p50 (2 ms alone). Judged by the host's own processor time, which a
// busy machine does not change: per connection, less than reading a quarter of the browser's
// descriptors once (each search read all of them and more). The first user's connections are
// still filtered: its blocked page is blocked. The other user's latencies are recorded.
TEST_F(ReputationRoadTest, OneUsersDescriptorsCostNoOtherUsersNewConnections) {
    constexpr const char* kLeanAddress = "198.51.100.88";
    constexpr int kHeld = 100000;
    constexpr int kTimed = 100;
    constexpr uid_t kOtherUser = 65533;
    ASSERT_EQ(std::system("ip addr replace 198.51.100.88/32 dev lo"), 0);
    LeanOrigin lean(kLeanAddress, 80);
    const std::string folder = root_->path() + "/browser";
    for (const char* name : {"/stop", "/blocked.out", "/loops.out"}) {
        std::filesystem::remove(folder + name);
    }
    // The page of the high-risk address is blocked for a browser of a few descriptors: the
    // lookup service answers again after an earlier test held it.
    const std::string blockedPage = std::string("http://") + kBlockedAddress + "/hoarded";
    ASSERT_TRUE(eventually(
        [&] { return fetchWith(blockedPage, "").starts_with("HTTP/1.1 403 Forbidden"); }, 60s));
    // Warm: the daemon's first look at the site is behind it.
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] { return timedAs(kOtherUser, kLeanAddress, 1).made == 1; }, 60s));
    const Latency alone = timedAs(kOtherUser, kLeanAddress, kTimed);
    ASSERT_EQ(alone.made, kTimed);

    const std::string script =
        std::string("exec 2>/dev/null; cd ") + folder +
        " || exit 2\n"
        "exec {c}<>/dev/tcp/198.51.100.66/80 && printf 'GET /hoarded HTTP/1.0\\r\\n\\r\\n' >&$c &&"
        " read -r -u $c status; exec {c}<&-\n"
        "printf '%s\\n' \"$status\" > blocked.out\n"
        "for i in 1 2 3 4; do\n"
        "  ( n=0; failed=0; while [ ! -e stop ]; do\n"
        "      if exec {c}<>/dev/tcp/" +
        kLeanAddress +
        "/80; then\n"
        "        printf 'GET /loop HTTP/1.0\\r\\n\\r\\n' >&$c; read -r -u $c status;"
        " exec {c}<&-; n=$((n+1))\n"
        "      else failed=$((failed+1)); fi\n"
        "    done; echo \"$n made, $failed failed\" >> loops.out ) &\n"
        "done\n"
        "wait\n";
    const std::string browser = folder + "/curl";
    const std::size_t answeredBefore = lean.answered();
    const pid_t hoarder = testing::startAsPlainUser(
        [&] {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            // Every number below the limit taken, but for a few at the top that the shell and
            // its connections take: the walk of its descriptors meets them last.
            ::close_range(3, ~0U, 0);
            const int null = ::open("/dev/null", O_RDONLY);
            while (::dup(null) >= 0) {
            }
            ::close_range(static_cast<unsigned>(limit.rlim_cur) - 32, ~0U, 0);
            ::execl(browser.c_str(), "curl", "-c", script.c_str(), static_cast<char*>(nullptr));
            return 3;
        },
        kHeld);
    ASSERT_GT(hoarder, 0);
    const bool looping = tavrel::testing::eventually(
        [&] {
            return std::filesystem::exists(folder + "/blocked.out") &&
                   lean.answered() >= answeredBefore + 8;
        },
        120s);
    const std::size_t held = testing::descriptorsOf(hoarder);
    const double readCost = descriptorReadNanoseconds(hoarder);
    const std::size_t loopsBefore = lean.answered();
    const pid_t host = testing::hostPid();
    const std::uint64_t hostBefore = testing::cpuTicks(host);
    const std::uint64_t daemonBefore = testing::cpuTicks(webd_->pid());
    const auto started = std::chrono::steady_clock::now();
    const Latency beside = looping ? timedAs(kOtherUser, kLeanAddress, kTimed) : Latency{};
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t connections = lean.answered() - loopsBefore;
    // Processor time per connection, in microseconds (ticks of 10 ms).
    const auto perConnection = [&](std::uint64_t ticks) {
        return static_cast<long long>(ticks * 10000 / std::max<std::size_t>(connections, 1));
    };
    const auto quarterOfHeld = static_cast<long long>(static_cast<double>(held) * readCost / 4000);
    const long long hostCost = perConnection(testing::cpuTicks(host) - hostBefore);
    const long long daemonCost = perConnection(testing::cpuTicks(webd_->pid()) - daemonBefore);

    std::ofstream(folder + "/stop") << "";
    int status = -1;
    const bool ended = tavrel::testing::eventually(
        [&] { return ::waitpid(hoarder, &status, WNOHANG) == hoarder; }, 120s);
    if (!ended) {
        ::kill(hoarder, SIGKILL);
        ::waitpid(hoarder, &status, 0);
    }
    std::filesystem::remove(folder + "/stop");
    std::printf("another user's %d new connections: p50 %lld us, p99 %lld us alone; p50 %lld us, "
                "p99 %lld us (%d made) beside a browser of %zu descriptors; %zu connections in "
                "all in %.1f s, each %lld us of the host's processor time (a quarter of the "
                "browser's descriptors read: %lld us) and %lld us of the daemon's\n",
                kTimed, alone.p50, alone.p99, beside.p50, beside.p99, beside.made, held,
                connections, seconds, hostCost, quarterOfHeld, daemonCost);
    ASSERT_TRUE(looping) << fileText(folder + "/blocked.out");
    EXPECT_GE(held, 15000u);
    EXPECT_TRUE(ended) << "the browser's loops ended once told";
    std::printf("the browser's loops: %s", fileText(folder + "/loops.out").c_str());
    EXPECT_TRUE(fileText(folder + "/blocked.out").starts_with("HTTP/1.1 403 Forbidden"))
        << "the browser's connection was filtered: " << fileText(folder + "/blocked.out");
    EXPECT_EQ(beside.made, kTimed);
    EXPECT_GT(connections, static_cast<std::size_t>(kTimed));
    EXPECT_LT(hostCost, quarterOfHeld) << "us of the host's processor time per connection";
}

// Last: it stops the lookup service.
TEST_F(ReputationRoadTest, WithoutTheLookupServiceRequestsPassAtOnce) {
    delete services_;
    services_ = nullptr;
    // A page that waited for the gone service would wait the broker's 2.5 s.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetchWith(std::string("http://") + kOrigin + "/ok", ""), testing::kPage);
    EXPECT_LT(beyondCurlAlone(started), 2500ms) << "beside curl's own start";
    EXPECT_EQ(fetchWith(kBlockedUrl, ""), testing::kPage) << "fails open";
}

} // namespace
} // namespace tavrel::web
