// The content road end to end, in a network namespace of its own: the real TavrelWebD (its
// bundle's magic file and block-page texts under the root), extension host and TavrelConfigD
// carry a plain user's curl to an origin of ours; TavrelScanD scans on a data set that names the
// standard test file, built here; the real TavrelAntiVirus, as root, fetches the block events by
// ticket and writes them to the product log.
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/tests/zip_builder.h"
#include "platform/notify/distributed_center.h"
#include "web/broker/tests/real_services.h"
#include "web/daemon/tests/origin.h"
#include "web/daemon/tests/reporting_bench.h"
#include "web/daemon/tests/road_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::fileText;

// This address lies in a range reserved for documentation, so it belongs to no real host.
constexpr const char* kOrigin = "198.51.100.10";
constexpr const char* kProductThreat = "Threat: 'Test-File/Standard' in http://198.51.100.10";
constexpr const char* kScanServiceGone =
    "is not running: content passes unscanned until it is back";
constexpr std::size_t kLargeBody = 3u * 1024 * 1024;
constexpr std::size_t kStreamStart = 8192;
constexpr std::size_t kStreamRest = 1000;

// Writes a chunk's length as chunked encoding wants it, in hexadecimal without a prefix: 255 gives
// "ff".
std::string hexSize(std::size_t size) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", size);
    return text;
}

// Each header in `fields` must bring its own line end, because Content-Length follows directly.
// The length counts the body as sent, so for a gzip'd body it is the compressed size.
std::string withLength(const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// MPEG-1 layer III frames of silence, as a radio stream sends them.
std::string mpegFrames(std::size_t size) {
    std::string frames;
    while (frames.size() < size) {
        std::string frame("\xff\xfb\x90\x64", 4);
        // Four header bytes and 413 zeros make a frame of 417 bytes. Whole frames are added until
        // the size is reached, then the end is cut: for 8192 bytes, 20 frames make 8340 and the
        // last 148 bytes go.
        frame.resize(417, '\0');
        frames += frame;
    }
    frames.resize(size);
    return frames;
}

// A stream the test lets end: the origin sends its start, then the rest once released.
class HeldStream {
  public:
    void serve(const testing::Origin::Send& send) {
        // No Content-Length and no chunks: the body lasts until the connection closes, so a proxy
        // can't know its size in advance.
        send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Test Radio\r\n\r\n");
        send(mpegFrames(kStreamStart));
        std::unique_lock lock(mutex_);
        // A release that came earlier ends the wait at once, since the flag is looked at first.
        // The 60 s bound lets the origin's call end even when a failed test never releases it; the
        // rest is then sent all the same.
        released_.wait_for(lock, 60s, [this] { return release_; });
        send(mpegFrames(kStreamRest));
        // Set after the send and under the lock, so finished() can't answer true before the rest
        // has been handed over.
        finished_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag is never taken back, so a later request for the stream is not held.
        release_ = true;
        released_.notify_all();
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    std::mutex mutex_; // guards release_, finished_
    std::condition_variable released_;
    bool release_ = false;
    bool finished_ = false;
};

class ContentRoadTest : public testing::RoadFixture {
  protected:
    // One set of processes serves the whole suite, so a test that changes a setting has to put it
    // back. TavrelWebD starts last, with its bundle in place and the scan service and the block
    // reporting already running.
    static void SetUpTestSuite() {
        setUpRoad();
        const std::string root = root_->path();
        testing::installBundle(TAVREL_WEBD_BUNDLE_SOURCE);
        origin_ = new testing::Origin(kOrigin, 80);
        routeTestFiles();

        loop_ = new RunLoop();
        services_ = new testing::RealServices(
            root, {"", "", TAVREL_SCAND_PATH, TAVREL_CONFIGD_PATH}, *loop_);
        ASSERT_EQ(services_->startScanService(testing::RealServices::Settings::Running), "");
        reporting_ =
            new testing::BlockReporting(start(TAVREL_SCANSERVER_PATH, "antivirus.log"), *loop_);
        ASSERT_TRUE(reporting_->serving()) << fileText(root + "/antivirus.log");
        startWebD();
        // Has to follow startWebD(), which gives the process whose id is needed here.
        origin_->watchProcess(webd_->pid());
    }
    static void TearDownTestSuite() {
        // Comes first so that a serve() still waiting returns now and not at its 60 s bound.
        stream_.release();
        tearDownRoad();
        delete reporting_;
        // Already null when the last test has run, and deleting null does nothing. The loop goes
        // after the two objects that were given a reference to it.
        delete services_;
        delete loop_;
        // The routes belong to the origin and are dropped while it still exists.
        routes_.clear();
        delete origin_;
        delete root_;
    }

    // The standard test file plain, chunked, gzip'd and zipped; a 3 MiB zip that holds it beside
    // padding; a radio stream.
    static void routeTestFiles() {
        const std::string testFile = orvex::dataset::standardTestFile();
        const std::string plain =
            withLength("Content-Type: application/octet-stream\r\n", testFile);
        // Carries no Content-Length: the file's size in hexadecimal precedes its only chunk, and a
        // chunk of size 0 ends the body.
        const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                    hexSize(testFile.size()) + "\r\n" + testFile + "\r\n0\r\n\r\n";
        const std::string gzipped =
            withLength("Content-Type: text/plain\r\nContent-Encoding: gzip\r\n",
                       testing::compressed(testFile, 31));
        std::string padding(kLargeBody, '\0');
        for (std::size_t i = 0; i < padding.size(); ++i) {
            // Gives bytes that vary yet are the same on every run. The cast keeps the low eight
            // bits: index 1 gives 324027, stored as 187, and index 2 gives 648055, stored as 119.
            padding[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        const std::string zip = orvex::testing::buildZip(
            {{"test-file.com", testFile, false}, {"padding.bin", padding, false}});
        large_ = withLength("Content-Type: application/zip\r\n", zip);
        const std::string smallZip =
            withLength("Content-Type: application/zip\r\n",
                       orvex::testing::buildZip({{"test-file.com", testFile, true}}));
        for (const auto& [path, response] : {std::pair{"/eicar", plain},
                                             {"/eicar-chunked", chunked},
                                             {"/eicar-gzip", gzipped},
                                             {"/eicar-zip", smallZip},
                                             {"/large", large_}}) {
            // The list of pairs lives only as long as this loop, while the route answers until the
            // suite ends, so the handler carries its own copy.
            const std::string bytes = response;
            routes_.push_back(
                origin_->route(path, [bytes](const testing::Origin::Send& send) { send(bytes); }));
        }
        routes_.push_back(origin_->route(
            "/radio", [](const testing::Origin::Send& send) { stream_.serve(send); }));
        // Kept to compare with what curl gets when the file passes: headers and body must both be
        // unchanged.
        plain_ = plain;
    }

    static std::string productLog() { return testing::BlockReporting::productLog(); }
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds within = 20s) {
        return reporting_->eventually(condition, within);
    }
    static std::string url(const char* path) { return std::string("http://") + kOrigin + path; }
    // All three parts are needed. The status alone would fit other refusals; the page's code and
    // the threat's name show that the scan's verdict caused it.
    static bool isScanBlockPage(const std::string& response) {
        return response.starts_with("HTTP/1.1 403 Forbidden\r\n") &&
               response.find("BLOCK_SCAN") != std::string::npos &&
               response.find("Test-File/Standard") != std::string::npos;
    }

    static inline testing::Origin* origin_ = nullptr;
    // The suite's routes, for as long as its origin.
    static inline std::vector<testing::Origin::Route> routes_;
    static inline RunLoop* loop_ = nullptr;
    static inline testing::RealServices* services_ = nullptr;
    static inline testing::BlockReporting* reporting_ = nullptr;
    static inline HeldStream stream_;
    static inline std::string plain_;
    static inline std::string large_;
};

// The four blocks fall within one batch of the block-event service: one ticket, four records.
TEST_F(ContentRoadTest, TheTestFileIsBlockedPlainChunkedGzippedAndZipped) {
    const std::vector<std::string> paths = {"/eicar", "/eicar-chunked", "/eicar-gzip",
                                            "/eicar-zip"};
    // The suite shares one reporting object, and other tests cause blocks too. Only tickets from
    // this index on belong to this test.
    const std::size_t ticketsBefore = reporting_->tickets.tickets.size();
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        // The pages are fetched one after the other, so the records must come in the order of
        // `paths`.
        const std::string response = fetch(url(path.c_str()));
        EXPECT_TRUE(isScanBlockPage(response)) << path << ": " << response.substr(0, 400);
        EXPECT_TRUE(origin_->proxied()[path]) << path;
    }
    auto line = [](const std::string& path) {
        return std::string(kProductThreat) + path + " blocked";
    };
    ASSERT_TRUE(eventually(
        [&] {
            // Read afresh at each look, because the product adds its lines while the test waits.
            const std::string log = productLog();
            return std::all_of(paths.begin(), paths.end(),
                               [&](const std::string& path) { return countOf(log, line(path)); });
        },
        10s))
        << productLog() << fileText(root_->path() + "/antivirus.log");
    // The ten seconds run from before the first fetch, so they cover the four pages as well as the
    // wait for the log.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string log = productLog();
    for (const std::string& path : paths) {
        // The wait above is content with one line or more; this demands exactly one, so a block
        // logged twice fails.
        EXPECT_EQ(countOf(log, line(path)), 1u) << log;
        EXPECT_NE(testing::lineAround(log, log.find(line(path))).find("com.tavrel.netsift: "),
                  std::string::npos)
            << log;
    }

    ASSERT_TRUE(
        eventually([&] { return reporting_->tickets.tickets.size() > ticketsBefore; }, 10s));
    std::vector<std::string> blocked;
    for (std::size_t i = ticketsBefore; i < reporting_->tickets.tickets.size(); ++i) {
        const std::optional<pl::Array> records =
            reporting_->blockEventsForTicket(reporting_->tickets.tickets[i]);
        ASSERT_TRUE(records);
        for (const pl::Value& value : *records) {
            const pl::Dictionary* record = value.ifDictionary();
            ASSERT_TRUE(record);
            // A missing key reads as empty text, so it shows up as a plain mismatch in the checks
            // below.
            auto text = [&](const char* key) {
                const auto found = record->find(key);
                return found == record->end() ? std::string() : found->second.stringOr("");
            };
            EXPECT_EQ(text("detectionType"), "content");
            EXPECT_EQ(text("ruleID"), "0");
            EXPECT_EQ(text("threatName"), "Test-File/Standard");
            blocked.push_back(text("blockedSite"));
        }
    }
    std::vector<std::string> expected;
    for (const std::string& path : paths) {
        expected.push_back(url(path.c_str()));
    }
    // Comparing the whole lists checks the order too, and lets neither a missing nor a doubled
    // record through.
    EXPECT_EQ(blocked, expected);
    EXPECT_EQ(fetch(url("/ok")), testing::kPage);
}

// Over the scan limit by its Content-Length: it flows as it comes, never scanned. Scanned, the
// zip's member would have been found and the response blocked, as /eicar-zip is.
TEST_F(ContentRoadTest, ABodyOverTheLimitPassesUnscanned) {
    const std::string response = fetch(url("/large"));
    // The sizes are compared first because a failure then prints two numbers. The comparison below
    // is wrapped in a bool so that a failure doesn't print 3 MiB of zip.
    EXPECT_EQ(response.size(), large_.size());
    EXPECT_TRUE(response == large_) << "passed unchanged";
}

TEST_F(ContentRoadTest, AStreamFlowsBeforeTheOriginFinishes) {
    // Where the plain user's curl may write.
    const std::string folder = root_->path() + "/radio";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId),
              0);
    const std::string output = folder + "/radio.out";
    // Runs beside the test, unlike fetch(), because the stream must be released while curl is
    // still reading. With -N curl writes what it gets without buffering, so the file's size shows
    // how much has arrived.
    const auto curl = tavrel::testing::ChildProcess::start(
        {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
         root_->path() + "/bin/curl", "-s", "-N", "--max-time", "60", "-o", output, url("/radio")});
    ASSERT_TRUE(curl);
    auto received = [&] {
        std::error_code error;
        // Until curl has created the file the size call fails; with an error code that counts as 0
        // bytes and doesn't throw.
        const auto size = std::filesystem::file_size(output, error);
        return error ? std::uintmax_t{0} : size;
    };
    EXPECT_TRUE(eventually([&] { return received() >= kStreamStart; }, 20s)) << received();
    // The start has arrived while the origin still holds the rest, so the proxy didn't wait for
    // the end of the body.
    EXPECT_FALSE(stream_.finished());
    stream_.release();
    // The file holds the body without headers, so the end is exactly 8192 + 1000 = 9192 bytes.
    EXPECT_TRUE(eventually([&] { return received() == kStreamStart + kStreamRest; }, 20s))
        << received();
    EXPECT_TRUE(origin_->proxied()["/radio"]);
}

TEST_F(ContentRoadTest, WithScanningOffTheTestFilePasses) {
    setSetting("WebProtectionScanningEnabled", pl::Value(false));
    // The daemon learns of the change some time after it is made, so the page is fetched again
    // until the new behaviour shows.
    EXPECT_TRUE(eventually([] { return fetch(url("/eicar")) == plain_; }, 20s));
    // Put back for the tests that follow, which use the same daemon; the wait makes sure that it
    // has taken effect.
    setSetting("WebProtectionScanningEnabled", pl::Value(true));
    EXPECT_TRUE(eventually([] { return isScanBlockPage(fetch(url("/eicar"))); }, 20s));
}

#ifdef TAVREL_CHROMIUM
TEST_F(ContentRoadTest, ChromiumGetsTheBlockPage) {
    const std::string home = root_->path() + "/chromium-home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId),
              0);
    const std::string dom =
        testing::run("HOME=" + home +
                     " setpriv --reuid 65534 --regid 65534 --clear-groups " TAVREL_CHROMIUM
                     " --headless --no-sandbox --disable-gpu --dump-dom " +
                     url("/eicar") + " 2>/dev/null");
    EXPECT_NE(dom.find("BLOCK_SCAN"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Test-File/Standard"), std::string::npos);
}
#endif

// The first page a freshly started TavrelScanD is asked to scan is scanned, as in the demo, where
// the scan service starts just before the first page. TAVREL_FIRST_REQUEST_ROUNDS sets the rounds.
TEST_F(ContentRoadTest, EachFreshlyStartedScanServiceScansItsFirstPage) {
    const char* configured = std::getenv("TAVREL_FIRST_REQUEST_ROUNDS");
    // Ten rounds unless the variable is set. Text that isn't a number counts as 0, and then no
    // round runs.
    const int rounds = configured ? std::atoi(configured) : 10;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(services_->restartScanService(), "") << "round " << round;
        // One fetch right after the restart, with no retry: a retry would hide a first page that
        // passed unscanned.
        const std::string response = fetch(url("/eicar"));
        ASSERT_TRUE(isScanBlockPage(response)) << "round " << round << ":\n"
                                               << response.substr(0, 300) << "\n"
                                               << fileText(root_->path() + "/webd.log");
    }
}

// Last: it stops TavrelScanD.
TEST_F(ContentRoadTest, WithoutTheScanServiceTheTestFilePassesAtOnce) {
    // The log runs over the whole suite, so the test compares counts before and after.
    const std::size_t goneBefore = countOf(fileText(root_->path() + "/webd.log"), kScanServiceGone);
    delete services_;
    // The suite's teardown deletes this pointer again, so it must be null by then.
    services_ = nullptr;
    // A page that waited for the gone service would wait the broker's 2.5 s.
    for (int i = 0; i < 2; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch(url("/eicar")), plain_) << "fails open";
        // The limit lies below the broker's 2.5 s, so a page that had waited for the service would
        // fail here.
        EXPECT_LT(beyondCurlAlone(started), 2s) << "beside curl's own start";
    }
    // Two pages went by but just one line was added: the absence is logged once, not for each
    // page.
    EXPECT_EQ(countOf(fileText(root_->path() + "/webd.log"), kScanServiceGone), goneBefore + 1)
        << fileText(root_->path() + "/webd.log");
}

} // namespace
} // namespace tavrel::web
