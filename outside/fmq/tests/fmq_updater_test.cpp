// The update library against the loopback server, in process: the index decides the check and
// the download, nothing is written outside the distribution directory, cancels are seen between
// chunks and during stalls, a stalled repository is given up, and the proxy, the credentials and
// the peer verification are those of the configuration.
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/testsupport/test_pki.h"
#include "outside/fmq/fmq_index.h"
#include "outside/fmq/fmq_transfer.h"
#include "outside/fmq/updater_wrapper.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <set>

namespace tavrel::fmq {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using updateserver::BodyFault;
using updateserver::PathScript;
using updateserver::ServerOptions;
using updateserver::UpdateTestServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kProduct = "P-1";
constexpr const char* kTag = "RECOMMENDED";

const updatetest::TestPki& pki() {
    static const updatetest::TestPki made;
    return made;
}

std::array<std::uint8_t, 32> sha256Of(const std::string& bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string basic(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// What the callback saw; it cancels once it has seen `cancelAfter` events.
struct Events {
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    std::size_t cancelAfter = 0; // 0: never
};

int recordEvent(UpdaterWrapper* /*wrapper*/, void* user, const char* event, std::uint64_t bytes) {
    auto* events = static_cast<Events*>(user);
    events->seen.emplace_back(event, bytes);
    return events->cancelAfter != 0 && events->seen.size() >= events->cancelAfter ? 0 : 1;
}

const std::map<std::string, std::string> kFiles = {
    {"manifest.dat", "the manifest"},
    {"tvcatalog.bin", "the catalogue"},
    {"Contents/Packages/TavrelAV.mpkg/Contents/Info.plist", "<plist/>"},
};

class FMQUpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The loopback server writes its TLS records with write(): a client that refuses the
        // handshake must not end the test program, as it does not end the daemon.
        static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
        fs::create_directories(folder());
        server_ = start({});
    }
    void TearDown() override { fmq_set_stall_limit(kFMQStallLimit); }

    std::string served() const { return root_.path() + "/served"; }
    std::string folder() const { return served() + "/" + kProduct + "/" + kTag; }
    std::string distribution() const { return root_.path() + "/warehouse/CID"; }
    std::string target(const std::string& path) const {
        return std::string("/") + kProduct + "/" + kTag + "/" + path;
    }

    std::unique_ptr<UpdateTestServer> start(ServerOptions options) {
        options.folder = served();
        auto server = std::make_unique<UpdateTestServer>(std::move(options));
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        return server;
    }

    // The files into the repository; answers the index that lists them as they are.
    FMQIndex publish(const std::map<std::string, std::string>& files, const std::string& version) {
        FMQIndex index;
        index.version = version;
        for (const auto& [path, bytes] : files) {
            fs::create_directories(fs::path(folder() + "/" + path).parent_path());
            EXPECT_TRUE(updatetest::writeWholeFile(folder() + "/" + path, bytes)) << path;
            index.entries.push_back({path, bytes.size(), sha256Of(bytes)});
        }
        return index;
    }
    void writeIndex(const std::string& text) {
        ASSERT_TRUE(updatetest::writeWholeFile(folder() + "/index", text));
    }

    pl::Dictionary configuration(const std::string& origin,
                                 std::optional<std::string> localVersion = "1.0") const {
        pl::Dictionary configuration{
            {kFMQDistributionDirectory, pl::Value(distribution())},
            {kFMQRepository, pl::Value(origin + "/")},
            {kFMQRepositoryName, pl::Value("wnpx.live")},
            {kFMQProductIDs, pl::Value(kProduct)},
            {kFMQAlwaysUse, pl::Value(kTag)},
            {kFMQCredentials, pl::Value(pl::Dictionary{{"username", pl::Value("customer")},
                                                       {"password", pl::Value("secret")}})},
        };
        if (localVersion) {
            configuration.insert_or_assign(kFMQLocalVersion, pl::Value(*localVersion));
        }
        return configuration;
    }

    std::unique_ptr<UpdaterWrapper> wrapper(const pl::Dictionary& configuration) {
        events_ = {};
        std::unique_ptr<UpdaterWrapper> made = UpdaterWrapper::initWithConfiguration(configuration);
        made->progressUser(&events_);
        made->callback(recordEvent);
        return made;
    }

    std::map<std::string, std::string> distributed() const {
        std::map<std::string, std::string> tree;
        std::error_code error;
        for (auto walk = fs::recursive_directory_iterator(distribution(), error);
             walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            if (walk->is_regular_file()) {
                tree[fs::relative(walk->path(), distribution()).string()] =
                    updatetest::readWholeFile(walk->path().string());
            }
        }
        return tree;
    }

    // Everything below the test root except the repository.
    std::set<std::string> written() const {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            const std::string relative = fs::relative(entry.path(), root_.path()).string();
            if (!relative.starts_with("served")) {
                found.insert(relative);
            }
        }
        return found;
    }

    std::size_t askedFor(const std::string& path) const {
        std::size_t count = 0;
        for (const updateserver::LoggedRequest& request : server_->requests()) {
            count += request.target.ends_with(target(path)) ? 1 : 0;
        }
        return count;
    }

    testing::ScopedRoot root_;
    std::unique_ptr<UpdateTestServer> server_;
    Events events_;
};

TEST_F(FMQUpdaterTest, TheIndexDecidesTheCheckAndTheDownload) {
    const std::string info = "Contents/Packages/TavrelAV.mpkg/Contents/Info.plist";
    const std::string escapee = "../escaped";
    const std::string absolute = root_.path() + "/absolute";
    const struct {
        const char* name;
        std::optional<std::string> localVersion;
        std::function<void(FMQIndex&)> edit; // may be empty
        std::string extraLines;
        int check;
        int download; // only when the check answered 16 or 17
    } cases[] = {
        {"newer", "1.0", {}, "", kFMQUpdateAvailable, kFMQSuccess},
        {"newer by a later part", "1.9.9", {}, "", kFMQUpdateAvailable, kFMQSuccess},
        {"no installed version", std::nullopt, {}, "", kFMQUpdateAvailable, kFMQSuccess},
        {"same", "2.0", {}, "", kFMQUpToDate, kFMQSuccess},
        {"older", "2.0.1", {}, "", kFMQUpToDate, kFMQSuccess},
        {"bad line", "1.0", {}, "not an entry\n", kFMQInvalidIndex, 0},
        {"bad version", "1.0", [](FMQIndex& index) { index.version = "two"; }, "", kFMQInvalidIndex,
         0},
        {"dot dot", "1.0", {}, escapee + " 3 " + std::string(64, 'a') + "\n", kFMQInvalidIndex, 0},
        {"absolute",
         "1.0",
         {},
         absolute + " 3 " + std::string(64, 'a') + "\n",
         kFMQInvalidIndex,
         0},
        {"listed smaller than served", "1.0", [](FMQIndex& index) { --index.entries.back().size; },
         "", kFMQUpdateAvailable, kFMQFileMismatch},
        {"listed larger than served", "1.0", [](FMQIndex& index) { ++index.entries.back().size; },
         "", kFMQUpdateAvailable, kFMQFileMismatch},
        {"digest", "1.0", [](FMQIndex& index) { index.entries.back().sha256[7] ^= 1; }, "",
         kFMQUpdateAvailable, kFMQFileMismatch},
        {"missing file", "1.0",
         [](FMQIndex& index) {
             index.entries.push_back({"gone.bin", 1, sha256Of("x")});
         },
         "", kFMQUpdateAvailable, kFMQServerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FMQIndex index = publish(kFiles, "2.0");
        // The Info.plist last, so that the edits of the last entry touch a file in a folder.
        std::stable_partition(index.entries.begin(), index.entries.end(),
                              [&](const FMQIndexEntry& entry) { return entry.path != info; });
        if (c.edit) {
            c.edit(index);
        }
        writeIndex(fmq_index_text(index) + c.extraLines);
        server_->clearRequests();
        const auto updater = wrapper(configuration(server_->origin(), c.localVersion));
        const int checked = updater->updateAvailable();
        EXPECT_EQ(checked, c.check) << updater->getErrorDetails();
        if (checked == kFMQUpdateAvailable || checked == kFMQUpToDate) {
            EXPECT_EQ(updater->downloadUpdate(), c.download) << updater->getErrorDetails();
        }
        if (c.download == kFMQSuccess &&
            (checked == kFMQUpdateAvailable || checked == kFMQUpToDate)) {
            EXPECT_EQ(distributed(), kFiles);
            std::vector<std::pair<std::string, std::uint64_t>> expected;
            for (const FMQIndexEntry& entry : index.entries) {
                expected.emplace_back("D" + entry.path, entry.size);
            }
            EXPECT_EQ(events_.seen, expected);
        } else if (c.download != kFMQSuccess) {
            EXPECT_FALSE(updater->getErrorDetails().empty());
            // No more than the index lists reaches the disk.
            const std::map<std::string, std::string> tree = distributed();
            for (const FMQIndexEntry& entry : index.entries) {
                if (const auto found = tree.find(entry.path); found != tree.end()) {
                    EXPECT_LE(found->second.size(), entry.size) << entry.path;
                }
            }
        }
        const std::set<std::string> outside = written();
        EXPECT_TRUE(outside.empty() || outside.contains("warehouse/CID")) << outside.size();
        for (const std::string& path : outside) {
            EXPECT_TRUE(path == "warehouse" || path.starts_with("warehouse/CID")) << path;
        }
        EXPECT_FALSE(fs::exists(absolute));
        fs::remove_all(root_.path() + "/warehouse");
    }
}

// A link left in the distribution directory is removed with the rest of it, never written
// through.
TEST_F(FMQUpdaterTest, ALinkInTheDistributionDirectoryIsNeverFollowed) {
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    const std::string elsewhere = root_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(distribution());
    fs::create_directory_symlink(elsewhere, distribution() + "/Contents");
    const auto updater = wrapper(configuration(server_->origin()));
    ASSERT_EQ(updater->updateAvailable(), kFMQUpdateAvailable);
    ASSERT_EQ(updater->downloadUpdate(), kFMQSuccess) << updater->getErrorDetails();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::is_symlink(distribution() + "/Contents"));
    EXPECT_EQ(distributed(), kFiles);
}

TEST_F(FMQUpdaterTest, ACancelFromTheCallbackStopsBeforeTheNextFile) {
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    const auto updater = wrapper(configuration(server_->origin()));
    events_.cancelAfter = 1;
    ASSERT_EQ(updater->updateAvailable(), kFMQUpdateAvailable);
    EXPECT_EQ(updater->downloadUpdate(), kFMQCancelled);
    EXPECT_EQ(events_.seen.size(), 1u);
    EXPECT_EQ(server_->requests().size(), 2u); // the index and the first file
}

// cancel: from another thread reaches a read between two chunks of a throttled file, and a read
// that gets nothing at all within the look interval.
TEST_F(FMQUpdaterTest, ACancelFromAnotherThreadEndsARunningRead) {
    const std::string big(4 << 20, 'b');
    const struct {
        const char* name;
        PathScript script;
        std::uintmax_t received; // written before the cancel comes
    } cases[] = {
        {"between chunks", {.bytesPerSecond = 256 * 1024}, 1},
        {"during a stall", {.fault = BodyFault::StallMidBody}, big.size() / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIndex(fmq_index_text(publish({{"big.bin", big}}, "2.0")));
        server_->script(target("big.bin"), c.script);
        server_->clearRequests();
        const auto updater = wrapper(configuration(server_->origin()));
        ASSERT_EQ(updater->updateAvailable(), kFMQUpdateAvailable);
        auto download = std::async(std::launch::async, [&] { return updater->downloadUpdate(); });
        // The cancel comes also when the wait fails, so that the download never outlives the case.
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return fs::file_size(distribution() + "/big.bin", error) >= c.received && !error;
        }));
        const auto cancelled = Clock::now();
        UpdaterWrapper::cancel(*updater);
        ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
        const auto took = Clock::now() - cancelled;
        EXPECT_EQ(download.get(), kFMQCancelled);
        EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_TRUE(events_.seen.empty());
    }
}

// A repository that sends nothing more fails the call once the stall limit has passed, shortened
// here to half a second.
TEST_F(FMQUpdaterTest, AStalledRepositoryIsGivenUpAfterTheLimit) {
    fmq_set_stall_limit(500ms);
    const struct {
        const char* name;
        std::string path;
        BodyFault fault;
    } cases[] = {
        {"index before its header", "index", BodyFault::StallBeforeHeader},
        {"file mid-body", "tvcatalog.bin", BodyFault::StallMidBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIndex(fmq_index_text(publish(kFiles, "2.0")));
        server_->script(target(c.path), {.fault = c.fault});
        const auto updater = wrapper(configuration(server_->origin()));
        const auto started = Clock::now();
        int result = updater->updateAvailable();
        if (result == kFMQUpdateAvailable) {
            result = updater->downloadUpdate();
        }
        const auto took = Clock::now() - started;
        EXPECT_EQ(result, kFMQTimedOut);
        EXPECT_NE(updater->getErrorDetails().find("nothing received for 500 ms"), std::string::npos)
            << updater->getErrorDetails();
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s) << std::chrono::duration<double>(took).count() << " s";
        server_->script(target(c.path), {});
    }
}

TEST_F(FMQUpdaterTest, ProxyAndCredentialsAreSentAsConfigured) {
    auto proxy = start({.proxy = true, .proxyCredentials = {{"proxyuser", "proxypass"}}});
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    pl::Dictionary configured = configuration(server_->origin());
    configured.insert_or_assign(
        kFMQProxy, pl::Value(pl::Dictionary{{"HTTPEnable", pl::Value(std::int64_t{1})},
                                            {"HTTPProxy", pl::Value("127.0.0.1")},
                                            {"HTTPPort", pl::Value(std::int64_t{proxy->port()})},
                                            {"HTTPUser", pl::Value("proxyuser")},
                                            {"HTTPPassword", pl::Value("proxypass")}}));
    const auto updater = wrapper(configured);
    ASSERT_EQ(updater->updateAvailable(), kFMQUpdateAvailable) << updater->getErrorDetails();
    ASSERT_EQ(updater->downloadUpdate(), kFMQSuccess) << updater->getErrorDetails();
    const std::vector<updateserver::LoggedRequest> requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1 + kFiles.size());
    for (const updateserver::LoggedRequest& request : requests) {
        EXPECT_TRUE(request.target.starts_with(server_->origin() + target(""))) << request.target;
        EXPECT_EQ(request.header("Proxy-Authorization"), basic("proxyuser", "proxypass"));
        EXPECT_EQ(request.header("Authorization"), basic("customer", "secret"));
        EXPECT_EQ(request.connection, requests.front().connection); // one kept-alive connection
    }
    EXPECT_TRUE(server_->requests().empty());
}

// Without a proxy in the configuration the environment's proxy is not used either.
TEST_F(FMQUpdaterTest, TheEnvironmentsProxyIsNeverUsed) {
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    const testing::ScopedEnv http("http_proxy", "http://127.0.0.1:1");
    const testing::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
    const auto updater = wrapper(configuration(server_->origin()));
    EXPECT_EQ(updater->updateAvailable(), kFMQUpdateAvailable) << updater->getErrorDetails();
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(FMQUpdaterTest, TheServerIsVerifiedAgainstTheRootPrefixsBundle) {
    auto secure = start({.tls = updateserver::issueLoopbackIdentity(pki().root().certificate.get(),
                                                                    pki().root().key.get())});
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    const std::string bundle = root_.path() + "/etc/ssl/certs/ca-certificates.crt";
    const struct {
        const char* name;
        std::optional<std::string> bundle;
        int check;
    } cases[] = {
        {"our root", pki().root().pem(), kFMQUpdateAvailable},
        {"another root", pki().foreignRoot().pem(), kFMQConnectionFailed},
        {"no bundle", std::nullopt, kFMQConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bundle);
        fs::create_directories(fs::path(bundle).parent_path());
        if (c.bundle) {
            ASSERT_TRUE(updatetest::writeWholeFile(bundle, *c.bundle));
        }
        const auto updater = wrapper(configuration(secure->origin()));
        EXPECT_EQ(updater->updateAvailable(), c.check) << updater->getErrorDetails();
    }
}

TEST_F(FMQUpdaterTest, FailuresHaveATextAndDetails) {
    writeIndex(fmq_index_text(publish(kFiles, "2.0")));
    server_->script(target("index"),
                    {.server = updateserver::BasicCredentials{"customer", "secret"}});
    const std::string withSecret =
        "http://someone:hidden@127.0.0.1:" + std::to_string(server_->port());
    const struct {
        const char* name;
        std::function<void(pl::Dictionary&)> edit;
        int check;
        std::string detail;
    } cases[] = {
        {"wrong password",
         [](pl::Dictionary& c) {
             c.insert_or_assign(kFMQCredentials,
                                pl::Value(pl::Dictionary{{"username", pl::Value("customer")},
                                                         {"password", pl::Value("wrong")}}));
         },
         kFMQAccessDenied, "HTTP status 401"},
        {"no index for the tag",
         [](pl::Dictionary& c) { c.insert_or_assign(kFMQAlwaysUse, pl::Value("BETA")); },
         kFMQNoIndex, "/P-1/BETA/index: HTTP status 404"},
        {"no tag", [](pl::Dictionary& c) { c.erase(std::string(kFMQAlwaysUse)); },
         kFMQBadConfiguration, "no warehouse tag"},
        {"a tag that climbs",
         [](pl::Dictionary& c) { c.insert_or_assign(kFMQAlwaysUse, pl::Value("..")); },
         kFMQBadConfiguration, "no warehouse tag"},
        {"a tag with a slash",
         [](pl::Dictionary& c) { c.insert_or_assign(kFMQAlwaysUse, pl::Value("a/b")); },
         kFMQNoIndex, "/P-1/a%2Fb/index"},
        {"secret in the URL",
         [&](pl::Dictionary& c) {
             c.insert_or_assign(kFMQRepository, pl::Value(withSecret));
             c.insert_or_assign(kFMQProductIDs, pl::Value("P-2"));
         },
         kFMQNoIndex, "http://127.0.0.1:"},
        {"nobody listening",
         [](pl::Dictionary& c) {
             c.insert_or_assign(kFMQRepository, pl::Value("http://127.0.0.1:1/"));
         },
         kFMQConnectionFailed, "http://127.0.0.1:1/P-1/RECOMMENDED/index: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pl::Dictionary configured = configuration(server_->origin());
        c.edit(configured);
        const auto updater = wrapper(configured);
        const int checked = updater->updateAvailable();
        EXPECT_EQ(checked, c.check);
        EXPECT_EQ(updater->stringFromResult(checked), fmq_result_text(checked));
        EXPECT_NE(updater->stringFromResult(checked).find_first_not_of(' '), std::string::npos);
        EXPECT_NE(updater->getErrorDetails().find(c.detail), std::string::npos)
            << updater->getErrorDetails();
        EXPECT_EQ(updater->getErrorDetails().find("hidden"), std::string::npos);
    }
}

} // namespace
} // namespace tavrel::fmq
