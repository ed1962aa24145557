// The catalogue road of HTTP servers and shares against a loopback server: what a run fetches,
// what it reports, what it leaves in the cache and restart folders, and how each fault of the
// server or the settings ends it.
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/run/gw_update.h"
#include "autoupdate/run/tests/run_fixture.h"
#include "platform/testsupport/eventually.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <thread>

namespace tavrel::autoupdate::runtest {
namespace {

using ::testing::ElementsAre;

// Matches a substring of the request target, so callers can pass a file name or a path fragment
// without the server's folder prefix. With no targets the answer is false; an empty part would
// match whichever target comes first.
bool requestedAny(const std::vector<std::string>& targets, std::string_view part) {
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
        return target.find(part) != std::string::npos;
    });
}

// The baseline the later tests build on: with nothing in the cache, one run passes through
// checking, downloading and installing, and ends with more == false. The cache must then mirror
// the served tree, while the restart folder, which a failed or stopped run leaves behind, must be
// gone.
TEST_F(RunTest, FirstRunFetchesTheRepositoryIntoTheCacheAndInstallsIt) {
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));

    EXPECT_THAT(states(), ElementsAre(kGWStateChecking, kGWStateDownloading, kGWStateInstalling,
                                      kGWStateUpdated));
    EXPECT_EQ(installs_, 1);
    EXPECT_FALSE(last().more);
    EXPECT_EQ(treeOf(cache()), treeOf(servedCID()));
    EXPECT_FALSE(fs::exists(restart()));
    EXPECT_TRUE(leftTemporaries().empty());
    // The progress grows to the sum of the files' sizes.
    std::int32_t grown = 0;
    std::int32_t total = 0;
    // transfer.current counts across the whole run rather than per file, so it must not fall back
    // when the next file starts. The last value seen has to equal the total; a skipped or doubly
    // counted file would break that equality.
    for (const Report& report : reports()) {
        if (report.state == kGWStateDownloading) {
            EXPECT_GE(report.transfer.current, grown);
            grown = report.transfer.current;
            total = report.transfer.total;
        }
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(grown, total);
}

// The proxy a run's requests take: the environment's under the system's settings (the default),
// none when it names none, and a manual proxy that can be reached.
TEST_F(RunTest, RequestsGoThroughTheConfiguredProxy) {
    // The proxy serves the same folder as the origin server, so the run succeeds by either road
    // and the two request logs alone show which one it took.
    updateserver::UpdateTestServer proxy({.folder = served(), .proxy = true});
    ASSERT_TRUE(proxy.start());
    // These variables are cleared so that a proxy set in the environment of the machine running
    // the test cannot slip in. http_proxy is set or cleared for each case inside the loop.
    testing::ScopedEnv httpUpper("HTTP_PROXY", nullptr);
    testing::ScopedEnv https("https_proxy", nullptr);
    testing::ScopedEnv httpsUpper("HTTPS_PROXY", nullptr);
    const struct {
        const char* why;
        GWProxyKind kind;
        bool environment;
        bool viaProxy;
    } cases[] = {
        {"system settings, http_proxy set", GWProxyKind::System, true, true},
        {"system settings, no proxy", GWProxyKind::System, false, false},
        {"manual proxy", GWProxyKind::Manual, false, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.why);
        // Without an empty cache the second and third cases would find an unchanged catalogue and
        // end up to date instead of updated. The request logs are emptied as well, because the
        // expectations below rest on whether they hold anything.
        fs::remove_all(cache());
        clear();
        proxy.clearRequests();
        testing::ScopedEnv http("http_proxy", entry.environment ? proxy.origin().c_str() : nullptr);
        GWPreferences prefs = httpPrefs(serverURL());
        // Host and port are filled in for every case, including those that follow the system's
        // settings. The case without an environment proxy therefore also shows that a leftover
        // manual address is ignored unless the kind is Manual.
        prefs.primaryProxy.kind = entry.kind;
        prefs.primaryProxy.host = "127.0.0.1";
        prefs.primaryProxy.port = proxy.port();
        gw_update_perform(kGWTriggerWorld, prefs);
        EXPECT_EQ(last().state, kGWStateUpdated);
        // Exactly one of the two logs may be empty. With viaProxy true, the proxy must have seen
        // requests and the origin none, so a run that tried both roads fails here.
        EXPECT_EQ(proxy.requests().empty(), !entry.viaProxy);
        EXPECT_EQ(requested().empty(), entry.viaProxy);
    }
}

// The second run must still ask for the catalogue, since that is how it learns that nothing
// changed; this is the one request expected. clear() between the runs drops the first run's
// states, requests and installation count, so the expectations describe the second run alone.
TEST_F(RunTest, UnchangedCatalogueIsUpToDateWithoutFetchingOrInstalling) {
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    clear();
    gw_update_perform(kGWTriggerInterval, httpPrefs(serverURL()));

    EXPECT_THAT(states(), ElementsAre(kGWStateChecking, kGWStateUpToDate));
    EXPECT_EQ(last().word, 0);
    EXPECT_EQ(installs_, 0);
    EXPECT_EQ(requested().size(), 1u);
    EXPECT_TRUE(leftTemporaries().empty());
}

TEST_F(RunTest, ChangedFileAloneIsFetchedAndTheOthersComeFromTheCache) {
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    const std::string changed = servedCID() + "/Contents/Packages/TavrelAV.mpkg/Contents/Extra";
    // The catalogue has to be rewritten after the file: it lists sizes and checksums, and a stale
    // one would make the run fail verification instead of fetching the change. The two requests
    // expected are the catalogue and this file.
    ASSERT_TRUE(updatetest::writeWholeFile(changed, "new content"));
    std::string error;
    ASSERT_TRUE(builder().writeCatalogue(servedCID(), &error)) << error;
    clear();
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));

    EXPECT_EQ(last().state, kGWStateUpdated);
    EXPECT_EQ(requested().size(), 2u);
    EXPECT_TRUE(requestedAny(requested(), "Contents/Extra"));
    EXPECT_EQ(treeOf(cache()), treeOf(servedCID()));
}

TEST_F(RunTest, RestartFolderLeftByAFailedInstallationInstallsAgain) {
    // A negative answer makes the installation fail after all files have arrived. The restart
    // folder then holds the complete set, which is what lets the next run install with one
    // request.
    installAnswer_ = -1;
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    EXPECT_EQ(last().state, kGWStateUpdateError);
    EXPECT_TRUE(fs::exists(restart()));
    clear();
    installAnswer_ = 1;
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));

    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(last().state, kGWStateUpdated);
    EXPECT_EQ(requested().size(), 1u); // the catalogue; the files came from the restart folder
    EXPECT_FALSE(fs::exists(restart()));
}

// The copy out of the restart folder takes its files as checked by this run (they came in under
// their MAC): it holds each to its listed size and does not read it through the MAC again.
TEST_F(RunTest, CopyOfFilesCheckedThisRunHoldsThemToTheirListedSize) {
    const std::string from = root_.path() + "/checked";
    const std::string to = root_.path() + "/copied";
    fs::create_directories(from);
    fs::create_directories(to);
    const std::string bytes = "twelve bytes";
    std::ofstream(from + "/file.bin", std::ios::binary) << bytes;
    // The MAC is taken over the same bytes and with the same key as a real transfer, then cast
    // because FileEntry keeps its checksum as a signed 32-bit value.
    const auto mac = static_cast<std::int32_t>(kbqmaa_of(
        transferMACKey(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    struct Case {
        const char* name;
        std::int32_t size;
        std::int32_t checksum;
        bool checkedThisRun;
        bool copies;
    };
    // The file holds 12 bytes. A wrong MAC (one bit flipped by mac ^ 1) is refused when the file
    // was not checked before and accepted when it was, because then the size alone decides. Listed
    // sizes of 13 and 11 put the real file one byte short and one byte over, and both are refused
    // even with checkedThisRun set.
    const Case cases[] = {
        {"listed size and MAC", 12, mac, false, true},
        {"listed size and MAC, checked before", 12, mac, true, true},
        {"another MAC", 12, mac ^ 1, false, false},
        {"another MAC, checked before", 12, mac ^ 1, true, true},
        {"shorter than listed, checked before", 13, mac, true, false},
        {"longer than listed, checked before", 11, mac, true, false},
    };
    for (const Case& test : cases) {
        GWStatusRecord record{};
        record.state = kGWStateInstalling;
        // A fresh context for each case starts the failure count and copyError anew. The verdict
        // is read from them and not from the destination folder, where a copy made by an earlier
        // case still lies.
        GWCopyContext context;
        context.source = gw_url_file_url(from, true);
        context.destination = gw_url_file_url(to, true);
        context.record = &record;
        context.checkedThisRun = test.checkedThisRun;
        gw_update_copying(FileEntry{"file.bin", test.size, test.checksum}, context);
        EXPECT_EQ(context.failed == 0, test.copies) << test.name;
        if (!test.copies) {
            EXPECT_EQ(context.copyError, gw_word(GWCopyError::ServerFileInvalid)) << test.name;
        }
    }
}

// Each fault of the served repository, on a first run: the final state and word, nothing
// installed, the cache untouched and no temporary folder left.
TEST_F(RunTest, FaultsOfTheServedRepositoryEndTheRunWithTheirWord) {
    const std::string payloadFile =
        servedCID() + "/Contents/Packages/TavrelAV.mpkg/Contents/Info.plist";
    const struct {
        const char* fault;
        std::function<void()> make;
        std::int32_t state;
        std::int32_t word;
    } cases[] = {
        {"payload byte flipped, catalogue stale",
         [&] {
             // Flipping one bit in the middle keeps the file's length, so the size still agrees
             // with the catalogue and the checksum has to catch the change.
             std::string bytes = updatetest::readWholeFile(payloadFile);
             bytes[bytes.size() / 2] ^= 0x01;
             updatetest::writeWholeFile(payloadFile, bytes);
         },
         kGWStateUpdateError, gw_word(GWUpdateError::VerificationFailed)},
        {"catalogue 404", [&] { fs::remove(servedCatalogue()); }, kGWStateDownloadError, 8},
        {"broken trailer",
         [&] {
             std::string bytes = updatetest::readWholeFile(servedCatalogue());
             bytes.back() ^= 0x01;
             updatetest::writeWholeFile(servedCatalogue(), bytes);
         },
         kGWStateCheckError, kGWCheckErrorCatalogueCorrupt},
        {"\"..\" in the catalogue",
         [&] {
             // The writer gets the real transfer key, so this catalogue is refused for its
             // record's path and not for a bad trailer. The path uses a backslash, so a check that
             // knew forward slashes alone would let it through.
             updatetest::CatalogueWriter writer;
             writer.addRecord("..\\outside", 4, 1);
             updatetest::writeWholeFile(servedCatalogue(), writer.bytes(transferMACKey()));
         },
         kGWStateCheckError, kGWCheckErrorCatalogueCorrupt},
        {"foreign GUID",
         [&] {
             // Here the catalogue is well formed but names another product, and the run must say
             // so with its own word instead of calling the catalogue corrupt.
             updatetest::CatalogueWriter writer;
             writer.productGuid = "{00000000-0000-0000-0000-000000000001}";
             updatetest::writeWholeFile(servedCatalogue(), writer.bytes(transferMACKey()));
         },
         kGWStateCheckError, kGWCheckErrorWrongProduct},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fault);
        // The repository is rebuilt for each case so that one fault does not carry over into the
        // next. The fault has to be made after writeRepository, which would otherwise write a good
        // copy over it.
        fs::remove_all(served());
        std::string error;
        ASSERT_TRUE(builder().writeRepository(served(), &error)) << error;
        entry.make();
        clear();
        gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));

        EXPECT_EQ(last().state, entry.state);
        EXPECT_EQ(last().word, entry.word);
        EXPECT_EQ(installs_, 0);
        EXPECT_TRUE(treeOf(cache()).empty());
        EXPECT_TRUE(leftTemporaries().empty());
    }
}

// Whoever answers the update URL decides how many bytes come: a file served longer than the
// catalogue lists fails its transfer at the listed size and one byte more, and the run never
// takes in more than the catalogue lists. The file is not the one the catalogue lists: the
// package did not verify, and the update log names the file.
TEST_F(RunTest, AFileServedLongerThanListedFailsAtItsListedSize) {
    const std::string payloadFile =
        servedCID() + "/Contents/Packages/TavrelAV.mpkg/Contents/Info.plist";
    // One extra byte tests the exact boundary; 16 << 20, which is 16,777,216 bytes, shows that a
    // large surplus is not counted into the progress either. The catalogue is left as it was, so
    // it still lists the original length.
    for (const std::size_t extra : {std::size_t{1}, std::size_t{16} << 20}) {
        SCOPED_TRACE(extra);
        fs::remove_all(served());
        std::string error;
        ASSERT_TRUE(builder().writeRepository(served(), &error)) << error;
        updatetest::writeWholeFile(payloadFile, updatetest::readWholeFile(payloadFile) +
                                                    std::string(extra, '\0'));
        clear();
        gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));

        EXPECT_EQ(last().state, kGWStateUpdateError);
        EXPECT_EQ(last().word, gw_word(GWUpdateError::VerificationFailed));
        EXPECT_EQ(log(), std::vector<std::string>{
                             "Verification failed: Contents/Packages/TavrelAV.mpkg/Contents/"
                             "Info.plist does not match the server's catalogue"});
        std::int32_t listed = 0;
        std::int32_t takenIn = 0;
        // The largest total reported stands for what the catalogue lists, and the largest current
        // for what the run took in. The maximum is used so that the comparison covers every
        // download report and not just the last.
        for (const Report& report : reports()) {
            if (report.state == kGWStateDownloading) {
                listed = std::max(listed, report.transfer.total);
                takenIn = std::max(takenIn, report.transfer.current);
            }
        }
        EXPECT_GT(listed, 0);
        EXPECT_LE(takenIn, listed);
        EXPECT_TRUE(treeOf(cache()).empty());
        EXPECT_TRUE(leftTemporaries().empty());
    }
}

// The record shows at most its 32-bit field's largest count, however much a run's files add up
// to.
TEST_F(RunTest, ProgressPastTwoGiBStaysAtTheLargestCount) {
    GWStatusRecord record{};
    record.state = kGWStateDownloading;
    // Each step adds 2^30. The first gives 1,073,741,824; the second would give 2,147,483,648, one
    // more than INT32_MAX, so the count has to stop at 2,147,483,647 there. The three further
    // steps show that it stays put and does not wrap to a negative number.
    for (int gib = 0; gib < 5; ++gib) {
        EXPECT_EQ(gw_update_progress(std::uint32_t{1} << 30, &record), 0);
    }
    EXPECT_EQ(record.information.download.current, INT32_MAX);
}

TEST_F(RunTest, StallThenCancelEndsTheRunAtTheNextProgressReport) {
    updateserver::PathScript stall;
    stall.fault = updateserver::BodyFault::StallMidBody;
    server_->script("/" + builder().recipe().cid + "/manifest.dat", stall);
    // The test's thread sets this flag while the run's thread reads it through stopWhen_, hence
    // the atomic. The run ends because a report is answered with a stop, so progress has to be
    // reported even while no bytes arrive.
    std::atomic<bool> cancel{false};
    stopWhen_ = [&](const Report&) { return cancel.load(); };
    std::atomic<bool> done{false};
    // The run gets its own thread because gw_update_perform returns only when the run is over, and
    // the test has to cancel it in the middle of the stalled transfer.
    std::thread run([&] {
        gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
        done = true;
    });
    // Cancelling before the manifest has been requested would stop the run at an earlier report
    // and leave the stalled transfer untested.
    ASSERT_TRUE(testing::eventually([&] { return requestedAny(requested(), "manifest.dat"); }));
    cancel = true;
    // The result is kept before the join, since done is always true afterwards. If the run is
    // still going after two seconds, stopping the server breaks the stalled transfer, so that
    // join() can return and the test fails instead of hanging.
    const bool ended = testing::eventually([&] { return done.load(); }, std::chrono::seconds(2));
    if (!ended) {
        server_->stop();
    }
    run.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(leftTemporaries().empty());
}

TEST_F(RunTest, CancelWhileThrottledKeepsCompletedFilesForTheNextRun) {
    const std::string big =
        servedCID() + "/Contents/Packages/TavrelAV.mpkg/Contents/Payload/big.bin";
    // 256 KiB at 64 KiB per second takes about four seconds, long enough for a progress report to
    // arrive while the file is still incomplete. The catalogue is rewritten so that the run knows
    // of the file.
    ASSERT_TRUE(updatetest::writeWholeFile(big, std::string(256 * 1024, 'b')));
    std::string error;
    ASSERT_TRUE(builder().writeCatalogue(servedCID(), &error)) << error;
    updateserver::PathScript slow;
    slow.bytesPerSecond = 64 * 1024;
    server_->script("/" + builder().recipe().cid +
                        "/Contents/Packages/TavrelAV.mpkg/Contents/"
                        "Payload/big.bin",
                    slow);
    // Stop once the big file is under way, after at least one file was completed.
    stopWhen_ = [](const Report& report) {
        return report.state == kGWStateDownloading &&
               std::string_view(report.transfer.path).ends_with("big.bin") &&
               report.transfer.current > 0 && report.transfer.file > 1;
    };
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(leftTemporaries().empty());
    // The restart folder's index names the files that the stopped run completed. It must not be
    // empty, or the loop over its entries further down would pass without checking anything.
    EntrySet kept;
    ASSERT_EQ(gw_cidsync_restart(restart() + "/rstrtidx.txt", kept), 0);
    ASSERT_GT(kept.size(), 0u);
    const std::vector<std::string> first = requested();

    // Both the stop condition and the throttle have to go before the second run; the old condition
    // could end it again at the big file. An empty PathScript puts the path back to normal
    // serving.
    stopWhen_ = nullptr;
    server_->script("/" + builder().recipe().cid +
                        "/Contents/Packages/TavrelAV.mpkg/Contents/"
                        "Payload/big.bin",
                    {});
    clear();
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    EXPECT_EQ(last().state, kGWStateUpdated);
    // No file in the index may be requested again, while big.bin, cut off in the first run, must
    // be. This relies on the clear() above, as the first run's requests name these same paths.
    for (const FileEntry& entry : kept.entries()) {
        EXPECT_FALSE(requestedAny(requested(), entry.path)) << entry.path;
    }
    EXPECT_TRUE(requestedAny(requested(), "big.bin"));
    EXPECT_EQ(treeOf(cache()), treeOf(servedCID()));
}

// A primary that cannot be used, with a secondary enabled: the primary's failure is reported
// with more to come (so the run keeps its lock), then the secondary's own result ends the run.
TEST_F(RunTest, PrimaryFailuresReportedWithMoreToComeThenTheSecondaryRuns) {
    const struct {
        const char* why;
        std::function<void(GWPreferences&)> primary;
        std::int32_t word;
        bool primaryAsked;
    } cases[] = {
        {"primary 404",
         [&](GWPreferences& prefs) { prefs.primary.url = server_->origin() + "/absent/"; }, 8,
         true},
        {"manual proxy x.invalid",
         [&](GWPreferences& prefs) {
             // The primary URL points at the live server on purpose: had the run sent anything
             // past the unusable proxy, "/absent/" would show up in the request log. That it does
             // not shows the proxy is checked before any request.
             prefs.primary.url = server_->origin() + "/absent/";
             prefs.primaryProxy.kind = GWProxyKind::Manual;
             prefs.primaryProxy.host = "x.invalid";
         },
         kGWDownloadErrorProxyUnreachable, false},
        {"URL that does not decode",
         [&](GWPreferences& prefs) { prefs.primary.url = "http://127.0.0.1/%zz"; },
         kGWDownloadErrorURLInvalid, false},
        {"URL that does not decode, behind a reachable manual proxy",
         [&](GWPreferences& prefs) {
             // "%zz" is not a valid percent escape. With a proxy host that can be reached, the
             // URL's own error has to be reported, so a manual proxy does not hide it.
             prefs.primary.url = "http://127.0.0.1/%zz";
             prefs.primaryProxy.kind = GWProxyKind::Manual;
             prefs.primaryProxy.host = "127.0.0.1";
         },
         kGWDownloadErrorURLInvalid, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.why);
        fs::remove_all(cache());
        clear();
        GWPreferences prefs = httpPrefs(serverURL());
        entry.primary(prefs);
        gw_update_perform(kGWTriggerWorld, withHttpSecondary(prefs));

        // The first download error belongs to the primary and last() to the secondary, so the two
        // results are read separately. The assertion guards against a run that reported no such
        // error, whose fields would mean nothing.
        const Report failure = firstIn(kGWStateDownloadError);
        ASSERT_EQ(failure.state, kGWStateDownloadError);
        EXPECT_EQ(failure.word, entry.word);
        EXPECT_TRUE(failure.more);
        EXPECT_EQ(failure.type, kGWServerPrimaryHttp);
        EXPECT_EQ(requestedAny(requested(), "/absent/"), entry.primaryAsked);
        EXPECT_EQ(last().state, kGWStateUpdated);
        EXPECT_EQ(last().type, kGWServerSecondaryHttp);
        EXPECT_FALSE(last().more);
    }
}

TEST_F(RunTest, UnreachableProxyWithoutSecondaryEndsTheRunWithoutTraffic) {
    GWPreferences prefs = httpPrefs(serverURL());
    prefs.primaryProxy.kind = GWProxyKind::Manual;
    prefs.primaryProxy.host = "x.invalid";
    gw_update_perform(kGWTriggerWorld, prefs);
    // The single report is the error itself: the proxy is found unreachable before the run reports
    // that it is checking. With no secondary to follow, more is false, unlike the primary failures
    // in the test above.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(last().state, kGWStateDownloadError);
    EXPECT_EQ(last().word, kGWDownloadErrorProxyUnreachable);
    EXPECT_FALSE(last().more);
    EXPECT_TRUE(requested().empty());
}

TEST_F(RunTest, ShareWithoutItsMountHelperEndsInAMountError) {
    GWPreferences prefs = httpPrefs("smb://127.0.0.1/share");
    // httpPrefs fills in an HTTP server, so the kind has to be changed afterwards for the smb URL
    // to be treated as a share. Unlike the unreachable proxy, this failure comes after the
    // checking report.
    prefs.primary.kind = GWServerKind::Share;
    gw_update_perform(kGWTriggerWorld, prefs);
    EXPECT_THAT(states(), ElementsAre(kGWStateChecking, kGWStateMountError));
    EXPECT_EQ(last().word, 1);
    EXPECT_EQ(last().type, kGWServerPrimaryShare);
    EXPECT_TRUE(leftTemporaries().empty());
}

TEST_F(RunTest, StopAnswerToTheFirstReportEndsTheRunWithNothingFetched) {
    // The answer to a report is acted on before the first request goes out: one report, no
    // traffic.
    stopWhen_ = [](const Report&) { return true; };
    gw_update_perform(kGWTriggerWorld, httpPrefs(serverURL()));
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(requested().empty());
}

// The numeric address and the local name cover a host with and without a name lookup. "x.invalid"
// lies under a top-level domain reserved never to resolve, so the result does not depend on the
// network the test runs in.
TEST(ManualProxyReachability, ResolvesAndFindsARouteWithoutSending) {
    EXPECT_TRUE(gw_update_reachable("127.0.0.1"));
    EXPECT_TRUE(gw_update_reachable("localhost"));
    EXPECT_FALSE(gw_update_reachable(""));
    EXPECT_FALSE(gw_update_reachable("x.invalid"));
}

TEST(ProxyDictionary, ManualNamesOneProxyForEverySchemeWithItsCredentials) {
    const pl::Dictionary manual = AutoUpdateUtility::proxyDictionary(
        GWProxyKind::Manual, "proxy.example", 3128, "user", "secret");
    for (const char* scheme : {"HTTP", "HTTPS", "FTP"}) {
        EXPECT_EQ(manual.at(std::string(scheme) + "Proxy").stringOr(""), "proxy.example");
        EXPECT_EQ(manual.at(std::string(scheme) + "Port").integerOr(0), 3128);
    }
    EXPECT_EQ(manual.at("HTTPUser").stringOr(""), "user");
    EXPECT_EQ(manual.at("HTTPPassword").stringOr(""), "secret");

    testing::ScopedEnv http("http_proxy", "http://plain:1");
    testing::ScopedEnv https("https_proxy", "http://secure:2");
    const pl::Dictionary system =
        AutoUpdateUtility::proxyDictionary(GWProxyKind::System, "ignored", 1, "u", "p");
    EXPECT_EQ(system.at("HTTPProxy").stringOr(""), "plain");
    EXPECT_EQ(system.at("HTTPSProxy").stringOr(""), "secure");
    EXPECT_EQ(system.count("HTTPUser"), 0u);
}

TEST(UpdateUtility, SanitizeGuidTrimsBracesAtBothEnds) {
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("{ABC-1}"), "ABC-1");
    // Repeated braces are all trimmed at either end, but one between other characters stays:
    // "{{A{B}}" loses two in front and two behind and keeps the middle one. A text of nothing but
    // braces comes out empty.
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("{{A{B}}"), "A{B");
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("{}"), "");
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("plain"), "plain");
}

// The last days of December belong to the next week-based year; the log names the calendar's.
TEST(UpdateUtility, TimestampNamesTheCalendarYear) {
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December. 30 December 2024 is a Monday
    // in ISO week 1 of 2025, so a week-based year would print 2025. Weekday and day of the year
    // are filled in because that calculation uses them.
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 30;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    when.tm_wday = 1;
    when.tm_yday = 364;
    EXPECT_EQ(AutoUpdateUtility::timestamp(when), "09:05:07 30 December 2024");
}

TEST(UpdateAppend, EscapesEachSegmentAndKeepsTheSeparators) {
    // The space becomes %20 and the percent sign %25, so "%d" is taken as plain text and not as an
    // existing escape. A separator is added where the base lacks one, and where both sides bring
    // one, as in the second line, a single slash remains.
    EXPECT_EQ(gw_update_append("http://h/base", "a b/c%d"), "http://h/base/a%20b/c%25d");
    EXPECT_EQ(gw_update_append("file:///x/", "/y"), "file:///x/y");
}

} // namespace
} // namespace tavrel::autoupdate::runtest
