// The vendor road end to end, in a network namespace of its own: TavrelAutoUpdate (linked with
// the update library stand-in), TavrelConfigD (the vendor credentials), TavrelAntiVirus (the
// product log), Vigimon and TavrelScanD as children under one temporary root, and the loopback
// server over TLS on the installed-product description's URL, serving the vendor layout that
// the repository builder writes. Root only.
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/run/tests/main_road_fixture.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/settings_service.h"
#include "platform/paths/paths.h"

#include <regex>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecure = "/var/run/com.tavrel.dzr.ipcs";
constexpr const char* kTag = "RECOMMENDED";

class VendorRoadTest : public MainRoadTest {
  public:
    void SetUp() override {
        MainRoadTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The daemon and the library verify the server against the root prefix's bundle.
        fs::create_directories(in("/etc/ssl/certs"));
        std::ofstream(in("/etc/ssl/certs/ca-certificates.crt")) << sharedPki().root().pem();
        vendorFolder_ = builder().writeVendorRepository(in("/vendor"), productID(), kTag, &error_);
        ASSERT_FALSE(vendorFolder_.empty()) << error_;
        vendor_ = std::make_unique<updateserver::UpdateTestServer>(updateserver::ServerOptions{
            .folder = in("/vendor"),
            .tls = updateserver::issueLoopbackIdentity(sharedPki().root().certificate.get(),
                                                       sharedPki().root().key.get())});
        ASSERT_TRUE(vendor_->start(&error_)) << error_;
        pl::Value description = builder().productDescription();
        description.ifDictionary()->insert_or_assign("URL", pl::Value(vendor_->origin() + "/"));
        ASSERT_TRUE(pl::writeFile(in(paths::kProductDescription), description, pl::Format::Xml));
        ASSERT_TRUE(pl::writeFile(in(paths::kProductInfo),
                                  pl::Value(pl::Dictionary{{"ProductVersion", pl::Value("1.0.0")}}),
                                  pl::Format::Xml));
        useVendorPrimary("");
    }

    static std::string productID() {
        const std::string_view guid = updatetest::kTestProductGuid;
        return std::string(guid.substr(1, guid.size() - 2));
    }

    // The update settings: the vendor server first, then `secondaryKeys`.
    void useVendorPrimary(const std::string& secondaryKeys) {
        writeSettings("/Library/Preferences/com.tavrel.dzr.plist",
                      "<key>PrimaryServerType</key><integer>0</integer>"
                      "<key>PrimaryServerProxy</key><integer>2</integer>" +
                          secondaryKeys);
    }

    // TavrelConfigD with the vendor credentials, TavrelAntiVirus for the product log, and with
    // `engines` Vigimon and TavrelScanD; then the update daemon, idle.
    void startVendorProduct(bool engines) {
        if (engines) {
            ASSERT_NO_FATAL_FAILURE(startProduct());
        } else {
            ASSERT_NO_FATAL_FAILURE(startSettings());
            scanServer_ = testing::ChildProcess::start({TAVREL_SCAN_SERVER});
            ASSERT_TRUE(scanServer_);
            ASSERT_TRUE(eventually([&] { return fs::exists(in("/var/run/com.tavrel.kvq.ipcs")); }));
        }
        ASSERT_TRUE(updatetest::setPrimaryServerCredentials("customer", "s3cret", 20s));
        const std::optional<GWStatusRecord> shown = startAutoUpdate(0s);
        ASSERT_TRUE(shown);
        shown_ = *shown;
    }

    // An update-now run followed to its finished state.
    std::vector<GWStatusRecord> runNow() {
        EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
        std::vector<GWStatusRecord> seen = follow(shown_);
        if (!seen.empty()) {
            shown_ = seen.back();
        }
        return seen;
    }

    // The product log's lines from the update daemon, as they were sent.
    std::vector<std::string> updateLines() const {
        std::vector<std::string> lines;
        std::istringstream log(productLog());
        const std::string prefix = "com.tavrel.autoupdate: ";
        for (std::string line; std::getline(log, line);) {
            if (line.starts_with(prefix)) {
                lines.push_back(line.substr(prefix.size()));
            }
        }
        return lines;
    }

    // The time-stamped lines of the library path, without their time.
    std::vector<std::string> stampedLines() const {
        static const std::regex stamped(
            "(.*) at [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-3][0-9] [A-Z][a-z]+ [0-9]{4}");
        std::vector<std::string> found;
        for (const std::string& line : updateLines()) {
            std::smatch parts;
            if (std::regex_match(line, parts, stamped)) {
                found.push_back(parts[1]);
            }
        }
        return found;
    }

    bool logged(const std::string& line) const {
        const std::vector<std::string> lines = updateLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string indexTarget() const { return "/" + productID() + "/" + kTag + "/index"; }

    // The vendor folder's files as the distribution holds them: all but the index.
    std::map<std::string, std::string> distributionOfVendor() const {
        std::map<std::string, std::string> tree = treeOf(vendorFolder_);
        tree.erase("index");
        return tree;
    }

    bool fitwellRan() const {
        return receiptVersion() == "8.0.1" || fs::exists(in(fitwell::kStatusFile));
    }

    std::string vendorFolder_;
    std::unique_ptr<updateserver::UpdateTestServer> vendor_;
    GWStatusRecord shown_{};
};

TEST_F(VendorRoadTest, PrimaryVendorServerInstallsAndBothEnginesLoadTheNewData) {
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(true));
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/new.bin") == 0; }));
    EXPECT_EQ(webScanThreat("before", kNewContent), "");

    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(statesOf(seen), (std::vector<std::int32_t>{kGWStateChecking, kGWStateWnpxDownloading,
                                                         kGWStateInstalling, kGWStateUpdated}));
    GWTransfer grown{};
    for (const GWStatusRecord& record : seen) {
        if (record.state == kGWStateWnpxDownloading) {
            const GWTransfer& now = record.information.download;
            EXPECT_EQ(now.current, now.total);
            EXPECT_EQ(now.file, now.files);
            EXPECT_GE(now.current, grown.current);
            EXPECT_GE(now.files, grown.files);
            grown = now;
        }
    }
    EXPECT_GT(grown.files, 0);
    EXPECT_GT(grown.current, 0);
    EXPECT_EQ(seen.back().server.type, kGWServerPrimaryVendor);

    EXPECT_EQ(treeOf(cache()), distributionOfVendor());
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
    EXPECT_EQ(receiptVersion(), "8.0.1");
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = stampedLines();
        return lines == std::vector<std::string>{"Updating catalogue information",
                                                 "Catalogue updated",
                                                 "Download started",
                                                 "Download completed",
                                                 "Update started",
                                                 "Update completed"};
    })) << productLog();
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/new.bin") == EPERM; }));
    EXPECT_TRUE(eventually([&] { return webScanThreat("after", kNewContent) == "Test.New"; }));

    // Every request of the library went with the vendor credentials.
    bool indexAsked = false;
    for (const updateserver::LoggedRequest& request : vendor_->requests()) {
        indexAsked = indexAsked || request.target == indexTarget();
        if (request.target.starts_with("/" + productID() + "/")) {
            EXPECT_EQ(request.header("Authorization"), "Basic Y3VzdG9tZXI6czNjcmV0")
                << request.target;
        }
    }
    EXPECT_TRUE(indexAsked);
}

TEST_F(VendorRoadTest, DistributionEqualToTheCacheIsUpToDateAndNothingIsInstalled) {
    for (const auto& [path, bytes] : distributionOfVendor()) {
        fs::create_directories(fs::path(cache() + "/" + path).parent_path());
        ASSERT_TRUE(updatetest::writeWholeFile(cache() + "/" + path, bytes));
    }
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(false));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateUpToDate);
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = stampedLines();
        return !lines.empty() && lines.back() == "Software is up-to-date";
    })) << productLog();
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    EXPECT_FALSE(fitwellRan());
}

// A cancel while the library downloads: the next file's report gets the stop answer, the run
// shows Cancelled at once, and the library fetches nothing more (the next run's first request
// follows the cancelled run's last one).
TEST_F(VendorRoadTest, CancelDuringTheDownloadEndsTheRunAndTheLibrary) {
    // Each file takes half a second, so the run is still downloading when the cancel comes.
    std::size_t files = 0;
    for (const auto& [path, bytes] : distributionOfVendor()) {
        vendor_->script("/" + productID() + "/" + kTag + "/" + path,
                        {.bytesPerSecond = std::max<std::size_t>(bytes.size() * 2, 1)});
        ++files;
    }
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(false));
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    GWStatusRecord known = shown_;
    ASSERT_TRUE(eventually(
        [&] {
            known = gw_get_status(kWorld, known, 1s).value_or(known);
            return known.state == kGWStateWnpxDownloading && known.information.download.files > 0;
        },
        30s));
    const auto cancelled = Clock::now();
    ASSERT_EQ(gw_send_command(kSecure, kGWCancelUpdate, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually(
        [&] {
            known = gw_get_status(kWorld, known, 1s).value_or(known);
            return known.state == kGWStateCancelled;
        },
        5s));
    const auto took = Clock::now() - cancelled;
    EXPECT_LT(took, 1500ms) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(dataVersionInForce(), "1.0.0");

    for (const auto& [path, bytes] : distributionOfVendor()) {
        vendor_->script("/" + productID() + "/" + kTag + "/" + path, {});
    }
    const std::size_t before = vendor_->requests().size();
    shown_ = known;
    const std::vector<GWStatusRecord> again = runNow();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().state, kGWStateUpdated);
    const std::vector<updateserver::LoggedRequest> requests = vendor_->requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].target, "/tavrel/av8/server.txt");
    std::size_t firstRunFiles = 0;
    for (std::size_t i = 0; i < before; ++i) {
        firstRunFiles += requests[i].target.starts_with("/" + productID() + "/") &&
                                 requests[i].target != indexTarget()
                             ? 1
                             : 0;
    }
    EXPECT_LT(firstRunFiles, files);
}

TEST_F(VendorRoadTest, RepositoryFaultsFailTheVendorServer) {
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(false));
    const std::string manifest = vendorFolder_ + "/manifest.dat";
    const std::string manifestBytes = updatetest::readWholeFile(manifest);
    const std::string index = vendorFolder_ + "/index";
    const std::string indexBytes = updatetest::readWholeFile(index);
    const struct {
        const char* name;
        std::function<void()> fault;
        std::int32_t state;
        std::int32_t word;
        std::string error; // the "Error: " line's text
    } cases[] = {
        {"no index", [&] { fs::remove(index); }, kGWStateDownloadError,
         kGWDownloadErrorNoCredentials, "The repository has no index for this product"},
        {"a file missing", [&] { fs::remove(manifest); }, kGWStateDownloadError,
         kGWDownloadErrorURLInvalid, "The repository answered with an error"},
        {"a file altered", [&] { std::ofstream(manifest, std::ios::app) << "altered"; },
         kGWStateDownloadError, kGWDownloadErrorURLInvalid,
         "A downloaded file does not match the index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        const std::vector<GWStatusRecord> seen = runNow();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().state, c.state);
        EXPECT_EQ(seen.back().information.word, c.word);
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> lines = stampedLines();
            return !lines.empty() && lines.back() == "Error: " + c.error;
        })) << productLog();
        ASSERT_TRUE(updatetest::writeWholeFile(manifest, manifestBytes));
        ASSERT_TRUE(updatetest::writeWholeFile(index, indexBytes));
    }
    // The check's failure also logs the library's details, seven blanks in.
    EXPECT_TRUE(logged("       " + vendor_->origin() + indexTarget() + ": HTTP status 404"))
        << productLog();
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    EXPECT_FALSE(fitwellRan());
}

// A payload file changed after signing, the index made again to match: the library's checks
// pass, and the package's signed manifest refuses it before the install helper runs.
TEST_F(VendorRoadTest, TamperedDistributionFailsVerificationAndFitwellIsNotRun) {
    std::string payloadFile;
    for (const auto& entry : fs::recursive_directory_iterator(vendorFolder_ + "/Contents")) {
        if (entry.is_regular_file() &&
            entry.path().string().find("/Payload/") != std::string::npos) {
            payloadFile = entry.path();
        }
    }
    ASSERT_FALSE(payloadFile.empty());
    std::ofstream(payloadFile, std::ios::app) << "tampered";
    ASSERT_TRUE(updatetest::writeVendorIndex(vendorFolder_, "8.0.1", &error_)) << error_;
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(false));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateUpdateError);
    EXPECT_EQ(seen.back().information.word, 1);
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    EXPECT_FALSE(fitwellRan());
}

TEST_F(VendorRoadTest, FailingPrimaryVendorGoesOnToTheSecondaryHttpServer) {
    fs::remove(vendorFolder_ + "/index");
    useVendorPrimary("<key>SecondaryServer</key><true/>"
                     "<key>SecondaryServerType</key><integer>1</integer>"
                     "<key>SecondaryServerURL</key><string>" +
                     server_->origin() +
                     "/</string><key>SecondaryServerProxy</key><integer>2</integer>");
    ASSERT_NO_FATAL_FAILURE(startVendorProduct(false));
    const std::vector<GWStatusRecord> seen = runNow();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, kGWStateUpdated);
    EXPECT_EQ(seen.back().server.type, kGWServerSecondaryHttp);
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> entries = updateEntries();
        return std::find(entries.begin(), entries.end(),
                         "com.tavrel.autoupdate: Error:\tCould not contact primary server") !=
               entries.end();
    })) << productLog();
    EXPECT_EQ(treeOf(cache()), treeOf(served() + "/" + builder().recipe().cid));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
}

} // namespace
} // namespace tavrel::autoupdate
