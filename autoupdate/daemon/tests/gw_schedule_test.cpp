// The daemon's core in this process, on a manual wall clock: the schedule's timers fire when the
// clock is moved, runs come from the scripted run, and the update log's entries reach a capture
// sink and the system log's capture.
#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/tests/gw_log_cases.h"
#include "autoupdate/daemon/gw_auto.h"
#include "autoupdate/daemon/gw_daemon.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "autoupdate/daemon/gw_worker.h"
#include "autoupdate/daemon/scripted_run.h"
#include "platform/log/capture.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/wall_clock.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1900000000; // 2030-03-17
constexpr std::int64_t kBoot = kStart - 86400;

class CoreOnAManualClock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the update lock is root's";
        }
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences", "/Library/Caches"}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        std::ofstream(script_) << "report 4\nreport 0\n";
        gw_prefs_set_hooks({[](std::string_view) { return std::optional<std::string>(""); }});
        gw_auto_set_hooks({clock_, [] { return kBoot; }, false});
        gw_worker_set_hooks({[this] { return network_.load(); }});
        gw_log_set_hooks({[this](const std::string& text) {
                              std::lock_guard lock(productMutex_);
                              product_.push_back(text);
                          },
                          [](std::time_t) { return logcases::logTime(); }});
    }

    void TearDown() override {
        if (started_) {
            gw_daemon_destroy();
        }
        gw_prefs_set_hooks({});
        gw_auto_set_hooks({});
        gw_worker_set_hooks({});
        gw_log_set_hooks({});
    }

    void writeSettings(const std::string& more) {
        std::ofstream(root_.path() + "/Library/Preferences/com.tavrel.dzr.plist")
            << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
               "<key>PrimaryServerURL</key><string>http://updates.example/</string>"
            << more << "</dict></plist>";
    }

    void start() {
        gw_daemon_init(gw_scripted_run());
        started_ = true;
    }

    std::string runLog() const {
        std::ifstream in(script_ + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::int64_t now() const { return gw_auto_now(); }

    void advance(std::int64_t seconds) { clock_->advance(std::chrono::seconds(seconds)); }

    // Runs the loop until `done`, looking at conditions outside it every 10 ms.
    bool waitFor(const std::function<bool()>& done) { return loop_.runUntil(done, 20s, 10ms); }

    bool idle() const { return !gw_ipc_get_counts().running; }

    void writeLockStamp(std::int64_t stamp) {
        const std::string path = root_.path() + kGWLockFile;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const auto value = static_cast<std::uint32_t>(stamp);
        ASSERT_EQ(::write(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
        ::close(fd);
    }

    testing::ScopedRoot root_;
    std::string script_ = root_.path() + "/run.script";
    testing::ScopedEnv scriptEnv_{"TAVREL_SCRIPTED_RUN", script_.c_str()};
    std::shared_ptr<ManualWallClock> clock_ =
        std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::seconds(kStart)));
    std::atomic<bool> network_{true};
    RunLoop loop_;
    bool started_ = false;
    std::mutex productMutex_; // guards product_
    std::vector<std::string> product_;
};

TEST_F(CoreOnAManualClock, IntervalRunsFollowTheLastFinishAndRetryBehindALock) {
    writeSettings("<key>UpdateInterval</key><integer>60</integer>");
    start();
    // No status file: the record's time is the start, so the first run comes one interval later.
    gw_auto_view view = gw_auto_get_view();
    EXPECT_TRUE(view.enabled);
    EXPECT_TRUE(view.first);
    EXPECT_EQ(view.intervalFire, kStart + 3600);
    EXPECT_EQ(view.startupFire, kGWNever);

    advance(3600);
    ASSERT_TRUE(waitFor([&] { return runLog() == "perform 1\n" && idle(); })) << runLog();
    view = gw_auto_get_view();
    EXPECT_FALSE(view.first);
    EXPECT_EQ(view.intervalFire, now() + 3600);

    // A root-owned lock stamped 30 s ago: no run, a retry 90 s ahead.
    writeLockStamp(now() + 3600 - 30);
    advance(3600);
    ASSERT_TRUE(waitFor([&] { return gw_auto_get_view().intervalFire == now() + 90; }))
        << gw_auto_get_view().intervalFire - now();
    EXPECT_EQ(runLog(), "perform 1\n");
    // By then the stamp is 120 s old: erased, and the run goes ahead.
    advance(90);
    ASSERT_TRUE(waitFor([&] { return runLog() == "perform 1\nperform 1\n" && idle(); }))
        << runLog();
    EXPECT_EQ(gw_auto_get_view().intervalFire, now() + 3600);
}

TEST_F(CoreOnAManualClock, UpdateOnConnectionAimsTheStartupRunUntilARunFinished) {
    writeSettings("<key>UpdateInterval</key><integer>60</integer>"
                  "<key>UpdateOnConnection</key><true/>");
    network_ = false;
    log::ScopedLogCapture capture;
    start();
    // At start only the start-up timer, a minute ahead; network changes do nothing yet.
    gw_auto_view view = gw_auto_get_view();
    EXPECT_FALSE(view.enabled);
    EXPECT_EQ(view.startupFire, kStart + 60);
    EXPECT_EQ(view.intervalFire, kGWNever);
    advance(30);
    gw_auto_network();
    EXPECT_EQ(gw_auto_get_view().startupFire, kStart + 60);

    // Without an IPv4 network the start-up run ends quietly; the interval timer is armed.
    advance(30);
    ASSERT_TRUE(waitFor([&] { return gw_auto_get_view().enabled && idle(); }));
    view = gw_auto_get_view();
    EXPECT_TRUE(view.first);
    EXPECT_EQ(view.intervalFire, kStart + 3600);
    EXPECT_EQ(runLog(), "");
    // The skipped run says why in the system log, once.
    const std::vector<std::string> messages = capture.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.find("skipped: there is no IPv4 network") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(messages);

    // The next network change aims the start-up run a minute ahead again.
    network_ = true;
    advance(5);
    gw_auto_network();
    EXPECT_EQ(gw_auto_get_view().startupFire, now() + 60);
    advance(60);
    ASSERT_TRUE(waitFor([&] { return runLog() == "perform 2\n" && idle(); })) << runLog();
    view = gw_auto_get_view();
    EXPECT_FALSE(view.first);
    const std::int64_t finished = now();
    EXPECT_EQ(view.intervalFire, finished + 3600);

    // After a finished run a network change only re-arms the interval timer.
    const std::int64_t startup = view.startupFire;
    advance(10);
    gw_auto_network();
    view = gw_auto_get_view();
    EXPECT_EQ(view.startupFire, startup);
    EXPECT_EQ(view.intervalFire, finished + 3600);
}

// A finished state's entry: the product log's text in the logging language, and with
// UpdateLogIntoSyslog one English line at the state's level.
TEST_F(CoreOnAManualClock, EntriesReachTheProductLogAndTheSystemLog) {
    writeSettings("<key>UpdateLogIntoSyslog</key><true/>");
    log::ScopedLogCapture syslog;
    gw_prefs_init();
    gw_log_init();
    syslog.clear(); // the header's line
    using logcases::logRecord;
    struct Case {
        GWStatusRecord record;
        const char* product;
        const char* line;
        log::Level level;
    };
    const Case cases[] = {
        {logRecord(kGWStateUpToDate, kGWServerPrimaryVendor, 0, ""),
         "Info:\tChecked primary server at 14:05 on 07 March 2013\n\tTavrel Anti-Virus is up to "
         "date\n\n",
         "Checked primary server: Tavrel Anti-Virus is up to date", log::Level::Notice},
        {logRecord(kGWStateUpdated, kGWServerSecondaryHttp, 0, "http://u.example/"),
         "Info:\tChecked secondary server http://u.example/ at 14:05 on 07 March 2013\n\tTavrel "
         "Anti-Virus was updated\n\n",
         "Checked secondary server http://u.example/: Tavrel Anti-Virus was updated",
         log::Level::Notice},
        {logRecord(kGWStateDownloadError, kGWServerSecondaryVendor, 6, ""),
         "Error:\tCould not contact secondary server at 14:05 on 07 March 2013\n\tServer error "
         "occured\n\n",
         "Error: Could not contact secondary server: Server error occured", log::Level::Error},
        {logRecord(kGWStateCancelled, kGWServerPrimaryVendor, 0, ""),
         "Info:\tChecked primary server at 14:05 on 07 March 2013\n\tUpdate was cancelled\n\n",
         "Checked primary server: Update was cancelled", log::Level::Notice},
    };
    for (const Case& c : cases) {
        gw_log_status(c.record);
    }
    gw_log_destroy(); // sends what waits
    ASSERT_EQ(product_.size(), 1 + std::size(cases));
    EXPECT_EQ(product_[0], "Tavrel AutoUpdate\nVersion \n\n"); // no bundle here
    const std::vector<log::Entry> lines = syslog.records();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(product_[1 + i], cases[i].product);
        EXPECT_EQ(lines[i].message, cases[i].line);
        EXPECT_EQ(lines[i].level, cases[i].level) << cases[i].line;
        EXPECT_EQ(lines[i].identity, "com.tavrel.autoupdate");
    }
    gw_prefs_destroy();
}

} // namespace
} // namespace tavrel::autoupdate
