// The on-access poke against the real Vigimon under a temporary root (its real extension host and
// the demo data set, as Vigimon's own daemon tests run it): a change of one of its keys makes the
// daemon reload, which it announces to a connection registered for reloads. Root only.
#include "clients/onaccess/vg_request.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/settingspokes/settings_pokes.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the notifier the handler needs; this test judges by the daemon's behaviour, so it
// drops the records.
class NoRecords final : public ScanEventNotifier {
  public:
    void logMessage(const pl::Dictionary&) override {}
    void postScanCompleted(std::string_view, const pl::Date&) override {}
    void postScanDeleted(std::string_view) override {}
    void postScanAborted(std::string_view) override {}
    void postScanStopped(std::string_view, std::string_view) override {}
    void postSettingsChanged(std::string_view) override {}
};

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Sends the command word followed by two zero words, 12 bytes in all. A daemon that has gone away
// gives false, not a SIGPIPE.
bool sendCommand(int fd, onaccess::VigimonCommand command) {
    const onaccess::VigimonRequest request{static_cast<std::uint32_t>(command), 0, 0};
    return ::send(fd, &request, sizeof request, MSG_NOSIGNAL) == sizeof request;
}

// Gives nullopt for a time-out, for a closed connection and for fewer than 4 bytes alike, so
// nullopt alone does not prove that the peer was silent.
std::optional<std::uint32_t> readWord(int fd, std::chrono::milliseconds timeout) {
    pollfd ready{fd, POLLIN, 0};
    std::uint32_t word = 0;
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
        ::recv(fd, &word, sizeof word, 0) == sizeof word) {
        return word;
    }
    return std::nullopt;
}

// Starts a daemon process for each test and ends it afterwards. SetUp lays out the folders and the
// host script first, because the daemon is started under that root straight after the fork.
class VigimonPokeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "Vigimon's fanotify host and pid file need root";
        ::chmod(root_.path().c_str(), 0755);
        fs::copy(std::string(TAVREL_DEMO_DATA) + "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive);
        for (const char* folder : {"/Library/Extensions", "/var/run", "/Library/Preferences",
                                   "/marked", "/Library/Tavrel Anti-Virus/Vigimon.app"}) {
            fs::create_directories(root_.path() + folder);
        }
        const std::string host = root_.path() + "/Library/Extensions/com.tavrel.kext.kvq";
        // The script notes its own pid and then uses exec, which keeps that pid for the real host,
        // so TearDown can find a process the test did not start itself. "$@" passes on the
        // arguments the script was called with.
        std::ofstream(host) << "#!/bin/sh\necho $$ > " << root_.path() << "/host.pid\nexec "
                            << TAVREL_KVQ_HOST << " --mark-directory " << root_.path()
                            << "/marked \"$@\"\n";
        ::chmod(host.c_str(), 0755);
        daemon_ = ::fork();
        // The child leaves only through execl or _exit: returning would run the rest of the test a
        // second time in the copied process.
        if (daemon_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::execl(TAVREL_VIGIMON, TAVREL_VIGIMON, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    void TearDown() override {
        // Also runs when SetUp stopped at its root check; daemon_ is then still -1, and kill with
        // -1 would signal every process it may reach.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
        }
        // SIGKILL gives the daemon no chance to stop its host, so the host is ended here by the
        // pid its script wrote. No file, or no number in it, means there is nothing to end.
        std::ifstream in(root_.path() + "/host.pid");
        pid_t host = 0;
        if (in >> host && host > 0) {
            ::kill(host, SIGKILL);
        }
    }

    std::string rootOnlySocket() const { return root_.path() + "/var/run/com.tavrel.kvq.vg.ipcs"; }

    // A socket that accepts is not enough: the daemon counts as serving once it answers a probe
    // with 0. Each try uses a new connection, and the 300 pauses of 50 ms give it at least 15 s to
    // start.
    bool waitServing() {
        for (int i = 0; i < 300; ++i) {
            UniqueFd probe = connectTo(rootOnlySocket());
            if (probe && sendCommand(probe.get(), onaccess::VigimonCommand::Probe) &&
                readWord(probe.get(), 2s) == 0u) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static notify::DistributedNotification change(const std::string& key) {
        notify::DistributedNotification notification;
        notification.name = KVQGlobalSettingsDidChangeNotification;
        notification.userInfo = {{KVQGlobalSettingsKeyModified, pl::Value(key)},
                                 {KVQGlobalSettingsModifiedSource, pl::Value("com.tavrel.app")}};
        return notification;
    }

    testing::ScopedRoot root_;
    // Stays -1 until fork succeeds, which is how TearDown knows whether there is a child to end.
    pid_t daemon_ = -1;
    NoRecords notifier_;
    SettingsChangeHandler handler_{notifier_};
};

TEST_F(VigimonPokeTest, AnOnAccessKeyMakesTheRealDaemonReloadAndOtherKeysDoNot) {
    ASSERT_TRUE(waitServing());
    // A connection of its own, kept open for the whole test: the daemon's announcement arrives
    // here, apart from the reply that the poke reads and drops.
    UniqueFd registered = connectTo(rootOnlySocket());
    ASSERT_TRUE(registered);
    ASSERT_TRUE(sendCommand(registered.get(), onaccess::VigimonCommand::Register));

    handler_.handleGlobalSettingsDidChange(change("UpdateInterval")); // the update service's
    // Nothing may arrive within 1 s. The last check reads from the same connection, so it also
    // rules out that this one passed because the daemon had closed it.
    EXPECT_EQ(readWord(registered.get(), 1s), std::nullopt) << "no reload for another key";

    // The handler does not tell whether its poke worked, so time has to show it: a daemon that
    // took the request and stayed silent would hold the call for the full 2 s step.
    const auto started = std::chrono::steady_clock::now();
    handler_.handleGlobalSettingsDidChange(change("InArchives"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the daemon answered the poke";
    EXPECT_EQ(readWord(registered.get(), 5s), 0u) << "the daemon announced its reload";
}

} // namespace
} // namespace tavrel
