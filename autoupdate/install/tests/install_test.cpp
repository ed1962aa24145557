// The installation step driven directly, with the real install helper under a temporary root:
// what is in force after each outcome, what is reported, when the engines are told, and the
// resumed watch after a daemon restart.
#include "autoupdate/install/gw_data_check.h"
#include "autoupdate/install/gw_engines.h"
#include "autoupdate/install/tests/install_fixture.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/process/process.h"

#include <csignal>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace tavrel::autoupdate {

namespace {

// The reports of one watch: every one of them "installing", with the flag of the call.
void expectInstallingReports(const std::vector<Report>& reports, bool moreToCome) {
    EXPECT_FALSE(reports.empty());
    for (const Report& report : reports) {
        EXPECT_EQ(report.record.state, kGWStateInstalling);
        EXPECT_EQ(report.record.information.word, 0);
        EXPECT_EQ(report.moreToCome, moreToCome);
    }
}

class InstallTest : public InstallFixture {
  public:
    void SetUp() override {
        InstallFixture::SetUp();
        gw_install_set_reporter(
            [this](const GWStatusRecord* report, bool more) { return record(*report, more); });
    }
    void TearDown() override {
        gw_install_set_reporter({});
        InstallFixture::TearDown();
    }
};

TEST_F(InstallTest, ANewPackageIsInstalledAndTheEnginesAreTold) {
    VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
    // TavrelScanD is not running: its pools are logged as not told, the run still succeeds.
    ASSERT_EQ(trigger(true), kGWTriggerInstalled);
    EXPECT_EQ(last_.state, kGWStateUpdated);
    expectInstallingReports(reports(), true);
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"orvex-8.0.1.jdf"});
    EXPECT_EQ(receiptVersion(), "8.0.1");
    EXPECT_FALSE(statusFileExists());
    EXPECT_EQ(vigimon.commands(), std::vector<std::uint32_t>{2});
}

// A package older than the receipt's is refused before the helper runs; the same version
// installs again.
TEST_F(InstallTest, AnOlderPackageIsRefusedAndTheSameVersionInstallsAgain) {
    ASSERT_EQ(trigger(), kGWTriggerInstalled);
    updatetest::RepositoryRecipe older;
    older.version = "8.0.0";
    ASSERT_NO_FATAL_FAILURE(writePackage(builder(older)));
    clearReports();
    EXPECT_EQ(trigger(), kGWTriggerFailed);
    EXPECT_EQ(last_.state, kGWStateUpdateError);
    EXPECT_EQ(last_.information.word, 1);
    EXPECT_TRUE(reports().empty()) << "the helper ran";
    EXPECT_EQ(dataVersionInForce(), "8.0.1");

    ASSERT_NO_FATAL_FAILURE(writePackage(builder()));
    fs::remove_all(in(kProduct) + "/JDF");
    writeDataSetInForce("1.0.0");
    EXPECT_EQ(trigger(), kGWTriggerInstalled);
    EXPECT_EQ(dataVersionInForce(), "8.0.1");

    updatetest::RepositoryRecipe newer;
    newer.version = "8.0.10";
    ASSERT_NO_FATAL_FAILURE(writePackage(builder(newer)));
    EXPECT_EQ(trigger(), kGWTriggerInstalled);
    EXPECT_EQ(receiptVersion(), "8.0.10");
}

TEST_F(InstallTest, APackageThatFailsVerificationNeverReachesTheHelper) {
    const std::string payload =
        cache() + "/Contents/Packages/TavrelAV.mpkg/Contents/Payload/Library/Tavrel Anti-Virus/"
                  "JDF/orvex-8.0.1.jdf";
    std::string bytes = readWhole(payload);
    ASSERT_FALSE(bytes.empty());
    bytes.back() ^= 1;
    std::ofstream(payload, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(trigger(), kGWTriggerFailed);
    EXPECT_EQ(last_.state, kGWStateUpdateError);
    EXPECT_EQ(last_.information.word, 1);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(statusFileExists());
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
}

// A package valid as a package whose virus data the engine does not load whole, or whose load
// ends otherwise than in success (a crash of the load is a refusal, not the run's end), or whose
// data detects nothing once loaded, is refused before the helper runs: 8/5, nothing of it
// written, no engine told. The next package whose data loads installs as before.
TEST_F(InstallTest, APackageWhoseDataDoesNotLoadIsRefusedBeforeAnythingIsWritten) {
    updatetest::RepositoryRecipe unreadableLine;
    unreadableLine.signatures = {"threat|Test.New|literal:6e657720646174612031|typ=1"};
    updatetest::RepositoryRecipe damagedFile;
    damagedFile.damagedDataFile = true;
    updatetest::RepositoryRecipe detectsNothing;
    detectsNothing.signatures = {"# every signature went to a data file for a newer engine"};
    struct Case {
        const char* name;
        updatetest::RepositoryRecipe recipe;
        const char* checkProgram; // replaces the data check when not null
    };
    const Case cases[] = {
        {"a signature line the engine cannot read", unreadableLine, nullptr},
        {"a data file damaged after it was built", damagedFile, nullptr},
        {"data that loads but detects nothing", detectsNothing, nullptr},
        {"a load that crashes", {}, "#!/bin/sh\nkill -SEGV $$\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
        ASSERT_NO_FATAL_FAILURE(writePackage(builder(row.recipe)));
        if (row.checkProgram != nullptr) {
            std::ofstream(in(kGWDataCheckProgram), std::ios::trunc) << row.checkProgram;
        }
        EXPECT_EQ(trigger(), kGWTriggerFailed);
        EXPECT_EQ(last_.state, kGWStateUpdateError);
        EXPECT_EQ(last_.information.word, gw_word(GWUpdateError::DataNotLoadable));
        EXPECT_EQ(dataVersionInForce(), "1.0.0");
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"orvex-1.0.0.jdf"});
        EXPECT_FALSE(fs::exists(in(fitwell::kReceipt)));
        EXPECT_TRUE(vigimon.commands().empty());
        fs::copy_file(TAVREL_DATA_CHECK, in(kGWDataCheckProgram),
                      fs::copy_options::overwrite_existing);
    }
    ASSERT_NO_FATAL_FAILURE(writePackage(builder()));
    EXPECT_EQ(trigger(), kGWTriggerInstalled);
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
}

// An answer that kills the helper with `signal` once it waits at `stage`.
std::function<bool(const GWStatusRecord&)> killAt(InstallFixture& f, std::string stage,
                                                  int signal) {
    return [&f, stage, signal](const GWStatusRecord&) {
        if (f.pausedAt() == stage && f.helperPid() > 0) {
            ::kill(f.helperPid(), signal);
        }
        return false;
    };
}

// A failed helper: 8/0, nothing said to the engines, the data in force kept. The cases: a
// failing exit status, a payload outside the product folder (nothing of it written), and a
// helper killed by a signal.
TEST_F(InstallTest, AFailedHelperLeavesTheDataInForceAndTellsNoEngine) {
    struct Case {
        const char* name;
        std::function<void(InstallTest&)> arrange;
    };
    const Case cases[] = {
        {"exit 1", [](InstallTest& f) { f.hooks("exit 1\n"); }},
        {"payload outside the product folder",
         [](InstallTest& f) {
             const std::string payload = f.root_.path() + "/payload";
             fs::create_directories(payload + "/etc");
             std::ofstream(payload + "/etc/evil.conf") << "x\n";
             updatetest::RepositoryRecipe recipe;
             recipe.payloadFolder = payload;
             f.writePackage(f.builder(recipe));
         }},
        {"SIGTERM",
         [](InstallTest& f) {
             f.hooks("pause start\n");
             f.answer_ = killAt(f, "start", SIGTERM);
         }},
        {"SIGKILL",
         [](InstallTest& f) {
             f.hooks("pause start\n");
             f.answer_ = killAt(f, "start", SIGKILL);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
        row.arrange(*this);
        EXPECT_EQ(trigger(), kGWTriggerFailed);
        EXPECT_EQ(last_.state, kGWStateUpdateError);
        EXPECT_EQ(last_.information.word, 0);
        EXPECT_EQ(dataVersionInForce(), "1.0.0");
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"orvex-1.0.0.jdf"});
        EXPECT_FALSE(fs::exists(in("/etc/evil.conf")));
        EXPECT_FALSE(fs::exists(in(fitwell::kReceipt)));
        EXPECT_FALSE(statusFileExists());
        EXPECT_TRUE(vigimon.commands().empty());
        releasePause();
        answer_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(writePackage(builder()));
    }
}

// The helper killed before, at and after its commit point: a whole data set is in force each
// time; the run says which (failed while the old one stays, updated once the new one is in
// force, with the engines told), and the next run installs the package again.
TEST_F(InstallTest, AHelperKilledAroundTheCommitLeavesAWholeDataSet) {
    const struct {
        const char* stage;
        const char* inForce;
        int result;
        std::int32_t state;
        std::size_t enginesTold;
    } cases[] = {{"staged", "1.0.0", kGWTriggerFailed, kGWStateUpdateError, 0},
                 {"committed", "8.0.1", kGWTriggerInstalled, kGWStateUpdated, 1},
                 {"finished", "8.0.1", kGWTriggerInstalled, kGWStateUpdated, 1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.stage);
        VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
        fs::remove_all(in(kProduct) + "/JDF");
        fs::remove(in(fitwell::kReceipt));
        writeDataSetInForce("1.0.0");
        hooks(std::string("pause ") + row.stage + "\n");
        answer_ = killAt(*this, row.stage, SIGKILL);
        EXPECT_EQ(trigger(), row.result);
        EXPECT_EQ(last_.state, row.state);
        EXPECT_EQ(dataVersionInForce(), row.inForce);
        EXPECT_TRUE(wholeDataSetInForce());
        EXPECT_EQ(vigimon.commands().size(), row.enginesTold);

        releasePause();
        answer_ = nullptr;
        EXPECT_EQ(trigger(), kGWTriggerInstalled);
        EXPECT_EQ(dataVersionInForce(), "8.0.1");
        EXPECT_TRUE(wholeDataSetInForce());
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"orvex-8.0.1.jdf"});
        EXPECT_EQ(receiptVersion(), "8.0.1");
    }
}

// A stop during the watch leaves the helper working, and a new run does not start a second one;
// the resumed watch follows it to its end, and a stop of that watch leaves everything for the
// next one.
TEST_F(InstallTest, AStoppedWatchIsResumedUntilTheHelperEnds) {
    VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
    fs::create_directories(restartFolder());
    hooks("pause staged\n");
    answer_ = [this](const GWStatusRecord&) { return pausedAt() == "staged"; };
    EXPECT_EQ(trigger(true), kGWTriggerStopped);
    EXPECT_TRUE(stop_);
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper ended with the watch";

    GWStatusRecord saved{};
    saved.state = kGWStateStopped;
    saved.trigger = kGWTriggerSystem;
    clearReports();
    answer_ = [](const GWStatusRecord&) { return true; };
    gw_update_updating_watch(saved);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(statusFileExists());
    EXPECT_TRUE(fs::exists(restartFolder()));

    // A new run while the helper works leaves it alone.
    clearReports();
    EXPECT_EQ(trigger(), kGWTriggerFailed);
    EXPECT_EQ(last_.state, kGWStateUpdateError);
    EXPECT_EQ(last_.information.word, 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(helperPid(), helper);

    clearReports();
    int passes = 0;
    answer_ = [&](const GWStatusRecord&) {
        if (++passes == 3) {
            releasePause();
        }
        return false;
    };
    gw_update_updating_watch(saved);
    const std::vector<Report> seen = reports();
    ASSERT_GE(seen.size(), 4u);
    expectInstallingReports({seen.begin(), seen.end() - 1}, false);
    EXPECT_EQ(seen.back().record.state, kGWStateUpdated);
    EXPECT_EQ(seen.back().record.trigger, kGWTriggerSystem);
    EXPECT_FALSE(seen.back().moreToCome);
    EXPECT_FALSE(statusFileExists());
    EXPECT_FALSE(fs::exists(restartFolder()));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_EQ(vigimon.commands(), std::vector<std::uint32_t>{2});
    // The process that started the helper and lives on reaps it: no zombie is left.
    EXPECT_TRUE(
        testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(helper)); }, 10s));
}

// A helper killed while the resumed watch follows it leaves "running" in its status file: that
// is no success (8/3), and the restart folder stays for the next run.
TEST_F(InstallTest, AHelperKilledDuringTheResumedWatchIsAFailure) {
    fs::create_directories(restartFolder());
    hooks("pause staged\n");
    answer_ = [this](const GWStatusRecord&) { return pausedAt() == "staged"; };
    ASSERT_EQ(trigger(), kGWTriggerStopped);
    answer_ = killAt(*this, "staged", SIGKILL);
    clearReports();
    GWStatusRecord saved{};
    saved.state = kGWStateStopped;
    gw_update_updating_watch(saved);
    const std::vector<Report> seen = reports();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().record.state, kGWStateUpdateError);
    EXPECT_EQ(seen.back().record.information.word, 3);
    EXPECT_TRUE(fs::exists(restartFolder()));
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    EXPECT_TRUE(wholeDataSetInForce());
}

// The resumed watch trusts only a status file that proves success: anything else is 8/3 and
// keeps the restart folder, so that the next run installs again.
TEST_F(InstallTest, TheResumedWatchTurnsNoUnknownOutcomeIntoSuccess) {
    const std::string path = in(fitwell::kStatusFile);
    fs::create_directories(fs::path(path).parent_path());
    auto write = [&](std::uint32_t status, std::size_t size = 8) {
        const std::uint32_t words[2] = {static_cast<std::uint32_t>(::getpid()), status};
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(words), static_cast<std::streamsize>(size));
        ::chmod(path.c_str(), 0600);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::int32_t state;
        std::int32_t word;
    };
    const Case cases[] = {
        {"no status file", [] {}, kGWStateUpdateError, 3},
        {"a short file", [&] { write(0, 4); }, kGWStateUpdateError, 3},
        {"status 0", [&] { write(0); }, kGWStateUpToDate, 0},
        {"status 1", [&] { write(1); }, kGWStateUpdateError, 3},
        {"running, but nobody holds the lock", [&] { write(fitwell::kRunning); },
         kGWStateUpdateError, 3},
        {"status 0 in a plain user's file",
         [&] {
             write(0);
             ASSERT_EQ(::chown(path.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
         },
         kGWStateUpdateError, 3},
        {"a link to a status 0 file",
         [&] {
             write(0);
             fs::rename(path, path + ".real");
             fs::create_symlink(path + ".real", path);
         },
         kGWStateUpdateError, 3},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::create_directories(restartFolder());
        row.arrange();
        clearReports();
        GWStatusRecord saved{};
        saved.state = kGWStateStopped;
        gw_update_updating_watch(saved);
        const std::vector<Report> seen = reports();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].record.state, row.state);
        EXPECT_EQ(seen[0].record.information.word, row.word);
        EXPECT_FALSE(seen[0].moreToCome);
        EXPECT_FALSE(statusFileExists());
        EXPECT_EQ(fs::exists(restartFolder()), row.state == kGWStateUpdateError);
        fs::remove(path + ".real");
    }
}

// Vigimon's socket served by a process that listened as the plain user: the kernel names that
// user as the server, and the restart command is not sent to it.
TEST(InstallEngines, OnlyAServerRunningAsRootIsTold) {
    testing::ScopedRoot root;
    fs::create_directories(root.path() + "/var/run");
    const std::string path = root.path() + "/var/run/com.tavrel.kvq.vg.ipcs";
    int heard[2];
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setresgid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) != 0 ||
            ::setresuid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(2);
        }
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            std::uint32_t request[3] = {};
            if (client >= 0 && ::recv(client, request, sizeof request, MSG_WAITALL) ==
                                   static_cast<ssize_t>(sizeof request)) {
                (void)!::write(heard[1], &request[0], sizeof request[0]);
                const std::uint32_t done = 0;
                ::send(client, &done, sizeof done, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }
    ::close(heard[1]);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(path); }, 10s));
    const GWEnginesTold told = gw_engines_reload(2s);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::uint32_t command = 0;
    EXPECT_EQ(::read(heard[0], &command, sizeof command), 0) << "told command " << command;
    ::close(heard[0]);
    EXPECT_FALSE(told.vigimon);
    EXPECT_FALSE(told.onDemandPool);
    EXPECT_FALSE(told.webPool);
}

// English whenever the logging language's locale is missing, and for any other language.
TEST(InstallDates, LastUpdatedIsALongDateAndTime) {
    testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    const std::time_t when = 1767323045; // 2026-01-02 03:04:05 UTC
    EXPECT_EQ(gw_install_date_text(when, "en"), "January 2, 2026 at 3:04:05 AM UTC");
    EXPECT_EQ(gw_install_date_text(when, "xx"), "January 2, 2026 at 3:04:05 AM UTC");
    const std::string german = gw_install_date_text(when, "de");
    EXPECT_TRUE(german == "2. Januar 2026 um 03:04:05 UTC" ||
                german == "January 2, 2026 at 3:04:05 AM UTC")
        << german;
}

TEST(InstallVersions, AreOrderedNumberByNumber) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"8.0.1", "8.0.1", 0}, {"8.0.0", "8.0.1", -1}, {"8.0.10", "8.0.9", 1},
                 {"8.1", "8.0.9", 1},   {"8", "8.0.0", 0},      {"10.0", "9.9.9", 1},
                 {"", "0.0.1", -1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        const int order = gw_install_compare_versions(row.a, row.b);
        EXPECT_EQ((order > 0) - (order < 0), row.order);
    }
}

} // namespace
} // namespace tavrel::autoupdate
