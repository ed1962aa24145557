// The removal wizard on Qt's offscreen platform, as root, driving the real Plantwright under a
// temporary root: what the window shows for what the deployer does, and what it ignores.
#include "outside/helpers/plantwright/plantwright_protocol.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/qt/qt_run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"
#include "tools/RemoveTavrelAntiVirus/removal_model.h"
#include "tools/RemoveTavrelAntiVirus/removal_window.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::removal {
namespace {

namespace fs = std::filesystem;
namespace pw = plantwright;
using namespace std::chrono_literals;

// Runs the window, the delegate and the deployer together and compares what the window shows with
// what the deployer did. Each test writes a hooks file that sets the deployer's pace or states,
// builds a Wizard, clicks Continue and turns the run loop until the expected result appears. The
// deployer leaves a record file, from which the tests read its pid, its states and the calls it
// received. Hooks must be written before the click, and TearDown must read the record before the
// next SetUp deletes it. All tests share the root and the loop made in main, so SetUp clears what
// an earlier test left.
constexpr auto kPatience = 30s;
constexpr const char* kRecordFile = "/var/run/com.tavrel.installer.deployer.record";
// Lies under /Library, which SetUp removes as a whole, so hooks never carry over from one test to
// the next.
constexpr const char* kHooksFile = "/Library/Application Support/Tavrel/PlantwrightTestHooks.plist";
// What the receipt lists, and a file of the machine that it does not.
const std::vector<std::string> kProductFiles = {"/Library/Tavrel Anti-Virus/TavrelConfigD",
                                                "/Library/Tavrel Anti-Virus/Vigimon.app",
                                                "/Library/Preferences/com.tavrel.kvq.plist"};
// The notification test posts each of these once through the helper and then waits for three
// notifications in all, so adding a name here changes that count.
constexpr std::string_view kDeployerNotifications[] = {
    pw::kZTKInstallationStatusServiceStartedNotification,
    pw::kZTKInstallationStatusUpdatedNotification};
constexpr const char* kUnlistedFile = "/Library/Preferences/com.example.other.plist";

// Gives an empty string when the file cannot be opened. The record readers and hasEnded rely on
// that for files that do not exist yet or no longer do.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces any earlier content. The stream is a temporary, so the file is closed before the
// function returns.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// One window with its delegate, as main() wires them.
struct Wizard {
    // Needs a current RunLoop, which main provides. The callbacks capture this, so they are valid
    // only while the Wizard stays at its address.
    Wizard() : delegate(window, *RunLoop::current(), REMOVAL_RESOURCES, {"en"}) {
        window.onContinue = [this] { delegate.startRemoval(); };
        window.onClose = [this] { delegate.quit(); };
        // Only sets a flag, so that a test can go on checking after the window has asked to end
        // the application.
        window.onTerminate = [this] { terminated = true; };
        delegate.applicationDidFinishLaunching();
        window.show();
    }

    // findChild returns null when no child has both this name and this type, and the accessors
    // below use the result at once. Renaming a widget in the window therefore means changing the
    // tests too.
    template <typename T> T* find(const char* name) const {
        return window.findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* actionButton() const { return find<QPushButton>("actionButton"); }
    QProgressBar* bar() const { return find<QProgressBar>("progressBar"); }
    std::string text(const char* name) const { return find<QLabel>(name)->text().toStdString(); }
    std::string icon() const {
        return find<QLabel>("summaryIconButton")->property("icon").toString().toStdString();
    }

    // Declared before the delegate, which is constructed with a reference to it. The window is
    // thus built first and destroyed last.
    RemovalWindow window;
    ZTKRemoveAppDelegate delegate;
    bool terminated = false;
};

class RemovalWizardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before any file is touched. A fatal failure in SetUp also keeps GoogleTest from
        // running the test body.
        if (::geteuid() != 0) {
            GTEST_FAIL() << "the deployer runs as root: run these tests as root";
        }
        fs::remove_all(paths::resolve("/Library"));
        // An old record would give deployerPid the pid of an earlier deployer and let recorded
        // find a line from an earlier run.
        fs::remove(paths::resolve(kRecordFile));
        fs::create_directories(paths::resolve("/var/run"));
        bundle = paths::resolve(kZTKInstallerReceiptPath) + "/qpv/Installer.app";
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_symlink(PLANTWRIGHT_PROGRAM,
                           bundle + "/" + std::string(pw::kZTKPlantwrightPath));
        std::string receipt;
        for (const std::string& file : kProductFiles) {
            receipt += file + "\n";
            // An .app entry is a folder, so a file is written inside it: Vigimon.app gets
            // Contents/Info.plist. The receipt lists just the folder, so the removal has to take
            // its contents along.
            writeText(paths::resolve(file) + (file.ends_with(".app") ? "/Contents/Info.plist" : ""),
                      "product");
        }
        writeText(bundle + "/Contents/Resources/Receipt", receipt);
        writeText(paths::resolve(kUnlistedFile), "not the product's");
    }

    void TearDown() override {
        // The deployer may still be running, since several tests script states that never
        // complete. Without a pid in the record there is nothing to end. The wait reaps the
        // process, so it is gone before another case starts.
        const std::optional<pid_t> pid = deployerPid();
        if (pid) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, nullptr, 0);
        }
    }

    // Root-owned and written only by root, as the deployer requires of its hooks.
    void writeHooks(pl::Dictionary hooks) {
        // Switched on for every test, because the pid, the states and the shutdown call are all
        // read from the record. The dictionary is passed by value, so the caller's copy stays as
        // it was.
        hooks["Record"] = pl::Value(true);
        ASSERT_TRUE(
            pl::writeFile(paths::resolve(kHooksFile), pl::Value(hooks), pl::Format::Xml, 0644));
    }

    // Reads the file anew on each call, so a condition polled through eventually sees lines as the
    // deployer adds them. The result is empty until the file exists.
    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        std::istringstream text(readText(paths::resolve(kRecordFile)));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    bool recorded(const std::string& line) const {
        const std::vector<std::string> lines = record();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Takes the first line starting with "pid ": from "pid 1234" the text after four characters
    // gives 1234. The result is nullopt until the deployer has written that line.
    std::optional<pid_t> deployerPid() const {
        for (const std::string& line : record()) {
            if (line.starts_with("pid ")) {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            }
        }
        return std::nullopt;
    }

    // Waits by running the loop that also serves the window and the delegate. A plain sleep would
    // hold up the very events the condition is waiting for.
    bool eventually(const std::function<bool()>& condition) {
        return RunLoop::current()->runUntil(condition, kPatience);
    }

    // A copy of sleep(1) installed at `path` (under the root) and started, its pid written to the
    // pid file, as a daemon of the suite would be.
    std::unique_ptr<testing::ChildProcess> startDaemon(const std::string& path,
                                                       const std::string& pidFile) {
        fs::create_directories(fs::path(paths::resolve(path)).parent_path());
        // A copy and not a symbolic link, so that the running process's executable is the
        // installed path itself. With a link the system would report /bin/sleep.
        fs::copy_file("/bin/sleep", paths::resolve(path), fs::copy_options::overwrite_existing);
        // 600 seconds is far longer than the 30 second waits, so an end seen during such a wait is
        // not sleep finishing by itself.
        auto daemon = testing::ChildProcess::start({paths::resolve(path), "600"});
        if (daemon) {
            writeText(paths::resolve(pidFile), std::to_string(daemon->pid()) + "\n");
        }
        return daemon;
    }

    // True once the process has ended (a zombie until its parent reaps it).
    static bool hasEnded(pid_t pid) {
        // The program name stands in parentheses and may itself contain one, hence the search from
        // the end. In "123 (sleep) Z 1" the state letter is two characters after the last
        // parenthesis. A missing file means that the process has already been reaped.
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        return end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0;
    }

    // Set by SetUp. The notification test also posts it as the sender object, as a notification
    // about this bundle would carry it.
    std::string bundle;
};

TEST_F(RemovalWizardTest, RemovalRunsToTheSuccessSummaryAndCloseShutsTheServiceDown) {
    // There is no States entry here, so the deployer goes through its own sequence. The start
    // delay leaves a stretch before its announcement in which the bar can be watched.
    writeHooks({{"StartDelay", pl::Value(2)}, {"StepDelay", pl::Value(0.3)}});
    const auto daemon =
        startDaemon("/Library/Tavrel Anti-Virus/TavrelAutoUpdate", "/var/run/com.tavrel.dzr.pid");
    // A stale pid file that now names somebody else's program.
    const auto stranger = startDaemon("/home/user/TavrelAutoUpdate", "/var/run/com.tavrel.kvq.pid");
    ASSERT_TRUE(daemon && stranger);
    Wizard wizard;
    EXPECT_EQ(wizard.actionButton()->text(), "Continue");

    wizard.actionButton()->click();

    // Checked before the loop turns again, so the click itself must have changed the pane and
    // reset the bar.
    EXPECT_EQ(wizard.delegate.currentPane(), Pane::Progress);
    EXPECT_EQ(wizard.bar()->value(), 0);
    EXPECT_EQ(wizard.bar()->maximum(), 100);
    EXPECT_EQ(wizard.window.step(1)->alpha(), 1.0);
    EXPECT_EQ(wizard.window.step(0)->alpha(), 0.5);
    // Until the deployer announces itself, nothing moves the bar.
    int barBeforeStart = 0;
    // Samples the bar on each poll and keeps the highest value seen. It returns before sampling
    // once the delegate has its connection, so progress reported from then on is not counted.
    ASSERT_TRUE(eventually([&] {
        if (wizard.delegate.hasPlantwright()) {
            return true;
        }
        barBeforeStart = std::max(barBeforeStart, wizard.bar()->value());
        return false;
    }));
    EXPECT_EQ(barBeforeStart, 0);

    ASSERT_TRUE(eventually([&] { return wizard.delegate.currentPane() == Pane::Summary; }));
    EXPECT_EQ(wizard.delegate.installerState(), 0);
    EXPECT_EQ(wizard.text("summaryTitle"), "The removal was successful.");
    EXPECT_EQ(wizard.text("summaryExplanation"), "The software was removed.");
    EXPECT_EQ(wizard.icon(), "Success");
    EXPECT_EQ(wizard.window.step(2)->alpha(), 1.0);
    EXPECT_EQ(wizard.window.step(1)->alpha(), 0.5);
    for (const std::string& file : kProductFiles) {
        EXPECT_FALSE(fs::exists(paths::resolve(file))) << file;
    }
    EXPECT_TRUE(fs::exists(paths::resolve(kUnlistedFile)));
    // The end of the daemon may become visible only after the summary, so it is waited for.
    EXPECT_TRUE(eventually([&] { return hasEnded(daemon->pid()); }));
    // This program has the same file name as the daemon and is named by a product pid file, yet
    // runs from /home/user. Matching by the name or by the pid file alone would have ended it.
    EXPECT_FALSE(hasEnded(stranger->pid()));
    // The whole list is compared, so a repeated, missing or reordered state fails the test. Other
    // record lines, such as the pid, are filtered out first.
    const std::vector<std::string> states = {"state 11", "state 19", "state 20", "state 0"};
    std::vector<std::string> recordedStates;
    for (const std::string& line : record()) {
        if (line.starts_with("state ")) {
            recordedStates.push_back(line);
        }
    }
    EXPECT_EQ(recordedStates, states);

    EXPECT_EQ(wizard.actionButton()->text(), "Close");
    wizard.actionButton()->click();
    // The flag is set during the click, while the shutdown call appears in the record only once
    // the deployer has handled it. That is why only the second check waits.
    EXPECT_TRUE(wizard.terminated);
    EXPECT_TRUE(eventually([&] { return recorded("shutdownService"); }));
}

TEST_F(RemovalWizardTest, WhatTheDeployerReportsIsWhatTheWindowShows) {
    // Each predicate is tried again on every poll and must hold as a whole at one moment, so it
    // has to describe a condition that lasts.
    struct Case {
        const char* name;
        pl::Dictionary hooks;
        std::function<bool(const Wizard&)> shown;
    };
    const Case cases[] = {
        {"a failure state ends in the failure summary with the caution icon",
         {{"States", pl::Value(pl::Array{pl::Value(11), pl::Value(4)})}},
         [](const Wizard& wizard) {
             return wizard.delegate.currentPane() == Pane::Summary &&
                    wizard.text("summaryTitle") == "The removal failed." &&
                    wizard.text("summaryExplanation") ==
                        "The software was not successfully removed." &&
                    wizard.icon() == "AlertCautionIcon";
         }},
        {"state 15 stays in progress as an unknown state",
         {{"States", pl::Value(pl::Array{pl::Value(11), pl::Value(15)})}},
         [](const Wizard& wizard) {
             return wizard.delegate.installerState() == 15 &&
                    wizard.delegate.currentPane() == Pane::Progress &&
                    wizard.text("progressTextField") == "Unknown state...";
         }},
        {"progress above 100 makes the bar busy",
         {{"States", pl::Value(pl::Array{pl::Value(11)})}, {"Progress", pl::Value(101)}},
         [](const Wizard& wizard) {
             // A maximum of 0 is how QProgressBar is put into its busy state, in which it shows no
             // position.
             return wizard.delegate.hasPlantwright() && wizard.bar()->maximum() == 0;
         }},
        {"progress 100 fills the bar",
         {{"States", pl::Value(pl::Array{pl::Value(11)})}, {"Progress", pl::Value(100)}},
         [](const Wizard& wizard) {
             return wizard.bar()->maximum() == 100 && wizard.bar()->value() == 100;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls these once around the whole test, but each case needs a fresh tree and
        // record. TearDown goes first because it finds the previous deployer through the record
        // that SetUp deletes.
        TearDown();
        SetUp();
        writeHooks(c.hooks);
        Wizard wizard;
        wizard.actionButton()->click();
        EXPECT_TRUE(eventually([&] { return c.shown(wizard); }));
    }
}

TEST_F(RemovalWizardTest, DeployerKilledMidRemovalEndsInTheFailureSummaryNeverSuccess) {
    // The script stops at 19, which is not a completion, so only the loss of the deployer can
    // bring up the summary.
    writeHooks({{"States", pl::Value(pl::Array{pl::Value(11), pl::Value(19)})},
                {"StepDelay", pl::Value(0.2)}});
    Wizard wizard;
    wizard.actionButton()->click();
    ASSERT_TRUE(eventually([&] { return wizard.delegate.installerState() == 19; }));
    const std::optional<pid_t> pid = deployerPid();
    ASSERT_TRUE(pid.has_value());

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // Reaping the process makes sure it is gone before the proxy below calls its service.
    ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
    // What a plain proxy call makes of the dead service: nil (0) and no exception, which read as
    // a state would be "The removal was successful.".
    TavrelDistantObject plainProxy(wizard.delegate.plantwrightServiceName(),
                                   std::string(pw::kZTKInstallationStatusProtocolName),
                                   std::nullopt);
    EXPECT_EQ(plainProxy.forward(std::string(pw::kGetCurrentState), {}).value().ifInteger(),
              std::nullopt);
    EXPECT_FALSE(plainProxy.recentException().has_value());

    // Updated on every poll, because a brief state 0 that is then replaced by 1 would escape a
    // check made only at the end.
    bool sawSuccess = false;
    ASSERT_TRUE(eventually([&] {
        sawSuccess = sawSuccess || wizard.delegate.installerState() == 0;
        return wizard.delegate.currentPane() == Pane::Summary;
    }));
    EXPECT_FALSE(sawSuccess);
    EXPECT_EQ(wizard.delegate.installerState(), 1);
    EXPECT_EQ(wizard.text("summaryTitle"), "The removal failed.");
    EXPECT_EQ(wizard.icon(), "AlertCautionIcon");
}

TEST_F(RemovalWizardTest, NotificationsOfAPlainUserAndUnsafeServiceNamesChangeNothingUntilClose) {
    writeHooks({{"States", pl::Value(pl::Array{pl::Value(11), pl::Value(19)})},
                {"StepDelay", pl::Value(0.2)}});
    Wizard wizard;
    wizard.actionButton()->click();
    ASSERT_TRUE(eventually([&] { return wizard.delegate.installerState() == 19; }));
    // Kept from before the posts, to show afterwards that none of them replaced it.
    const std::string serviceName = wizard.delegate.plantwrightServiceName();

    // The test hears every poster on the same socket as the wizard, so once it has heard the
    // posts, the wizard has had them too.
    auto& center = notify::DistributedNotificationCenter::defaultCenter();
    // Declared before the observations, whose callbacks write to it, so it is destroyed after
    // them.
    std::vector<notify::DistributedNotification> heard;
    std::vector<notify::DistributedNotificationCenter::Registration> observations;
    for (std::string_view name : kDeployerNotifications) {
        observations.push_back(center.addObserver(
            std::string(name), "", [&](const notify::DistributedNotification& notification) {
                heard.push_back(notification);
            }));
    }
    const std::string hostileName = "com.tavrel.installer.deployer.hostile";
    // Posted by a separate process because the sender's uid is taken from the poster. The bundle
    // is the real one, so the uid is what sets these posts apart.
    for (std::string_view name : kDeployerNotifications) {
        const std::string command =
            std::string(NOTIFY_HELPER) + " post --uid " + std::to_string(testing::kPlainUserId) +
            " " + std::string(name) + " '" + bundle + "' serviceName=" + hostileName;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // This one comes from the test's own process, which is root, so here the uid is no ground for
    // ignoring it. The service name, which climbs out of its folder, has to be refused for itself.
    ASSERT_TRUE(center.post(pw::kZTKInstallationStatusServiceStartedNotification, bundle,
                            {{"serviceName", pl::Value("../../tmp/elsewhere")}}));
    ASSERT_TRUE(eventually([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard[0].senderUid, testing::kPlainUserId);
    // Gives work that is already due one more pass of the loop, so that the checks below would see
    // its effect.
    RunLoop::current()->runFor(0s);

    EXPECT_EQ(wizard.delegate.plantwrightServiceName(), serviceName);
    EXPECT_EQ(wizard.delegate.installerState(), 19);
    EXPECT_EQ(wizard.delegate.currentPane(), Pane::Progress);
    EXPECT_EQ(wizard.text("progressTextField"), "Stopping services...");
    // What taking the plain user's word would have shown: an absent service reads as state 0.
    TavrelDistantObject hostileProxy(
        hostileName, std::string(pw::kZTKInstallationStatusProtocolName), std::nullopt);
    EXPECT_EQ(hostileProxy.forward(std::string(pw::kGetCurrentState), {}).value().ifInteger(),
              std::nullopt);

    // Closing the window during the removal tells the deployer's service to shut down.
    wizard.window.close();
    EXPECT_TRUE(wizard.terminated);
    EXPECT_TRUE(eventually([&] { return recorded("shutdownService"); }));
}

} // namespace
} // namespace tavrel::removal

int main(int argc, char** argv) {
    // Has to be set before the QApplication is constructed, since that is when Qt chooses its
    // platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // One root and one main run loop for the whole program: the process's notification centre
    // binds to both at its first observer.
    tavrel::testing::ScopedRoot root;
    // The plain user's poster must reach the notify folder inside it.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    QApplication application(argc, argv);
    // Must exist before a test builds a Wizard, which dereferences RunLoop::current(). It is
    // declared last, so it is destroyed before the application and the root.
    tavrel::RunLoop loop;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
