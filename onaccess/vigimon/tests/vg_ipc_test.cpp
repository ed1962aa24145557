// The daemon's control in-process: its real sockets under a temporary root, clients in child
// processes as root and as the plain user, the extension and the worker pool replaced by
// recorders.
#include "clients/onaccess/vg_request.h"
#include "kext/onaccess/kvq_wire.h"
#include "onaccess/vg_monitor.h"
#include "onaccess/vg_prefs.h"
#include "onaccess/vigimon/time_machine.h"
#include "onaccess/vigimon/vg_ipc.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::onaccess {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNoReply = 0xffffffffU; // the connection closed without an answer
// Shown as "refused" by asText(). command() also returns it when a connection was made but nothing
// arrived within 3 seconds, so a "refused" in a test's result means either of the two.
constexpr std::uint32_t kNoConnection = 0xfffffffeU;

std::string securePath() {
    return paths::resolve("/var/run/com.tavrel.kvq.vg.ipcs");
}
std::string worldPath() {
    return paths::resolve("/var/run/com.tavrel.kvq.vg.ipc");
}

// The address starts zeroed and strncpy copies at most one byte less than sun_path holds, so the
// path stays NUL-terminated; a longer path would be cut and the connect would go to another name.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendRequest(int fd, std::uint32_t command, std::uint32_t argument = 0, std::uint32_t flag = 0,
                 std::size_t size = sizeof(VigimonRequest)) {
    // `size` may be smaller than the struct, to send a short request, but not larger, as the bytes
    // come from this local. The daemon may already have closed the connection: MSG_NOSIGNAL turns
    // that into an ignored error instead of a SIGPIPE that would end the client.
    const VigimonRequest request{command, argument, flag};
    (void)::send(fd, &request, size, MSG_NOSIGNAL);
}

// The reply's first word, kNoReply on end of stream, nullopt when nothing came in time.
std::optional<std::uint32_t> readWord(int fd, std::chrono::milliseconds timeout,
                                      std::string* whole = nullptr) {
    // The timeout covers only the wait for the first bytes. After that the reply is gathered until
    // 20 ms pass with nothing new, the stream ends or the buffer is full.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    std::string buffer(sizeof(VigimonMonitorReply), '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data() + have, buffer.size() - have, MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        ::poll(&ready, 1, 20);
    }
    // Fewer than four bytes cannot hold an answer word, so a reply of 0 to 3 bytes counts as a
    // close.
    if (have < 4) {
        return kNoReply;
    }
    if (whole != nullptr) {
        *whole = buffer.substr(0, have);
    }
    std::uint32_t word = 0;
    std::memcpy(&word, buffer.data(), sizeof(word));
    return word;
}

// A connection that is still open (no end of stream waiting).
bool stillOpen(int fd) {
    char byte = 0;
    // MSG_PEEK leaves the byte in the socket for a later readWord(). EAGAIN alone counts as open:
    // a reply waiting to be read gives false just as an end of stream does, which suits parked
    // polls, since they have received nothing.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && errno == EAGAIN;
}

// How many of `fds` are open once the daemon has closed what it refuses: waited for until at
// most `expected` are, so that a count above it is seen as soon as the deadline passes.
int openWhenSettled(const std::vector<int>& fds, int expected) {
    const auto open = [&fds] {
        return static_cast<int>(std::count_if(fds.begin(), fds.end(), stillOpen));
    };
    testing::eventually([&] { return open() <= expected; });
    return open();
}

// One command on a fresh connection: its answer word, kNoReply or kNoConnection.
std::uint32_t command(const std::string& path, std::uint32_t word, std::uint32_t argument = 0,
                      std::size_t size = sizeof(VigimonRequest)) {
    const int fd = connectTo(path);
    if (fd < 0) {
        return kNoConnection;
    }
    sendRequest(fd, word, argument, 0, size);
    const auto answer = readWord(fd, 3s);
    ::close(fd);
    return answer.value_or(kNoConnection);
}

// Runs the control in this process with its hooks replaced and its clients in forked children. The
// hooks append to `records_` (writes to the extension) and `calls_` (worker pool, cache and
// notices), while `failing_` and `resetLoads_` choose what they answer. The control's sockets are
// served by `loop_`, so a test has to keep the loop running while a client waits; client() does
// this.
class VgIpcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            // The skip returns from SetUp with `started_` still false, so TearDown does not stop a
            // control that never started.
            GTEST_SKIP() << "the control's peer checks need root and the plain user";
        }
        ::chmod(root_.path().c_str(), 0755);
        std::filesystem::create_directories(root_.path() + "/var/run");
        std::filesystem::create_directories(root_.path() + "/Library/Preferences");
        // Written before vg_prefs_start() so that the first settings in force already have
        // AutoLaunch false: the tests begin with scanning off, which vg_ipc_state() reports as 1.
        writeSettings("");
        vg_prefs_set_kext_command_for_testing([](std::uint32_t) {});
        vg_ipc_hooks hooks;
        // Answers as an errno value, 0 for success. A write chosen to fail is recorded before
        // EBUSY is returned, so `records_` lists attempts and not just successes.
        hooks.writeRecord = [this](std::string_view node, std::uint32_t word,
                                   std::string_view text) {
            if (node != kvq::KVQ_SYSCTL_NAME) {
                return ENOENT;
            }
            // The commands of the sockets and the notifications write on the control's
            // command thread.
            const std::lock_guard lock(recordsMutex_);
            records_.push_back({word, std::string(text)});
            return word == failing_ ? EBUSY : 0;
        };
        hooks.workerStopping = [this](bool stopping) {
            calls_.push_back(stopping ? "stopping" : "going");
        };
        hooks.workerEnable = [this] { calls_.push_back("enable"); };
        hooks.workerDisable = [this] {
            calls_.push_back("disable");
            return 7U;
        };
        hooks.workerReset = [this] {
            calls_.push_back("reset");
            return resetLoads_;
        };
        hooks.workerUpdate = [] {};
        hooks.cachePurge = [this] { calls_.push_back("purge"); };
        hooks.notifyInfo = [this](int which) { calls_.push_back(which == 0 ? "start" : "stop"); };
        hooks.notifyUpdate = [] {};
        // One second, so that the test of silent clients sees its connections dropped soon, and so
        // that a request that stays incomplete is given up within the 3 seconds command() waits.
        hooks.unreadTimeoutMilliseconds = 1000;
        vg_ipc_set_hooks(std::move(hooks));
        vg_prefs_start();
        vg_ipc_start();
        started_ = true;
    }

    void TearDown() override {
        RemoveTimeMachineObserver();
        if (started_) {
            vg_ipc_stop();
            vg_prefs_stop();
            // The counters outlive the fixture object. Without the reset, a threat recorded by one
            // test could show in the exact counts another expects, such as the single threat of
            // the monitor reply test.
            vg_ipc_reset_counters();
        }
        // The hooks hold `this`, so they are replaced before the fixture is destroyed.
        vg_ipc_set_hooks({});
        vg_prefs_set_kext_command_for_testing({});
    }

    // The common settings file, a dictionary body; scanning is not launched by itself.
    void writeSettings(const std::string& body) {
        // Each call replaces the whole file, so a setting left out of `body` is absent again. The
        // stream is a temporary that closes at the end of the statement, so the text is on file
        // before the mode is set.
        std::ofstream(paths::resolve(paths::kCommonPreferences))
            << "<plist><dict><key>AutoLaunch</key><false/>" << body << "</dict></plist>";
        ::chmod(paths::resolve(paths::kCommonPreferences).c_str(), 0644);
    }

    // Runs `body` in a child (as the plain user when asked) while the daemon's loop serves it;
    // the child keeps its connections until release() or the end of the test.
    std::string client(bool plain, const std::function<std::string()>& body) {
        // The body runs in another process because its socket calls block: here they would stop
        // the loop that has to answer them. `result` carries the body's text to the parent; `hold`
        // carries no data, its closing tells the child to end.
        int result[2];
        int hold[2];
        EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Keep only the two pipes: no copy of the daemon's or other clients' descriptors.
            ::dup2(result[1], 100);
            ::dup2(hold[0], 101);
            ::close_range(3, 99, 0);
            ::close_range(102, ~0U, 0);
            // The pipes now sit at 100 and 101, between the closed ranges 3 to 99 and 102 upward.
            // A child that kept the write end of an earlier child's `hold` would keep that pipe
            // open, and release() would then wait for the earlier child without end.
            result[1] = 100;
            hold[0] = 101;
            // Groups go first, then the group id, then the user id: once the user id is given up,
            // the process may no longer change the others. Setting the real, effective and saved
            // ids together leaves no way back to root. A failure exits before the body runs, so
            // client() returns an empty string and the comparison fails.
            if (plain && (::setgroups(0, nullptr) != 0 ||
                          ::setresgid(testing::kPlainUserId, testing::kPlainUserId,
                                      testing::kPlainUserId) != 0 ||
                          ::setresuid(testing::kPlainUserId, testing::kPlainUserId,
                                      testing::kPlainUserId) != 0)) {
                ::_exit(2);
            }
            // The newline tells the parent that the text is complete. It cannot wait for end of
            // stream, because the child stays alive with the pipe open.
            const std::string out = body() + "\n";
            (void)::write(result[1], out.data(), out.size());
            // The read returns when the parent closes its end of `hold`. Until then the
            // connections the body left open stay open, which the tests of parked and silent
            // connections count on. _exit then skips the exit handlers copied from the parent.
            char byte;
            (void)::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(hold[0]);
        children_.push_back({pid, hold[1]});
        std::string out;
        bool done = false;
        FdSource answer = loop_.watchFd(result[0], IoEvents::Readable, [&](IoEvents) {
            char buffer[256];
            const ssize_t got = ::read(result[0], buffer, sizeof(buffer));
            if (got > 0) {
                out.append(buffer, static_cast<std::size_t>(got));
            }
            done = got <= 0 || out.ends_with('\n');
        });
        // One loop serves the daemon's sockets and collects the child's text. A child that stays
        // silent for 10 seconds leaves `out` incomplete, which fails the caller's comparison
        // rather than hanging the test.
        loop_.runUntil([&] { return done; }, 10s);
        answer.remove();
        ::close(result[0]);
        if (out.ends_with('\n')) {
            out.pop_back();
        }
        return out;
    }

    void release() {
        for (const auto& [pid, hold] : children_) {
            ::close(hold);
            // Reaping each child before going on means its connections are closed by the time the
            // loop runs below.
            int status = 0;
            ::waitpid(pid, &status, 0); // it ends as soon as its pipe closes
        }
        children_.clear();
        loop_.runFor(50ms);
    }

    // gtest calls this after TearDown, so children left by a test still hold their connections
    // while the control stops. The body runs before the members are destroyed, so `loop_` and
    // `children_` are still usable.
    ~VgIpcTest() override { release(); }

    std::size_t recordCount() {
        const std::lock_guard lock(recordsMutex_);
        return records_.size();
    }

    std::vector<std::uint32_t> words() {
        const std::lock_guard lock(recordsMutex_);
        std::vector<std::uint32_t> out;
        for (const auto& record : records_) {
            out.push_back(record.first);
        }
        return out;
    }

    // Declared first and so destroyed last: the temporary root outlasts the loop and everything
    // else in the fixture.
    testing::ScopedRoot root_;
    RunLoop loop_;
    bool started_ = false;
    // The command word whose write fails with EBUSY; 0xffffffff stands for no failure.
    std::uint32_t failing_ = 0xffffffffU;
    bool resetLoads_ = true;  // what the worker pool's data reload answers
    std::mutex recordsMutex_; // the writes are recorded on the command thread
    std::vector<std::pair<std::uint32_t, std::string>> records_;
    std::vector<std::string> calls_;
    std::vector<std::pair<pid_t, int>> children_;
};

std::string asText(std::uint32_t word) {
    return word == kNoReply ? "closed" : word == kNoConnection ? "refused" : std::to_string(word);
}

TEST_F(VgIpcTest, CommandsAnswerBySocketAndByTheKernelVerifiedPeer) {
    struct Row {
        const char* what;
        bool secure;
        bool plain;
        std::uint32_t word;
        std::size_t size;
        const char* expected;
    };
    // The answer depends on both socket and peer: a probe from root gets 0 on the secure socket
    // but 1 on the world one. A refused command is still answered with 1, while an unknown
    // command, a short request or a plain user's registration gets no word, just a close. The size
    // 12 is a whole request.
    const Row rows[] = {
        {"probe, root, secure", true, false, 4, 12, "0"},
        {"probe, root, world", false, false, 4, 12, "1"},
        {"probe, plain, world", false, true, 4, 12, "1"},
        {"probe, plain, secure (socket file is root's)", true, true, 4, 12, "refused"},
        {"reload, root, world", false, false, 3, 12, "1"},
        {"disable, plain, world", false, true, 1, 12, "1"},
        {"ignore process, root, secure", true, false, 8, 12, "1"},
        {"notice process, plain, world", false, true, 9, 12, "1"},
        {"no command 7", true, false, 7, 12, "closed"},
        {"no command 11", true, false, 11, 12, "closed"},
        {"short request", true, false, 4, 11, "closed"},
        {"register, plain", false, true, 10, 12, "closed"},
    };
    for (const Row& row : rows) {
        const std::string path = row.secure ? securePath() : worldPath();
        const std::string got =
            client(row.plain, [&] { return asText(command(path, row.word, 0, row.size)); });
        EXPECT_EQ(got, row.expected) << row.what;
    }
    // The disable row was refused and no other row may change the state. The empty `calls_` adds
    // that no worker, cache or notice hook ran, which the state alone would not show.
    EXPECT_EQ(vg_ipc_state(), 1U);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(VgIpcTest, ASecureSocketOpenToAllStillRefusesCommandsFromAPlainPeer) {
    // Were the socket file's mode ever wrong, the peer's credentials still decide.
    ASSERT_EQ(::chmod(securePath().c_str(), 0666), 0);
    for (const std::uint32_t word : {0U, 1U, 2U, 3U, 4U, 8U}) {
        EXPECT_EQ(client(true, [&] { return asText(command(securePath(), word)); }), "1")
            << "command " << word;
    }
    EXPECT_EQ(vg_ipc_state(), 1U);
    EXPECT_TRUE(calls_.empty());
    // The same command on the same loosened socket now succeeds for root, so the refusals above
    // came from the peer's credentials and not from the socket or the command.
    EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 0)); }), "0");
    EXPECT_EQ(vg_ipc_state(), 0U);
}

TEST_F(VgIpcTest, EnableAndDisableFollowTheirOrderAndAFailedDisableRollsTheFlagsBack) {
    records_.clear();
    ASSERT_TRUE(vg_ipc_enable());
    // "going" is workerStopping(false): the stopping mark is lifted before the workers are
    // enabled, and the notice goes out last.
    EXPECT_EQ(calls_, (std::vector<std::string>{"going", "enable", "start"}));
    EXPECT_EQ(words(), (std::vector<std::uint32_t>{kvq::KVQ_CMD_ACTIVATE}));

    calls_.clear();
    // With this write failing, the disable must answer 1, leave the state at 0 and undo its
    // "stopping" with "going". Neither "disable" nor "stop" may appear, since the workers were not
    // turned off.
    failing_ = kvq::KVQ_CMD_DEACTIVATE;
    EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 1)); }), "1");
    EXPECT_EQ(vg_ipc_state(), 0U);
    // Without the roll-back every check would be allowed unscanned while "enabled".
    EXPECT_EQ(calls_, (std::vector<std::string>{"stopping", "going"}));

    calls_.clear();
    failing_ = 0xffffffffU;
    vg_ipc_update(kVigimonKindThreat, "/home/a/bad");
    EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 1)); }), "0");
    EXPECT_EQ(calls_, (std::vector<std::string>{"stopping", "disable", "stop"}));
    EXPECT_EQ(vg_ipc_state(), 1U);
    const vg_monitor_view view = vg_ipc_monitor_view();
    // A successful disable clears the threat count and the last path but keeps the kind, so the
    // view still says threat with a count of 0.
    EXPECT_EQ(view.threats, 0U);
    EXPECT_EQ(view.lastThreat, "");
    EXPECT_EQ(view.kind, kVigimonKindThreat);
}

TEST_F(VgIpcTest, TheConfigurationSequenceFollowsTheSettings) {
    writeSettings("<key>NetworkVolumes</key><true/><key>InExtendedAttributes</key><false/>"
                  "<key>ExcludedItem</key><array><string>/a</string><integer>3</integer>"
                  "<string>/b/</string></array>");
    records_.clear();
    EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 3)); }), "0");
    // The order matters: the old rules are cleared before the new ones are added, or the clear
    // would wipe them. The integer 3 among the excluded items is skipped without ending the list,
    // and "/b/" keeps its trailing slash.
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {kvq::KVQ_CMD_SCAN_NETWORK, ""},
        {kvq::KVQ_CMD_CLEAR_PATH_RULES, ""},
        {kvq::KVQ_CMD_ADD_PATH_RULE, "/a"},
        {kvq::KVQ_CMD_ADD_PATH_RULE, "/b/"},
        {kvq::KVQ_CMD_SKIP_XATTR, ""}};
    EXPECT_EQ(records_, expected);
}

TEST_F(VgIpcTest, ReloadPurgesTheCacheOnlyWhenAScanningSettingChanged) {
    // This setting changes what the extension is told, and a reload for it alone leaves the cache
    // as it was. The second file keeps it and adds FullScan, so the single purge is owed to
    // FullScan.
    writeSettings("<key>NetworkVolumes</key><true/>");
    vg_ipc_reload();
    EXPECT_TRUE(calls_.empty());
    writeSettings("<key>NetworkVolumes</key><true/><key>FullScan</key><true/>");
    vg_ipc_reload();
    EXPECT_EQ(calls_, (std::vector<std::string>{"purge"}));
}

// A restart whose data did not load says so, and configures scanning again all the same: the
// data in force stays, and protection goes on with it.
TEST_F(VgIpcTest, ARestartAnswersWhetherTheDataLoadedAndConfiguresScanningEitherWay) {
    for (const bool loads : {true, false}) {
        resetLoads_ = loads;
        calls_.clear();
        records_.clear();
        EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 2)); }),
                  loads ? "0" : "1");
        // The purge precedes the reset whether or not the data loads. "enable" is absent because
        // scanning was off and the restart does not turn it on.
        EXPECT_EQ(calls_, (std::vector<std::string>{"purge", "reset"}));
        EXPECT_FALSE(records_.empty()) << "the extension's configuration is sent again";
    }
}

TEST_F(VgIpcTest, RegisteredRootConnectionsHearEveryReload) {
    // The reload fires from the parent's loop while client() runs it, 300 ms in, which gives the
    // child time to register. A reload that came first would leave the child without a notice, and
    // the result would be "refused".
    Timer reload = loop_.addTimer(300ms, [] { vg_ipc_reload(); });
    const std::string heard = client(false, [&] {
        const int fd = connectTo(securePath());
        sendRequest(fd, 10);
        return asText(readWord(fd, 3s).value_or(kNoConnection));
    });
    EXPECT_EQ(heard, "0");
    // The child still holds its connection, and a delivered notice does not end the registration,
    // so it is counted here.
    EXPECT_EQ(vg_ipc_get_counts().registrations, 1U);
}

TEST_F(VgIpcTest, StatusPollsParkUntilTheStateChanges) {
    Timer enable = loop_.addTimer(300ms, [] { vg_ipc_enable(); });
    const std::string got = client(true, [&] {
        const int fd = connectTo(worldPath());
        // The argument is the state the client already knows. Scanning is off, state 1, so asking
        // with 0 gets 1 at once; asking with 1 matches and waits until the enable makes the state
        // 0. One connection can poll again once it has been answered.
        sendRequest(fd, 5, 0); // state differs: answered at once
        const auto now = readWord(fd, 2s);
        sendRequest(fd, 5, 1); // parked until the enable
        const auto later = readWord(fd, 3s);
        return asText(now.value_or(kNoConnection)) + " " + asText(later.value_or(kNoConnection));
    });
    EXPECT_EQ(got, "1 0");
}

TEST_F(VgIpcTest, APlainUserParksAtMostEightPollsOfEachKindAndRootUpToThirtyTwo) {
    // How many of `count` polls stay open once the daemon has closed those over the limit
    // (waited for until `expected` are left).
    const auto parkMany = [](int count, std::uint32_t word, int expected) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(worldPath());
            // For status polls, argument 1 equals the current state, so those accepted are parked
            // without a reply. The descriptors are left open on purpose: the child keeps them
            // after client() returns, and later counts include them.
            sendRequest(fd, word, 1);
            fds.push_back(fd);
        }
        return std::to_string(openWhenSettled(fds, expected));
    };
    EXPECT_EQ(client(true, [&] { return parkMany(10, 5, 8); }), "8");
    EXPECT_EQ(client(true, [&] { return parkMany(10, 6, 8); }), "8");
    EXPECT_EQ(vg_ipc_get_counts().parkedStatus, 8U);
    EXPECT_EQ(vg_ipc_get_counts().parkedMonitor, 8U);
    // The first plain client still holds its 8 status polls, so root gets the rest of a shared
    // total of 32: of 30 polls, 24 stay and 6 are closed. Monitor polls are counted apart and take
    // nothing from it.
    EXPECT_EQ(client(false, [&] { return parkMany(30, 5, 24); }), "24");
    EXPECT_EQ(vg_ipc_get_counts().parkedStatus, 32U);

    // A second poll on a parked connection closes it. The daemon reads one request at a time, so
    // the second is read only once the first is parked, however the two arrive.
    const std::string again = client(false, [&] {
        const int fd = connectTo(worldPath());
        sendRequest(fd, 6, 1);
        sendRequest(fd, 6, 1);
        return asText(readWord(fd, 2s).value_or(kNoConnection));
    });
    EXPECT_EQ(again, "closed");
}

TEST_F(VgIpcTest, MonitorRepliesBlankOtherUsersPathsForPlainPeers) {
    vg_ipc_update(kVigimonKindThreat, "/home/a/bad");
    const auto monitor = [] {
        const int fd = connectTo(worldPath());
        sendRequest(fd, 6, 1, 1);
        std::string whole;
        readWord(fd, 2s, &whole);
        // Checked before the memcpy, which reads a whole reply. A cut reply, or none, gives a text
        // such as "size 0" that fails the comparison and shows how much came.
        if (whole.size() != sizeof(VigimonMonitorReply)) {
            return std::string("size ") + std::to_string(whole.size());
        }
        VigimonMonitorReply reply;
        std::memcpy(&reply, whole.data(), sizeof(reply));
        return std::to_string(reply.threats) + " [" + reply.lastThreat + "] " +
               std::to_string(reply.kind) + " " + std::to_string(reply.itemsScanned);
    };
    EXPECT_EQ(client(false, monitor), "1 [/home/a/bad] 2 0");
    // Only the path is withheld from the plain user; the count of 1 and the kind are the same as
    // root's.
    EXPECT_EQ(client(true, monitor), "1 [] 2 0");
}

TEST_F(VgIpcTest, SilentAndStalledClientsNeverHoldTheLoopOrItsDescriptors) {
    // Twenty silent connections from one plain user: at most sixteen are kept, and those go
    // when their time is up.
    const std::string held = client(true, [&] {
        std::vector<int> fds;
        for (int i = 0; i < 20; ++i) {
            fds.push_back(connectTo(worldPath()));
        }
        return std::to_string(openWhenSettled(fds, 16));
    });
    EXPECT_EQ(held, "16");
    EXPECT_EQ(vg_ipc_get_counts().unread, 16U);
    // The child keeps its ends open, so the count can fall to 0 only because the daemon closes its
    // side when the one-second limit passes.
    loop_.runUntil([] { return vg_ipc_get_counts().unread == 0; }, 30s);
    EXPECT_EQ(vg_ipc_get_counts().unread, 0U);

    // A client asking for monitor views it never reads: its connection is closed once a reply
    // cannot go out whole, and the status is still answered.
    const std::string stalled = client(true, [&] {
        const int fd = connectTo(worldPath());
        int small = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        for (int i = 0; i < 200; ++i) {
            sendRequest(fd, 6, 0, 1);
        }
        if (!testing::eventually([fd] { return !stillOpen(fd); })) {
            return std::string("still open");
        }
        // Argument 0 differs from the state 1, so this poll is answered at once instead of being
        // parked; getting the word shows that the loop still serves new connections.
        const std::uint32_t status = command(worldPath(), 5, 0);
        return asText(status);
    });
    EXPECT_EQ(stalled, "1");
    EXPECT_EQ(vg_ipc_get_counts().parkedMonitor, 0U);
}

// The backup daemon's preferences naming `alias` as the backup volume.
void writeTimeMachinePreferences(const std::string& alias) {
    const std::string path = paths::resolve(kTimeMachinePreferences);
    ::unlink(path.c_str());
    // The path is stored as raw data bytes rather than as a string, so the case with a NUL inside
    // reaches the reader whole.
    pl::Dictionary preferences;
    preferences["BackupAlias"] = pl::Value(pl::Data(alias.begin(), alias.end()));
    const pl::EncodeResult encoded = pl::encode(pl::Value(preferences), pl::Format::Xml);
    ASSERT_TRUE(encoded);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
    ::chmod(path.c_str(), 0644);
}

TEST_F(VgIpcTest, TheBackupVolumeIsExcludedOnlyWhenItsPreferencesCanBeTrusted) {
    const std::string volume = root_.path() + "/Volumes/Backup";
    std::filesystem::create_directories(volume);
    const std::string preferences = paths::resolve(kTimeMachinePreferences);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::optional<std::string> expected;
    };
    const std::string file = root_.path() + "/Volumes/file";
    std::ofstream(file) << "x";
    // The expected path ends in exactly one slash whether or not the preferences had it. In the
    // NUL case, a reader that stopped at the NUL would find the existing folder and accept it, so
    // the answer must come from the full length.
    const Case cases[] = {
        {"no preferences", [] {}, std::nullopt},
        {"a folder", [&] { writeTimeMachinePreferences(volume); }, volume + "/"},
        {"a folder ending in /", [&] { writeTimeMachinePreferences(volume + "/"); }, volume + "/"},
        {"owned by a plain user",
         [&] {
             // Valid preferences are written first and then spoiled in one respect, so the refusal
             // can be due only to the owner. The next two cases do the same with the mode and with
             // a link.
             writeTimeMachinePreferences(volume);
             ASSERT_EQ(::chown(preferences.c_str(), testing::kPlainUserId, 0), 0);
         },
         std::nullopt},
        {"writable by others",
         [&] {
             writeTimeMachinePreferences(volume);
             ::chmod(preferences.c_str(), 0666);
         },
         std::nullopt},
        {"a link to trusted preferences",
         [&] {
             writeTimeMachinePreferences(volume);
             // The rename keeps the owner and mode, so the file behind the link would be accepted
             // if it were opened directly.
             std::filesystem::rename(preferences, preferences + ".real");
             std::filesystem::create_symlink(preferences + ".real", preferences);
         },
         std::nullopt},
        {"a missing folder", [&] { writeTimeMachinePreferences(volume + "/gone"); }, std::nullopt},
        {"a file", [&] { writeTimeMachinePreferences(file); }, std::nullopt},
        {"a relative path", [&] { writeTimeMachinePreferences("Volumes/Backup"); }, std::nullopt},
        {"a NUL inside", [&] { writeTimeMachinePreferences(volume + std::string(1, '\0') + "x"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Removes a link itself, not its target, which is why the ".real" file is removed
        // separately. Each case then starts with no preferences, as the first one requires.
        std::filesystem::remove(preferences);
        std::filesystem::remove(preferences + ".real");
        c.prepare();
        EXPECT_EQ(vg_time_machine_backup_path(), c.expected) << c.what;
    }
}

TEST_F(VgIpcTest, EveryConfigurationSendsTheRulesTwiceAndThenTheBackupVolume) {
    notify::DistributedNotificationCenter centre(loop_);
    AddTimeMachineObserver(centre);
    writeSettings("<key>ExcludedItem</key><array><string>/a</string></array>");
    const std::string volume = root_.path() + "/Volumes/Backup";
    std::filesystem::create_directories(volume);
    writeTimeMachinePreferences(volume);

    records_.clear();
    EXPECT_EQ(client(false, [&] { return asText(command(securePath(), 3)); }), "0");
    // The first four writes follow the settings; with both keys absent, network volumes and
    // extended attributes are skipped. The last three clear the rules and send them again before
    // adding the volume, so "/a" is not left in twice.
    const std::vector<std::pair<std::uint32_t, std::string>> configured = {
        {kvq::KVQ_CMD_SKIP_NETWORK, ""},           {kvq::KVQ_CMD_CLEAR_PATH_RULES, ""},
        {kvq::KVQ_CMD_ADD_PATH_RULE, "/a"},        {kvq::KVQ_CMD_SKIP_XATTR, ""},
        {kvq::KVQ_CMD_CLEAR_PATH_RULES, ""},       {kvq::KVQ_CMD_ADD_PATH_RULE, "/a"},
        {kvq::KVQ_CMD_ADD_PATH_RULE, volume + "/"}};
    EXPECT_EQ(records_, configured);

    // The mount notice is heard from root only; a plain user's post reaches the process (the
    // catch-all observer hears it) and changes nothing.
    std::vector<uid_t> posters;
    auto all = centre.addObserver(std::string(kBackupMountNotification), "",
                                  [&](const notify::DistributedNotification& notification) {
                                      posters.push_back(notification.senderUid);
                                  });
    const auto post = [] {
        return notify::DistributedNotificationCenter::defaultCenter().post(kBackupMountNotification,
                                                                           kBackupDaemonObject)
                   ? "posted"
                   : "failed";
    };
    records_.clear();
    EXPECT_EQ(client(true, post), "posted");
    // Waiting until the notice has been heard here makes the empty `records_` below mean that it
    // was ignored, not that it had yet to arrive.
    loop_.runUntil([&] { return posters.size() == 1; }, 30s);
    EXPECT_EQ(posters, (std::vector<uid_t>{testing::kPlainUserId}));
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(client(false, post), "posted");
    // Written on the command thread, which does not wake the loop.
    testing::eventually([&] { return recordCount() == 3; }, 30s, [&] { loop_.runFor(10ms); });
    // A mount notice resends only the path rules and the volume; the network and extended
    // attribute choices are not repeated.
    const std::vector<std::pair<std::uint32_t, std::string>> remounted = {
        {kvq::KVQ_CMD_CLEAR_PATH_RULES, ""},
        {kvq::KVQ_CMD_ADD_PATH_RULE, "/a"},
        {kvq::KVQ_CMD_ADD_PATH_RULE, volume + "/"}};
    EXPECT_EQ(records_, remounted);

    // A volume path that does not fit the extension's record is left out, not cut.
    std::string deep = root_.path() + "/Volumes";
    // Each round adds 201 characters: from a start of 40, five rounds give 1045 and a sixth 1246.
    // The folder is really created, so its length is the only reason to leave it out.
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
    }
    std::filesystem::create_directories(deep);
    writeTimeMachinePreferences(deep);
    records_.clear();
    vg_ipc_send_kext_config();
    // Six instead of the seven above: the rules still go out twice, and only the write for the
    // volume is missing, so the last record is the user's own rule.
    EXPECT_EQ(records_.size(), 6U);
    EXPECT_EQ(records_.back(),
              (std::pair<std::uint32_t, std::string>{kvq::KVQ_CMD_ADD_PATH_RULE, "/a"}));
}

} // namespace
} // namespace tavrel::onaccess
