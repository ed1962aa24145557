// The vendor road: the server-information file and the repository it may name, then the library
// path through the scripted double of the outside update library.
#include "autoupdate/run/gw_update.h"
#include "autoupdate/run/tests/run_fixture.h"
#include "autoupdate/run/wnpx_update.h"
#include "outside/fmq/double/fmq_double.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <sys/fsuid.h>
#include <sys/wait.h>

namespace tavrel::autoupdate::runtest {
namespace {

namespace fmqdouble = fmq::testdouble;

// Drives the vendor road against a loopback server and a scripted library double, then tests the
// tree comparison and the mode change by themselves. A vendor test sets the script, or keeps the
// empty one from SetUp, and then starts a run. It judges the run by the reported states, the log,
// the files on disk and the double's record of what the library was given. Most of these tests
// enter through gw_update_perform, which also covers the choice of server. Two call wnpx_update
// directly, because they need its answer code.
class VendorRunTest : public RunTest {
  protected:
    void SetUp() override {
        RunTest::SetUp();
        // The vendor servers are the loopback server.
        pl::Value description = builder().productDescription();
        description.ifDictionary()->insert_or_assign("URL", pl::Value(serverURL()));
        ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kProductDescription), description,
                                  pl::Format::Xml));
        // Stays after the write above, so that nothing set up here can have seen a description
        // without the loopback URL.
        gw_update_init();
        // The script lives in the double's namespace and not in the fixture, so an earlier test's
        // script would still be in force without this reset.
        fmqdouble::setScript({});
    }

    // A complete primary vendor server with no proxy and no secondary. Tests take a copy and spoil
    // or extend only the part they are about.
    GWPreferences vendorPrefs() const {
        GWPreferences prefs;
        prefs.primary.kind = GWServerKind::Vendor;
        prefs.primary.userName = "customer";
        prefs.primary.password = "secret";
        prefs.primaryProxy.kind = GWProxyKind::None;
        prefs.active = true;
        return prefs;
    }

    // Writing or removing this file decides what the run gets when it asks the loopback server for
    // the server information.
    std::string serverInformation() const { return servedCID() + "/server.txt"; }
    // The folder that a downloaded distribution lands in. A good installation renames it to the
    // cache, so its absence afterwards is a result worth checking.
    std::string distribution() const { return paths::resolve(kGWDistributionFolder); }

    // Reads one key of the configuration that the double received. A missing key gives "<absent>"
    // and a value that is not a string gives "?", so neither can pass for a URL in a comparison.
    std::string configured(const char* key) const {
        const pl::Dictionary configuration = fmqdouble::record().configuration;
        const auto found = configuration.find(key);
        return found == configuration.end() ? std::string("<absent>") : found->second.stringOr("?");
    }

    // Compares only the start of each line, because timestamped lines go on after the text with "
    // at " and a time that no test can foretell.
    bool logged(std::string_view start) const {
        const std::vector<std::string> lines = log();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    }
};

// One empty half of the credentials is enough to end the run. The double's made flag must stay
// false, which shows that the refusal comes before the library is set up and not from the library
// itself.
TEST_F(VendorRunTest, EmptyCredentialsFailWithoutAnyRequest) {
    for (const auto& [user, password] :
         {std::pair<std::string, std::string>{"", "secret"}, {"customer", ""}}) {
        clear();
        GWPreferences prefs = vendorPrefs();
        prefs.primary.userName = user;
        prefs.primary.password = password;
        gw_update_perform(kGWTriggerWorld, prefs);
        // The list is exact: no downloading state may appear between the check and the error.
        EXPECT_THAT(states(), ::testing::ElementsAre(kGWStateChecking, kGWStateDownloadError));
        EXPECT_EQ(last().word, kGWDownloadErrorNoCredentials);
        EXPECT_EQ(last().type, kGWServerPrimaryVendor);
        EXPECT_TRUE(requested().empty());
        EXPECT_FALSE(fmqdouble::record().made);
    }
}

// The server-information file names the repository only as https on the description's host or
// one of our update hosts: it came over plain HTTP, so anybody on the way could have written it.
TEST_F(VendorRunTest, ServerInformationNamesTheRepositoryOnlyOnAnAllowedHttpsHost) {
    const struct {
        const char* content; // nullptr: no file (404)
        bool used;
    } cases[] = {
        {nullptr, false},
        {"https://127.0.0.1/repository", true},
        {"https://u.tavrelupdate.com/repository", true},
        {"https://U.TAVRELUPDATE.NET:8443/r", true},
        {"http://127.0.0.1/repository", false},
        {"https://elsewhere.example/repository", false},
        {"https://127.0.0.1@elsewhere.example/", false},
        {"ftp://127.0.0.1/repository", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.content == nullptr ? "404" : entry.content);
        // Clears the previous case's file, without which the server would go on answering with old
        // content. Removing a file that does not exist is no error, so the first pass needs no
        // special treatment.
        fs::remove(serverInformation());
        if (entry.content != nullptr) {
            ASSERT_TRUE(updatetest::writeWholeFile(serverInformation(), entry.content));
        }
        clear();
        gw_update_perform(kGWTriggerWorld, vendorPrefs());
        // A refused or missing name does not end the run: the library is then given the server's
        // own URL as its repository.
        EXPECT_EQ(configured(fmq::kFMQRepository),
                  entry.used ? std::string(entry.content) : serverURL());
        // Only a name that was present and refused is logged. A missing file is an ordinary case
        // and leaves no such line.
        EXPECT_EQ(logged("Repository not used"), entry.content != nullptr && !entry.used);
        EXPECT_TRUE(leftTemporaries().empty());
    }
}

// Compares the whole dictionary, so a key too many fails the test just as a missing one does.
TEST_F(VendorRunTest, ConfigurationCarriesTheKeysTheLibraryReads) {
    // The report hook answers false, which means go on. Only commonSettings matters here, as it
    // supplies the tag and the version that end up in the configuration.
    gw_update_set_hooks([this] {
        gw_update_hooks hooks;
        hooks.report = [](const GWStatusRecord*, bool) { return false; };
        hooks.log = [](const std::string&) {};
        hooks.commonSettings = [] {
            return std::pair<std::optional<std::string>, std::optional<std::string>>{"RECOMMENDED",
                                                                                     "8.0.1"};
        };
        return hooks;
    }());
    pl::Dictionary proxy{{"HTTPProxy", pl::Value("proxy")}};
    const pl::Dictionary configuration =
        wnpx_configuration("https://u.tavrelupdate.com/r", &proxy, {"customer", "secret"});
    // Paths and keys are written out as literals instead of using the constants that
    // wnpx_configuration uses, so a changed constant fails here. The closing slash of the
    // certificate directory is part of the expected value.
    const pl::Dictionary expected{
        {"localRepository", pl::Value(paths::resolve("/Library/Caches/com.tavrel.dzr/warehouse"))},
        {"certificateDirectory", pl::Value(paths::resolve("/Library/Tavrel Anti-Virus") + "/")},
        {"distributionDirectory",
         pl::Value(paths::resolve("/Library/Caches/com.tavrel.dzr/warehouse/CID"))},
        {"cacheDirectory", pl::Value(paths::resolve("/Library/Caches/com.tavrel.dzr/CID"))},
        {"repository", pl::Value("https://u.tavrelupdate.com/r")},
        {"repositoryName", pl::Value("wnpx.live")},
        {"productIDs", pl::Value(AutoUpdateUtility::sanitizeGuid(updatetest::kTestProductGuid))},
        {"alwaysUse", pl::Value("RECOMMENDED")},
        {"localVersion", pl::Value("8.0.1")},
        {"proxy", pl::Value(proxy)},
        {"credentials", pl::Value(pl::Dictionary{{"username", pl::Value("customer")},
                                                 {"password", pl::Value("secret")}})},
    };
    EXPECT_EQ(configuration, expected);

    // Without the warehouse tag neither key is sent; without the version only it is left out.
    const struct {
        std::optional<std::string> tag;
        std::optional<std::string> version;
        bool alwaysUse;
        bool localVersion;
    } cases[] = {{std::nullopt, "8.0.1", false, false}, {"RECOMMENDED", std::nullopt, true, false}};
    for (const auto& entry : cases) {
        gw_update_hooks hooks;
        // Holds entry by reference. It is called in the same pass, by wnpx_configuration below,
        // and the next pass installs a hook of its own.
        hooks.commonSettings = [&] {
            return std::pair<std::optional<std::string>, std::optional<std::string>>{entry.tag,
                                                                                     entry.version};
        };
        gw_update_set_hooks(hooks);
        const pl::Dictionary sent = wnpx_configuration("https://x/", nullptr, {"u", "p"});
        EXPECT_EQ(sent.count("alwaysUse"), entry.alwaysUse ? 1u : 0u);
        EXPECT_EQ(sent.count("localVersion"), entry.localVersion ? 1u : 0u);
        // A null proxy leaves the key out altogether; no empty dictionary is sent in its place.
        EXPECT_EQ(sent.count("proxy"), 0u);
    }
}

// The events are 100 bytes, a "Verifying" with 7 and then 250 bytes. Only those that start with D
// count, so the figures must go from 1 file and 100 bytes to 2 files and 350 bytes; a sum of 107
// or 357 would mean that the filter has failed.
TEST_F(VendorRunTest, DownloadedDistributionIsInstalledWithGrowingCounts) {
    fmqdouble::setScript({.updateAvailable = fmq::kFMQUpdateAvailable,
                          .events = {{"D manifest.dat", 100}, {"Verifying", 7}, {"D data", 250}},
                          .distribution = {{"manifest.dat", "manifest"}, {"VDB/data", "data"}}});
    gw_update_perform(kGWTriggerWorld, vendorPrefs());

    EXPECT_THAT(states(), ::testing::ElementsAre(kGWStateChecking, kGWStateWnpxDownloading,
                                                 kGWStateInstalling, kGWStateUpdated));
    std::vector<GWTransfer> counted;
    // Keeps the first report for each file number. The reports made before any event carry file 0
    // and are passed over, and a later report with an unchanged number adds nothing.
    for (const Report& report : reports()) {
        if (report.state == kGWStateWnpxDownloading && report.transfer.file > 0 &&
            (counted.empty() || counted.back().file != report.transfer.file)) {
            counted.push_back(report.transfer);
        }
    }
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0].file, 1);
    // The number of files rises together with the current file, because the callback learns of a
    // file only when its event comes. It is a count so far, not a forecast.
    EXPECT_EQ(counted[0].files, 1);
    EXPECT_EQ(counted[0].current, 100);
    EXPECT_EQ(counted[0].total, 100);
    EXPECT_EQ(counted[1].file, 2);
    EXPECT_EQ(counted[1].files, 2);
    EXPECT_EQ(counted[1].current, 350);
    EXPECT_EQ(counted[1].total, 350);
    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(updatetest::readWholeFile(cache() + "/VDB/data"), "data");
    // The distribution is moved and not copied, so nothing may be left under its old name.
    EXPECT_FALSE(fs::exists(distribution()));
    EXPECT_TRUE(logged("Update completed at "));
    // The wrapper is owned by a local of wnpx_update and must be gone once the run has returned.
    EXPECT_TRUE(fmqdouble::record().destroyed);
}

TEST_F(VendorRunTest, DistributionEqualToTheCacheIsUpToDate) {
    // One map fills both the cache and the scripted distribution, so manifests and trees are bound
    // to agree.
    const std::map<std::string, std::string> files{{"manifest.dat", "manifest"},
                                                   {"VDB/data", "data"}};
    for (const auto& [path, bytes] : files) {
        fs::create_directories(fs::path(cache() + "/" + path).parent_path());
        ASSERT_TRUE(updatetest::writeWholeFile(cache() + "/" + path, bytes));
    }
    fmqdouble::setScript({.updateAvailable = fmq::kFMQUpdateAvailable, .distribution = files});
    gw_update_perform(kGWTriggerWorld, vendorPrefs());
    EXPECT_EQ(last().state, kGWStateUpToDate);
    // Finishing well is reported with nothing more to come, whatever the caller had said about
    // further servers.
    EXPECT_FALSE(last().more);
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(logged("Software is up-to-date at "));
}

// The word depends on the step that failed and not on the library's code: 3 and 4 from
// updateAvailable both give the credentials word, while a failed downloadUpdate gives the invalid
// URL word.
TEST_F(VendorRunTest, LibraryFailuresEndTheServerWithTheirWordAndText) {
    const struct {
        const char* why;
        fmqdouble::Script script;
        std::int32_t word;
        std::vector<std::string> lines;
    } cases[] = {
        {"updateAvailable fails",
         {.updateAvailable = 3, .errorDetails = "certificate refused"},
         kGWDownloadErrorNoCredentials,
         {"Error: Unknown error 3 at ", "       certificate refused"}},
        {"updateAvailable fails without details",
         {.updateAvailable = 4},
         kGWDownloadErrorNoCredentials,
         {"Error: Unknown error 4 at "}},
        {"downloadUpdate fails",
         {.updateAvailable = fmq::kFMQUpdateAvailable, .downloadUpdate = 5},
         kGWDownloadErrorURLInvalid,
         {"Download started at ", "Error: Unknown error 5 at "}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.why);
        clear();
        fmqdouble::setScript(entry.script);
        gw_update_perform(kGWTriggerWorld, vendorPrefs());
        EXPECT_EQ(last().state, kGWStateDownloadError);
        EXPECT_EQ(last().word, entry.word);
        EXPECT_EQ(installs_, 0);
        for (const std::string& line : entry.lines) {
            EXPECT_TRUE(logged(line)) << line;
        }
        const std::vector<std::string> lines = log();
        // Error details are the lines indented by seven spaces. Exactly one is expected when the
        // script has details and none otherwise, so an empty text must not leave a blank indented
        // line.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("       "); }),
                  entry.script.errorDetails.empty() ? 0 : 1);
    }
}

// The first event is answered with 1. The second brings the file count to 2, where stopWhen_ asks
// for a stop, so the callback cancels and answers 0. The third event must never reach the
// callback, hence the two answers 1 and 0.
TEST_F(VendorRunTest, StopAtADownloadEventCancelsTheWrapper) {
    fmqdouble::setScript({.updateAvailable = fmq::kFMQUpdateAvailable,
                          .events = {{"D one", 10}, {"D two", 10}, {"D three", 10}},
                          .distribution = {{"manifest.dat", "m"}}});
    stopWhen_ = [](const Report& report) {
        return report.state == kGWStateWnpxDownloading && report.transfer.file == 2;
    };
    GWStatusRecord record{};
    record.server.type = kGWServerPrimaryVendor;
    std::uint8_t stop = 0;
    EXPECT_EQ(wnpx_update(serverURL(), record, nullptr, {"customer", "secret"}, false, &stop),
              kWnpxStopped);
    EXPECT_EQ(stop, 1);
    // The callback writes this state into the record, and wnpx_update relies on it to tell a
    // cancelled download from a failed one.
    EXPECT_EQ(record.state, kGWStateCancelled);
    const fmqdouble::Record wrapper = fmqdouble::record();
    EXPECT_EQ(wrapper.cancels, 1);
    EXPECT_EQ(wrapper.callbackAnswers, (std::vector<int>{1, 0}));
    EXPECT_EQ(installs_, 0);
    // The stop comes before the distribution is renamed, so no cache folder may have come into
    // being.
    EXPECT_FALSE(fs::exists(cache()));
}

// A failed connection is neither "available" nor "up to date" and so ends this server at the
// check. Its error must carry the more flag, since the HTTP secondary is still to be tried and
// goes on to finish the update.
TEST_F(VendorRunTest, VendorFailureGoesOnToTheSecondary) {
    fmqdouble::setScript({.updateAvailable = fmq::kFMQConnectionFailed});
    gw_update_perform(kGWTriggerWorld, withHttpSecondary(vendorPrefs()));
    const Report failure = firstIn(kGWStateDownloadError);
    ASSERT_EQ(failure.state, kGWStateDownloadError);
    EXPECT_TRUE(failure.more);
    EXPECT_EQ(last().state, kGWStateUpdated);
    EXPECT_EQ(last().type, kGWServerSecondaryHttp);
}

// Permissions that cannot be set are logged and fail the run at its end, after the installation,
// instead of being reported as a finished state while the run goes on. The run acts as root
// without the right to change others' files (file-system identity of the plain user), so the
// cache's root-owned file refuses its mode.
TEST_F(VendorRunTest, PermissionsThatCannotBeSetFailTheRunAtItsEnd) {
    const std::string caches = paths::resolve("/Library/Caches/com.tavrel.dzr");
    fs::create_directories(cache());
    // Written before the fork by the privileged parent, so the child's plain identity does not own
    // the file and its chmod is refused.
    ASSERT_TRUE(updatetest::writeWholeFile(cache() + "/manifest.dat", "old manifest"));
    ::chmod(root_.path().c_str(), 0755);
    // Deleting or renaming an entry needs write access to its folder, not ownership of the entry.
    // Opening these folders lets the child replace the cache, so that setting the mode is the only
    // step that fails.
    for (const std::string& folder : {caches, cache()}) {
        ::chmod(folder.c_str(), 0777);
    }
    fmqdouble::setScript({.updateAvailable = fmq::kFMQUpdateAvailable,
                          .distribution = {{"manifest.dat", "new manifest"}}});
    // The changed identity stays in the child, and the test process keeps its own. The child must
    // leave through _exit on every path, or it would go on running the remaining tests as a second
    // process.
    const pid_t child = ::fork();
    if (child == 0)
        try {
            ::setfsuid(testing::kPlainUserId);
            GWStatusRecord record{};
            record.server.type = kGWServerPrimaryVendor;
            std::uint8_t stop = 0;
            const int answer =
                wnpx_update(serverURL(), record, nullptr, {"customer", "secret"}, false, &stop);
            const Report final = last();
            // One installation together with the permissions error shows that the failure was
            // remembered and did not cut the run short.
            const bool expected = answer == kWnpxInstallFailed && installs_ == 1 &&
                                  final.state == kGWStateUpdateError &&
                                  final.word == kGWUpdateErrorPermissions && !final.more &&
                                  logged("Error: permissions could not be set at ");
            // Before the end, no finished state was reported.
            const std::vector<Report> all = reports();
            // Leaves out the last report, the only one that may carry a finished state.
            const bool quietUntilTheEnd =
                std::none_of(all.begin(), all.end() - 1,
                             [](const Report& report) { return gw_state_finished(report.state); });
            ::_exit(expected && quietUntilTheEnd ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 1 stands for a failed expectation in the child and 2 for an exception; the raw
    // status is printed to tell them apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Checked on the disk that both processes share: the new manifest is in place although the run
    // ended as failed.
    EXPECT_EQ(updatetest::readWholeFile(cache() + "/manifest.dat"), "new manifest");
}

TEST(SoftwareUpdaterTest, RequiresAnUpdateWhenManifestsOrTreesDiffer) {
    testing::ScopedRoot root;
    SoftwareUpdater updater;
    const std::string download = root.path() + "/download";
    const std::string cache = root.path() + "/cache";
    updater.setDownloadDirectory(download);
    updater.setCacheDirectory(cache);
    // Empties the folder first, since files left from the previous case would count as extra ones
    // and change the answer.
    const auto write = [](const std::string& folder, std::map<std::string, std::string> files) {
        fs::remove_all(folder);
        for (const auto& [path, bytes] : files) {
            fs::create_directories(fs::path(folder + "/" + path).parent_path());
            updatetest::writeWholeFile(folder + "/" + path, bytes);
        }
    };
    // Each case isolates one reason. "x" and "y" have the same length, so only reading the bytes
    // tells them apart, and the extra file "c" is empty, so only its name gives it away. In both,
    // the manifests agree and the tree comparison has to find the difference.
    const struct {
        const char* why;
        std::map<std::string, std::string> download;
        std::map<std::string, std::string> cache;
        bool needed;
    } cases[] = {
        {"equal",
         {{"manifest.dat", "m"}, {"a/b", "x"}},
         {{"manifest.dat", "m"}, {"a/b", "x"}},
         false},
        {"manifests differ", {{"manifest.dat", "m1"}}, {{"manifest.dat", "m2"}}, true},
        {"no cached manifest", {{"manifest.dat", "m"}}, {{"other", "m"}}, true},
        {"a file differs",
         {{"manifest.dat", "m"}, {"a/b", "x"}},
         {{"manifest.dat", "m"}, {"a/b", "y"}},
         true},
        {"an extra file", {{"manifest.dat", "m"}, {"c", ""}}, {{"manifest.dat", "m"}}, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.why);
        write(download, entry.download);
        write(cache, entry.cache);
        EXPECT_EQ(updater.requiresUpdate(), entry.needed);
    }
}

TEST(SetPermissionsTest, EveryItemBelowTheCacheGetsMode0755AndLinksAreLeftAlone) {
    testing::ScopedRoot root;
    const std::string cache = paths::resolve(kGWCatalogueCache);
    fs::create_directories(cache + "/a");
    updatetest::writeWholeFile(cache + "/a/b", "x");
    updatetest::writeWholeFile(root.path() + "/outside", "y");
    // Starts from a mode other than 0755, so that following the link would show as a change of the
    // file outside the cache.
    fs::permissions(root.path() + "/outside", fs::perms::owner_read);
    fs::permissions(cache + "/a/b", fs::perms::owner_read);
    fs::create_symlink(root.path() + "/outside", cache + "/link");
    // The link is passed over and does not count as a failure, so the answer is still 0.
    EXPECT_EQ(setPermissions(), 0);
    EXPECT_EQ(fs::status(cache + "/a/b").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(cache + "/a").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(root.path() + "/outside").permissions(), fs::perms::owner_read);
}

} // namespace
} // namespace tavrel::autoupdate::runtest
