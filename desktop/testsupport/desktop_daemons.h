// Real daemons for the desktop programs' integration tests, and a GUI program run as a chosen
// user against them.
//
// DesktopDaemonsTest is the scan server's daemon fixture (a temporary TAVREL_ROOT holding a
// virus data set and a folder "scan" with one trojan, a real TavrelAntiVirus, clients of its
// scan socket) plus a real TavrelConfigD under the same root. The administrators' group of the
// daemons and of every program started here is kAdminGroupName, which holds exactly one test
// user: DesktopUser::Admin (the account "daemon", uid 1, whose primary group it is). Rights are
// the built-in rule table's.
//
// A GUI program (typically a GUI test binary with a --gtest_filter naming one inner test) runs
// under process::launch with the chosen user's identity, the offscreen platform and only the
// environment listed at launchGuiProgram; its standard output and error go to a file whose text
// guiOutput() answers. The inner program makes its own XDG folders and private session bus
// (desktop/testsupport's main), as that user.
//
// startVigimon() adds the on-access daemon Vigimon with its extension host guarding the folder
// guardedFolder() (real fanotify denials), reporting to the same TavrelAntiVirus.
//
// probeLongestWait(...) runs a probe: a GUI program whose test replays a person's actions under
// replayWatchingTheLoop (stall_watch.h), and answers the longest wait of the event loop it
// printed: the longest its GUI thread was kept from the loop waiting on something, which a
// stopped daemon can lengthen and a busy machine cannot.
//
// Usage: derive a test fixture, call startDaemons() in the test (or SetUp), then
// runGuiProgram(...) or launchGuiProgram(...). Link the CMake target tavrel_desktop_daemon_fixture,
// which also builds the daemons first. Root only (the fixture asserts it).
//
// Test code only. Threads: the test's main thread.
#pragma once

#include "clients/onaccess/vg_request.h"
#include "configd/tests/daemon_fixture.h"
#include "desktop/testsupport/stall_bound.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/scan_definitions.h"
#include "platform/plist/atomic_file.h"
#include "platform/process/process.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/app/tests/vigimon_process.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// The demo data set, given by the fixture's CMake target (the header check compiles without).
#ifndef TAVREL_DEMO_DATA
#define TAVREL_DEMO_DATA "demo-data"
#endif

namespace tavrel::app::testing {

// Who the GUI program runs as.
enum class DesktopUser {
    Root,  // uid 0
    Admin, // uid 1 ("daemon"), member of the administrators' group
    Plain, // uid 65534 (nobody), no groups
};

// The group the fixture names administrators' (TAVREL_ADMIN_GROUP) for daemons and programs.
inline constexpr const char* kAdminGroupName = "daemon";
inline constexpr uid_t kAdminUserId = 1;

inline uid_t uidOf(DesktopUser user) {
    switch (user) {
    case DesktopUser::Root:
        return 0;
    case DesktopUser::Admin:
        return kAdminUserId;
    case DesktopUser::Plain:
        return tavrel::testing::kPlainUserId;
    }
    return tavrel::testing::kPlainUserId;
}

// Its identity: the account's groups for root and the admin, none for the plain user (as
// setpriv --clear-groups runs it).
inline process::Identity identityOf(DesktopUser user) {
    const uid_t uid = uidOf(user);
    if (user == DesktopUser::Plain) {
        return process::Identity{uid, uid, {}};
    }
    std::optional<process::Identity> identity = process::lookupIdentity(uid, uid);
    return identity ? *identity : process::Identity{uid, uid, {uid}};
}

class DesktopDaemonsTest : public scanserver::testing::DaemonFixture {
  protected:
    // A whole scripted run of a sanitized desktop program took up to 80 s on a busy machine.
    static constexpr std::chrono::seconds kGuiPatience{300};

    void SetUp() override {
        scanserver::testing::DaemonFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (DesktopUser user : {DesktopUser::Admin, DesktopUser::Plain}) {
            makeUserScanFolder(uidOf(user));
        }
        std::filesystem::create_directories(root_.path() + "/gui");
        ::chmod((root_.path() + "/gui").c_str(), 01777);
    }
    void TearDown() override {
        for (auto& gui : guis_) {
            if (gui && !gui.pollExit()) {
                gui.signal(SIGKILL);
                gui.waitForExit(std::chrono::seconds(10));
            }
        }
        guis_.clear();
        tavrel::testing::stopVigimon(vigimon_, root_.path());
        configDaemon_.reset();
        scanserver::testing::DaemonFixture::TearDown();
    }

    // Replaces the fixture's virus data with one data file of these signature lines (before
    // startDaemons).
    void writeVirusData(std::vector<std::string> signatures) {
        orvex::dataset::Description description;
        description.files.push_back({"main.jdf", "", "", std::move(signatures)});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
    }

    // TavrelConfigD, then TavrelAntiVirus, both under the fixture's root with the fixture's
    // administrators' group; returns when the settings daemon announced its four services and
    // the scan socket answers.
    void startDaemons(std::vector<std::string> extraEnvironment = {}) {
        std::set<std::string> started;
        notify::DistributedNotificationCenter center(loop_);
        std::vector<notify::DistributedNotificationCenter::Registration> observers;
        for (const char* name :
             {kKVQCommonPreferencesDidStartNotification,
              kKVQDeviceControlPreferencesDidStartNotification,
              kKVQAppPreferencesDidStartNotification, kKVQUpdatePreferencesDidStartNotification}) {
            observers.push_back(center.addObserver(
                name, {}, [&started](const notify::DistributedNotification& notification) {
                    started.insert(notification.name);
                }));
            ASSERT_TRUE(observers.back());
        }
        configDaemon_ = std::make_unique<tavrel::testing::ConfigDaemonProcess>();
        ASSERT_TRUE(configDaemon_->started());
        ASSERT_TRUE(loop_.runUntil([&] { return started.size() == 4; }, kGuiPatience))
            << started.size() << " settings services announced";
        extraEnvironment.push_back(std::string("TAVREL_ADMIN_GROUP=") + kAdminGroupName);
        extraEnvironment.push_back("TAVREL_AUTHORIZATION=builtin");
        startDaemon(std::move(extraEnvironment));
    }

    // TavrelConfigD's and Vigimon's pids (after they started), for tests that stop and continue
    // them.
    pid_t configDaemonPid() const { return configDaemon_ ? configDaemon_->pid() : -1; }
    pid_t vigimonPid() const { return vigimon_ ? vigimon_.pid() : -1; }

    // Writes the common settings file (com.tavrel.kvq) before the daemons start, readable by
    // the daemons that read it directly (Vigimon).
    void writeCommonSettings(const pl::Dictionary& settings) {
        const std::string file = paths::resolve(paths::kCommonPreferences);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(pl::writeFile(file, pl::Value(settings), pl::Format::Xml));
        ::chmod(file.c_str(), 0644);
    }

    // Vigimon with its host guarding guardedFolder() (made empty, 0755); returns once Vigimon
    // reports scanning on (state 0). Call after startDaemons().
    void startVigimon() {
        namespace fs = std::filesystem;
        fs::copy(std::string(TAVREL_DEMO_DATA) + "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive | fs::copy_options::skip_existing);
        for (const char* folder : {"/var/run", "/Library/Tavrel Anti-Virus/Vigimon.app"}) {
            fs::create_directories(root_.path() + folder);
        }
        std::filesystem::create_directories(guardedFolder());
        ::chmod(guardedFolder().c_str(), 0755);
        vigimonLog_ = UniqueFd(::open((root_.path() + "/vigimon.log").c_str(),
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        std::string error;
        vigimon_ = tavrel::testing::launchVigimon(root_.path(), TAVREL_VIGIMON, TAVREL_KVQ_HOST,
                                                  guardedFolder(), vigimonLog_.get(), &error);
        ASSERT_TRUE(vigimon_) << error;
        ASSERT_TRUE(waitFor([&] { return vigimonState() == 0u; }, kGuiPatience))
            << "Vigimon scanning\n"
            << vigimonLog();
    }
    // The state Vigimon's world socket answers now, or nothing.
    std::optional<std::uint32_t> vigimonState() const {
        const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = paths::resolve(paths::kOnAccessSocket);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return std::nullopt;
        }
        const onaccess::VigimonRequest request{5, 3, 0};
        std::uint32_t state = 0;
        if (::send(socket.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            ::recv(socket.get(), &state, sizeof state, MSG_WAITALL) != sizeof state) {
            return std::nullopt;
        }
        return state;
    }
    std::string guardedFolder() const { return root_.path() + "/guarded"; }
    std::string vigimonLog() const {
        std::ifstream file(root_.path() + "/vigimon.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // The user's scan folder under the root prefix, owned by the user from its home down.
    static std::string userScanFolder(uid_t uid) {
        return scankit::userScanFolder(uid).value_or(std::string());
    }
    void makeUserScanFolder(uid_t uid) {
        const std::filesystem::path home = root_.path() + scankit::homeFolderOf(uid).value_or("");
        const std::filesystem::path folder = userScanFolder(uid);
        ASSERT_FALSE(folder.empty()) << "no account " << uid;
        std::filesystem::create_directories(folder);
        for (auto path = folder; path != home.parent_path(); path = path.parent_path()) {
            ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
        }
    }

    // Starts `program` with `arguments` (argument 0 excluded) as `user`. The environment is
    // TAVREL_ROOT, TAVREL_ADMIN_GROUP, TAVREL_AUTHORIZATION=builtin, QT_QPA_PLATFORM (offscreen
    // unless this process chose one), PATH, HOME (a folder of the user's under the root), the
    // sanitizers' options, then `environment`. The handle stays with the fixture too, which
    // kills a program still running at the end of the test.
    process::ChildProcess& launchGuiProgram(DesktopUser user, const std::string& program,
                                            std::vector<std::string> arguments,
                                            std::vector<std::string> environment = {}) {
        process::LaunchOptions options;
        options.path = program;
        options.arguments = {program};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        const std::string home = root_.path() + "/gui/home-" + std::to_string(uidOf(user));
        std::filesystem::create_directories(home);
        ::chown(home.c_str(), uidOf(user), uidOf(user));
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        options.environment = {"TAVREL_ROOT=" + root_.path(),
                               std::string("TAVREL_ADMIN_GROUP=") + kAdminGroupName,
                               "TAVREL_AUTHORIZATION=builtin",
                               std::string("QT_QPA_PLATFORM=") +
                                   (platform != nullptr ? platform : "offscreen"),
                               "PATH=/usr/bin:/bin",
                               "HOME=" + home};
        for (const char* name :
             {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DISPLAY", "XAUTHORITY", "TZ"}) {
            if (const char* value = std::getenv(name)) {
                options.environment.push_back(std::string(name) + "=" + value);
            }
        }
        for (auto& entry : environment) {
            options.environment.push_back(std::move(entry));
        }
        if (user != DesktopUser::Root) {
            options.identity = identityOf(user);
        }
        guiLog_ =
            UniqueFd(::open(guiLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        options.descriptors.push_back({guiLog_.get(), 1});
        options.descriptors.push_back({guiLog_.get(), 2});
        std::string error;
        guis_.push_back(process::launch(options, &error));
        EXPECT_TRUE(guis_.back()) << error;
        return guis_.back();
    }

    // Runs the program to its end (at most kGuiPatience); its exit status, nullopt when it had
    // to be killed.
    std::optional<process::ExitStatus> runGuiProgram(DesktopUser user, const std::string& program,
                                                     std::vector<std::string> arguments,
                                                     std::vector<std::string> environment = {}) {
        process::ChildProcess& gui =
            launchGuiProgram(user, program, std::move(arguments), std::move(environment));
        if (!gui) {
            return std::nullopt;
        }
        auto status = gui.waitForExit(kGuiPatience);
        if (!status) {
            gui.signal(SIGKILL);
            gui.waitForExit(std::chrono::seconds(10));
        }
        return status;
    }

    // Runs the probe `filter` of `program` as the administrator to its end and answers the longest
    // wait of its event loop, in ms ("longest wait <n> ms"); its output is copied to this test's
    // under the heading `what`.
    int probeLongestWait(const std::string& program, const std::string& filter,
                         const std::string& what, std::vector<std::string> environment = {}) {
        const std::size_t earlier = guiOutput().size();
        const auto status = runGuiProgram(DesktopUser::Admin, program, {"--gtest_filter=" + filter},
                                          std::move(environment));
        const std::string output = guiOutput().substr(earlier);
        EXPECT_TRUE(status && status->exitedWith(0)) << output;
        std::cout << what << ":\n" << output << std::endl;
        return longestWaitIn(output);
    }
    // The longest wait a probe's output reports, in ms; a failure of the test when it has none.
    static int longestWaitIn(const std::string& output) {
        std::smatch wait;
        if (!std::regex_search(output, wait, std::regex("longest wait (\\d+) ms"))) {
            ADD_FAILURE() << "no longest wait in:\n" << output;
            return 0;
        }
        return std::stoi(wait[1]);
    }

    // Everything the GUI programs of this test wrote to standard output and error.
    std::string guiOutput() const {
        std::ifstream file(guiLogPath());
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

  private:
    std::string guiLogPath() const { return root_.path() + "/gui/output.log"; }

    // The settings daemon and in-process checks see the same administrators as the others.
    tavrel::testing::ScopedEnv adminGroup_{"TAVREL_ADMIN_GROUP", kAdminGroupName};
    std::unique_ptr<tavrel::testing::ConfigDaemonProcess> configDaemon_;
    process::ChildProcess vigimon_;
    UniqueFd vigimonLog_;
    std::deque<process::ChildProcess> guis_; // stable references for launchGuiProgram's callers
    UniqueFd guiLog_;
};

} // namespace tavrel::app::testing
