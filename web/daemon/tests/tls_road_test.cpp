// HTTPS through the web protection, end to end in a network namespace of its own: the real
// TavrelWebD (with the web extension's host and TavrelConfigD), TavrelNQXD on the reference
// lookup server, the scan server TavrelAntiVirus (which writes block reports to the product
// log), and HTTPS origins of ours. Plain users' connections to port 443 are redirected; curl
// runs as one of them.
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/ipc/connection.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "web/broker/tests/real_services.h"
#include "web/daemon/tests/road_support.h"
#include "web/testsupport/tls_origin.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;

// Served from the loopback interface, where SetUpTestSuite puts it, as the origin for both
// good.test and bad.test; only the name tells an allowed fetch from a blocked one here.
constexpr const char* kOrigin = "198.51.100.10";
// An address the lookup service rates high risk, with an HTTPS origin of its own.
constexpr const char* kBadAddress = "198.51.100.66";
// The reference server's query names: bad.test as a URL, 198.51.100.66 as an address.
constexpr const char* kBadNameQuery = "onq.grfg.w";
constexpr const char* kBadAddressQuery = "66.100.51.198.ip";
constexpr const char* kHighRisk = "w h 0 12 1f Trojan.Web";

using testing::CommandRun;
using testing::fileText;
using testing::hostPid;
using testing::runCommand;

// Counts matches that do not overlap, since each search resumes after the whole of the last match:
// "aa" is found twice in "aaaa". The part must not be empty, or the search would not move on.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// One set of daemons and origins serves the whole suite, so the product log and the origins'
// counters carry over from test to test. A test that checks a counter shared with others compares
// it with a value taken at its own start.
class TLSRoadTest : public ::testing::Test {
  protected:
    // Each step builds on those before it, and a failed ASSERT returns at once; the pointers not
    // yet set then stay null, which TearDownTestSuite can delete.
    static void SetUpTestSuite() {
        ASSERT_EQ(::geteuid(), 0u) << "the road needs root (nftables), as CI has";
        // With "replace" the command also succeeds when the address is already there, where "add"
        // would fail.
        ASSERT_EQ(std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo && "
                              "ip addr replace 198.51.100.66/32 dev lo"),
                  0);
        root_ = new tavrel::testing::ScopedRoot();
        const std::string root = root_->path();
        // curl runs as uid 65534 and has to pass through this folder to reach its program and the
        // CA files.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        for (const char* folder : {"/var/run", "/Library/Extensions", "/Library/Logs", "/bin",
                                   "/Library/Tavrel Anti-Virus"}) {
            std::filesystem::create_directories(root + folder);
        }
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // before it is made executable. Its exec leaves the host in the shell's own process, and
        // its errors go to a log that a failed set-up prints.
        std::ofstream(root + "/Library/Extensions/com.tavrel.nke.hkb")
            << "#!/bin/sh\nexec " << TAVREL_HKB_HOST << " \"$@\" 2>>" << root << "/hkb.log\n";
        ::chmod((root + "/Library/Extensions/com.tavrel.nke.hkb").c_str(), 0755);
        std::filesystem::copy_file("/usr/bin/curl", root + "/bin/curl");
        ::chmod((root + "/bin").c_str(), 0755);

        // The second origin answers for good.test alone, so a fetch from it can be blocked for its
        // address but not for its name.
        origin_ = new testing::TlsOrigin(kOrigin, 443, {"good.test", "bad.test"});
        badAddressOrigin_ = new testing::TlsOrigin(kBadAddress, 443, {"good.test"});
        ASSERT_TRUE(origin_->writeCa(root + "/origin-ca.pem"));
        ASSERT_TRUE(badAddressOrigin_->writeCa(root + "/bad-address-ca.pem"));

        orvex::dataset::Description description;
        description.files.push_back({"main.jdf", "", "", {"threat|Trojan.Plain|pattern:00ff|"}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root, &error)) << error;

        loop_ = new RunLoop();
        services_ = new testing::RealServices(
            root, {TAVREL_NQXD_PATH, TAVREL_NQX_REFERENCE_SERVER, "", TAVREL_CONFIGD_PATH}, *loop_);
        ASSERT_EQ(services_->startLookupService({{kBadNameQuery, pl::Value(kHighRisk)},
                                                 {kBadAddressQuery, pl::Value(kHighRisk)}}),
                  "");
        // The static pointers take ownership here and TearDownTestSuite deletes them, in an order
        // it chooses.
        configd_ = start(TAVREL_CONFIGD_PATH, "configd.log").release();
        ASSERT_TRUE(tavrel::testing::eventually([] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        }));
        scanServer_ = start(TAVREL_SCAN_SERVER_PATH, "scanserver.log").release();
        webd_ = start(TAVREL_WEBD_PATH, "webd.log").release();
        // The redirect rule appears once the daemon has attached and handed over its port. A fetch
        // before that would go straight to the origin, and the blocking tests would see a page.
        ASSERT_TRUE(tavrel::testing::eventually(
            [] {
                return runCommand("nft list table inet tavrel_netsift 2>/dev/null")
                           .output.find("redirect to") != std::string::npos;
            },
            20s))
            << fileText(root + "/webd.log") << fileText(root + "/hkb.log");
    }
    // The web daemon goes before the services it talks to, the run loop after the services built
    // on it, and the root last, since the logs and programs lie in it. The extension's host is no
    // child held here, so it is ended by its process number.
    static void TearDownTestSuite() {
        delete webd_;
        delete scanServer_;
        delete configd_;
        if (const pid_t host = hostPid(); host != 0) {
            ::kill(host, SIGTERM);
        }
        delete services_;
        delete loop_;
        delete origin_;
        delete badAddressOrigin_;
        delete root_;
    }

    // exec replaces the shell, so the child's process number is that of the program itself, as
    // webdAlive() needs. The root must exist already, for the log is opened in it.
    static std::unique_ptr<tavrel::testing::ChildProcess> start(const std::string& program,
                                                                const std::string& log) {
        return tavrel::testing::ChildProcess::start(
            {"/bin/sh", "-c", "exec '" + program + "' 2>>" + root_->path() + "/" + log});
    }

    // curl as the plain user: https://<name>/<path> at address, trusting the origin's CA.
    static CommandRun fetch(const std::string& name, const std::string& address,
                            const std::string& ca, const std::string& path = "/") {
        // --resolve ties the name to the address without a name service, and -i with --raw keeps
        // the headers and the undecoded body, so that the output can be compared with the origin's
        // whole response.
        return runCommand("setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() +
                          "/bin/curl -s --raw -i --max-time 20 --cacert " + root_->path() + "/" +
                          ca + " --resolve " + name + ":443:" + address + " https://" + name +
                          path);
    }

    static std::string productLog() {
        return fileText(root_->path() + "/Library/Logs/Tavrel Anti-Virus.log");
    }

    // Signal 0 delivers nothing; kill only reports whether the process can be signalled.
    static bool webdAlive() { return ::kill(webd_->pid(), 0) == 0; }

    static inline tavrel::testing::ScopedRoot* root_ = nullptr;
    static inline testing::TlsOrigin* origin_ = nullptr;
    static inline testing::TlsOrigin* badAddressOrigin_ = nullptr;
    static inline RunLoop* loop_ = nullptr;
    static inline testing::RealServices* services_ = nullptr;
    static inline tavrel::testing::ChildProcess* configd_ = nullptr;
    static inline tavrel::testing::ChildProcess* scanServer_ = nullptr;
    static inline tavrel::testing::ChildProcess* webd_ = nullptr;
};

// Equal output shows that nothing was added or altered on the way, and the last name seen shows
// that the origin was still told which host was wanted.
TEST_F(TLSRoadTest, AnAllowedNameLoadsUnchanged) {
    const CommandRun got = fetch("good.test", kOrigin, "origin-ca.pem");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.output, origin_->response("/"));
    EXPECT_EQ(origin_->namesSeen().back(), "good.test");
}

TEST_F(TLSRoadTest, ABlockedNameEndsInAConnectionErrorAndOneReport) {
    // Taken before the fetch, because earlier tests have completed handshakes with this origin; an
    // unchanged count shows the block came before a handshake was done.
    const int handshakes = origin_->handshakes();
    const CommandRun got = fetch("bad.test", kOrigin, "origin-ca.pem");
    EXPECT_NE(got.status, 0);
    EXPECT_EQ(got.output, "") << "not one byte of a page";
    EXPECT_EQ(origin_->handshakes(), handshakes);
    // The server's side of the connection is closed too, long before the origin would give up.
    const auto blocked = std::chrono::steady_clock::now();
    EXPECT_TRUE(tavrel::testing::eventually([] { return origin_->openConnections() == 0; }, 15s));
    RecordProperty("server_side_closed_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - blocked)
                                        .count()));
    const std::string line = "Malicious Website: 'https://bad.test' blocked";
    // The report passes through another process to the log, so it is waited for; the exact count
    // below then fails if the same block was reported twice.
    EXPECT_TRUE(tavrel::testing::eventually([&] { return countOf(productLog(), line) != 0; }, 10s))
        << productLog() << fileText(root_->path() + "/webd.log")
        << services_->logText("nqx-reference-server.log")
        << fileText(root_->path() + "/scanserver.log");
    EXPECT_EQ(countOf(productLog(), line), 1u) << productLog();
    EXPECT_NE(productLog().find("com.tavrel.netsift"), std::string::npos) << productLog();
    EXPECT_TRUE(webdAlive());
}

TEST_F(TLSRoadTest, AHighRiskAddressOverTLSIsClosed) {
    // The name is one that loads from kOrigin, so the address alone can be the reason for the
    // refusal.
    const CommandRun got = fetch("good.test", kBadAddress, "bad-address-ca.pem");
    EXPECT_NE(got.status, 0);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(badAddressOrigin_->handshakes(), 0);
    EXPECT_TRUE(webdAlive());
    // The daemon carries the next connection as before.
    EXPECT_EQ(fetch("good.test", kOrigin, "origin-ca.pem").output, origin_->response("/"));
}

} // namespace
} // namespace tavrel::web
