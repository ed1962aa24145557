// The notification sockets of a real notification core (the test host) under a temporary root.
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/process_stop.h"
#include "platform/testsupport/product_log.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/alertmail/tests/loopback_smtp_server.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using notification::NotificationRecord;
using testing::ChildProcess;

// A plain-user child of the test, stopped when the test ends however it ends.
struct StoppedAtEnd {
    ~StoppedAtEnd() {
        if (pid > 0) {
            testing::stopChild(pid);
        }
    }
    pid_t pid = -1;
};

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

NotificationRecord makeRecord(std::int32_t type, std::int32_t source, const char* text = "") {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = type;
    record.source = source;
    record.time = notification::recordTimeNow();
    if (type == 1) {
        notification::copyText(record.body.threat.name, sizeof record.body.threat.name, text);
    } else if (type == 6) {
        record = notification::makeLogRecord(source, record.time);
        notification::setLogText(record, text);
    } else if (type >= 8 && type <= 10) {
        notification::copyText(record.body.scanEvent.name, sizeof record.body.scanEvent.name, text);
    }
    return record;
}

// Reads one whole record within the time-out; nullopt on time-out or end of stream.
std::optional<NotificationRecord> readRecord(int fd, std::chrono::milliseconds timeout) {
    NotificationRecord record{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    std::size_t filled = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (filled < sizeof record) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        ssize_t got = ::recv(fd, bytes + filled, sizeof record - filled, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return record;
}

// True when the server closes the connection within the time-out.
bool closedByServer(int fd, std::chrono::milliseconds timeout) {
    pollfd watched{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1 &&
           ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Lines of the file that hold `part`.
std::size_t linesOfFileHolding(const std::string& path, const std::string& part) {
    std::ifstream file(path);
    return testing::linesHolding(std::string(std::istreambuf_iterator<char>(file), {}), part);
}

class NotificationSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the notification core runs as root";
        for (const char* folder : {"var/run", "Library/Logs", "Library/Preferences"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        // A plain user must reach the world socket through the temporary root.
        std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(root_ / "var", std::filesystem::perms(0755));
        std::filesystem::permissions(root_ / "var/run", std::filesystem::perms(0755));
    }

    void startHost() {
        host_ = ChildProcess::start({NOTIFY_HOST});
        ASSERT_TRUE(host_ && host_->waitForLine("ready", 60s));
    }

    // A host whose loop runs on a manual clock that only advanceClock moves.
    void startHostOnManualClock() {
        testing::ScopedEnv manualClock("NOTIFY_HOST_MANUAL_CLOCK", "1");
        startHost();
    }

    // Moves the host's clock by `steps` of 500 ms, each once every timer it made due has fired.
    void advanceClock(int steps) {
        for (int step = 0; step < steps; ++step) {
            advancedMs_ += 500;
            ::kill(host_->pid(), SIGUSR2);
            ASSERT_TRUE(host_->waitForLine("advanced " + std::to_string(advancedMs_), 60s));
        }
    }

    std::string world() const { return root_ / "var/run/com.tavrel.kvq.ipc"; }
    std::string rootOnly() const { return root_ / "var/run/com.tavrel.kvq.ipcs"; }
    std::string productLog() const { return root_ / "Library/Logs/Tavrel Anti-Virus.log"; }

    void send(const std::string& socket, const NotificationRecord& record) {
        ASSERT_EQ(
            notification::sendRecord(socket, record, notification::SendManner::WaitForServerClose)
                .status,
            notification::SendStatus::Sent);
    }

    UniqueFd subscribe() {
        UniqueFd fd = connectTo(world());
        NotificationRecord record = makeRecord(4, 0);
        EXPECT_EQ(::send(fd.get(), &record, sizeof record, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof record));
        // The subscription is in place once a marker comes back; the server may take a marker
        // sent at the same time before the subscription, so markers go until one returns.
        for (int attempt = 0; attempt < 20; ++attempt) {
            sendMarker();
            if (auto record = readRecord(fd.get(), 200ms); record && record->type == 5) {
                return fd;
            }
        }
        ADD_FAILURE() << "the subscription never took effect";
        return fd;
    }

    void sendMarker() { send(world(), makeRecord(5, 0, "marker")); }
    bool nextIsMarker(int subscriber) {
        auto record = readRecord(subscriber, 3s);
        return record && record->type == 5;
    }

    // The product log without the time on each line.
    std::string logText() const {
        std::ifstream file(productLog());
        return testing::productLogWithoutTimes(
            std::string((std::istreambuf_iterator<char>(file)), {}));
    }

    // Runs the sender program as uid 65534 with the record and answers what it printed.
    std::string sendAsNobody(const std::string& socket, const NotificationRecord& record) {
        std::string file = root_ / "record.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        std::string command = "setpriv --reuid 65534 --regid 65534 --clear-groups " +
                              std::string(NOTIFY_SEND) + " " + socket + " " + file;
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[128] = {};
            while (std::fgets(line, sizeof line, pipe) != nullptr) {
                output += line;
            }
            ::pclose(pipe);
        }
        return output;
    }

    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
    std::unique_ptr<ChildProcess> host_;
    long long advancedMs_ = 0;
};

TEST_F(NotificationSocketTest, EachTypeActsAndIsReSentAsDesigned) {
    startHost();
    UniqueFd subscriber = subscribe();
    struct Case {
        int type;
        int source;
        const char* text;
        bool reSent;
    };
    const Case cases[] = {
        {0, 0, "", false},
        {1, 1, "EICAR-Test", true},
        {2, 1, "", true},
        {3, 0, "", true},
        {4, 0, "", false},
        {5, 0, "five", true},
        {6, 1, "one\ntwo\n", false},
        {6, 3, "threat text", false},
        {7, 0, "", false},
        {8, 0, "Full", true},
        {9, 0, "Nightly", true},
        {10, 0, "Quick", true},
        {11, 0, "", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("type " + std::to_string(test.type) + " source " +
                     std::to_string(test.source));
        NotificationRecord record = makeRecord(test.type, test.source, test.text);
        if (test.type == 4) {
            UniqueFd second = connectTo(world());
            ASSERT_EQ(::send(second.get(), &record, sizeof record, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof record));
            EXPECT_FALSE(closedByServer(second.get(), 300ms)) << "a subscriber stays connected";
        } else {
            send(world(), record);
        }
        if (test.reSent) {
            auto copy = readRecord(subscriber.get(), 3s);
            ASSERT_TRUE(copy);
            EXPECT_TRUE(std::ranges::equal(copy->asBytes(), record.asBytes()));
        }
        sendMarker();
        EXPECT_TRUE(nextIsMarker(subscriber.get())) << "nothing else was re-sent";
    }
    EXPECT_TRUE(host_->waitForLine("threat EICAR-Test", 30s));
    EXPECT_EQ(logText(), "com.tavrel.vigimon: one\ncom.tavrel.vigimon: two\n");
}

TEST_F(NotificationSocketTest, PurgeTruncatesTheLogOnlyOnTheRootOnlySocket) {
    startHost();
    send(rootOnly(), makeRecord(6, 2, "kept"));
    send(world(), makeRecord(7, 0));
    EXPECT_EQ(logText(), "com.tavrel.autoupdate: kept\n");
    send(rootOnly(), makeRecord(7, 0));
    EXPECT_EQ(logText(), "");
}

TEST_F(NotificationSocketTest, ShortAndOutOfRangeRecordsAreClosedWithoutEffect) {
    startHost();
    UniqueFd subscriber = subscribe();
    UniqueFd shortOne = connectTo(world());
    NotificationRecord record = makeRecord(5, 0);
    ASSERT_EQ(::send(shortOne.get(), &record, 100, MSG_NOSIGNAL), 100);
    ::shutdown(shortOne.get(), SHUT_WR);
    EXPECT_TRUE(closedByServer(shortOne.get(), 2s));
    for (std::int32_t type : {12, -1}) {
        UniqueFd connection = connectTo(world());
        NotificationRecord bad = makeRecord(5, 0);
        bad.type = type;
        ASSERT_EQ(::send(connection.get(), &bad, sizeof bad, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof bad));
        EXPECT_TRUE(closedByServer(connection.get(), 2s));
    }
    sendMarker();
    EXPECT_TRUE(nextIsMarker(subscriber.get()));
}

TEST_F(NotificationSocketTest, TheThirtyThirdSubscriberIsClosed) {
    startHost();
    std::vector<UniqueFd> subscribers;
    for (int i = 0; i < 32; ++i) {
        subscribers.push_back(subscribe());
    }
    UniqueFd extra = connectTo(world());
    NotificationRecord record = makeRecord(4, 0);
    ASSERT_EQ(::send(extra.get(), &record, sizeof record, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof record));
    EXPECT_TRUE(closedByServer(extra.get(), 2s));
}

TEST_F(NotificationSocketTest, ARecordInTwoWritesIsTakenAndASilentPeerDelaysNoOther) {
    // The silent peer's read time-out runs on the host's clock, which stands still until the
    // test moves it: a loop held by that peer would pass nothing on.
    startHostOnManualClock();
    UniqueFd subscriber = subscribe();
    UniqueFd silent = connectTo(world());
    ASSERT_TRUE(silent);
    UniqueFd split = connectTo(world());
    NotificationRecord record = makeRecord(10, 0, "split");
    auto* bytes = reinterpret_cast<const char*>(&record);
    ASSERT_EQ(::send(split.get(), bytes, 1000, MSG_NOSIGNAL), 1000);
    // A pause that lets the host read the first part alone; what follows waits for the record.
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::send(split.get(), bytes + 1000, sizeof record - 1000, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof record - 1000));
    auto copy = readRecord(subscriber.get(), 3s);
    ASSERT_TRUE(copy) << "the silent connection held the loop";
    EXPECT_STREQ(copy->body.scanEvent.name, "split");
    advanceClock(1);
    EXPECT_FALSE(closedByServer(silent.get(), 0ms)) << "closed before its second was up";
    advanceClock(1);
    EXPECT_TRUE(closedByServer(silent.get(), 3s)) << "a silent peer is closed after 1 s";
}

// A sender that sends one record after another (the log relay) writes each whole before it
// connects again, so the rest of an earlier record and a later connection can reach the server in
// one turn of its loop: the earlier record is still taken first.
TEST_F(NotificationSocketTest, RecordsAreTakenInTheOrderTheirConnectionsCame) {
    startHost();
    UniqueFd subscriber = subscribe();
    UniqueFd earlier = connectTo(world());
    ASSERT_TRUE(earlier);
    NotificationRecord first = makeRecord(10, 0, "first");
    auto* bytes = reinterpret_cast<const char*>(&first);
    ASSERT_EQ(::send(earlier.get(), bytes, 1000, MSG_NOSIGNAL), 1000);
    // Connections are accepted in the order they came: once a marker sent after it is back, the
    // earlier connection is accepted and waits for the rest of its record.
    sendMarker();
    ASSERT_TRUE(nextIsMarker(subscriber.get()));
    ASSERT_TRUE(testing::stopProcessForCertain(host_->pid()));
    ASSERT_EQ(::send(earlier.get(), bytes + 1000, sizeof first - 1000, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof first - 1000));
    UniqueFd later = connectTo(world());
    ASSERT_TRUE(later);
    NotificationRecord second = makeRecord(10, 0, "second");
    ASSERT_EQ(::send(later.get(), &second, sizeof second, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof second));
    ::kill(host_->pid(), SIGCONT);
    for (const char* name : {"first", "second"}) {
        auto copy = readRecord(subscriber.get(), 3s);
        ASSERT_TRUE(copy) << name;
        EXPECT_STREQ(copy->body.scanEvent.name, name);
    }
}

// A plain user who holds connections to the world socket until the server has no descriptor left
// finds it resting on the socket, not spinning on it or filling its log; the server takes the
// user's silent connections one after another as each earlier one times out, and takes records
// again once the user lets go.
TEST_F(NotificationSocketTest, OutOfDescriptorsTheServerRestsAndTakesRecordsAgain) {
    const std::string hostLog = root_ / "host.log";
    testing::ScopedEnv logToFile("NOTIFY_HOST_LOG", hostLog.c_str());
    startHost();
    // The sanitizer build checks a type at its first use, which takes descriptors of its own:
    // the host meets a silent connection (held, timed out, closed) before it runs short.
    {
        UniqueFd silent = connectTo(world());
        ASSERT_TRUE(closedByServer(silent.get(), 5s));
    }
    // A few descriptors more than the host holds now, fewer than a plain user may keep waiting
    // (the hard limit too, so that it cannot raise the limit again).
    constexpr int kSpare = 4;
    // Enough for the shortage to outlast the test: the server frees kSpare a second.
    constexpr int kHeld = 200;
    const int lowered = testing::descriptorLimitLeaving(host_->pid(), kSpare);
    ASSERT_GT(lowered, 0) << "the host's descriptors did not settle";
    const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    const std::string path = world();
    StoppedAtEnd holder;
    holder.pid = testing::startAsPlainUser([&](const std::function<void()>& ready) {
        std::vector<UniqueFd> held;
        for (int index = 0; index < kHeld; ++index) {
            held.push_back(connectTo(path));
        }
        ready();
        ::pause();
    });
    ASSERT_GT(holder.pid, 0);
    const std::string failure = "ss_ipc_callback: accept";
    ASSERT_TRUE(testing::eventually([&] { return linesOfFileHolding(hostLog, failure) > 0; }, 30s));

    // Three seconds of running out: the host's processor time in the quietest, and its log lines
    // meanwhile.
    const std::size_t linesBefore = linesOfFileHolding(hostLog, failure);
    const auto [seconds, busy] = testing::quietestProcessorUse(host_->pid(), 1s);
    const std::size_t linesAfter = linesOfFileHolding(hostLog, failure);
    std::printf("out of descriptors: the host busy %.0f%% of a processor in its quietest %.1f s, "
                "%zu accept failure lines before, %zu more meanwhile\n",
                busy * 100, seconds, linesBefore, linesAfter - linesBefore);
    EXPECT_LT(busy, 0.25);
    EXPECT_EQ(linesBefore, 1u);
    EXPECT_EQ(linesAfter, linesBefore);

    // Let go: the server takes records again.
    testing::stopChild(std::exchange(holder.pid, -1));
    EXPECT_TRUE(testing::eventually([&] {
        return notification::sendRecord(world(), makeRecord(5, 0, "marker"),
                                        notification::SendManner::WaitForServerClose)
                   .status == notification::SendStatus::Sent;
    }));
}

TEST_F(NotificationSocketTest, ASubscriberThatNeverReadsIsDroppedAndHoldsNoOneUp) {
    startHost();
    UniqueFd stalled = subscribe();
    UniqueFd reader = subscribe();
    int received = 0;
    for (int i = 0; i < 400; ++i) {
        send(world(), makeRecord(5, 0, "flood"));
        if (readRecord(reader.get(), 3s)) {
            ++received;
        }
    }
    EXPECT_EQ(received, 400);
    // The stalled subscriber was dropped: after what the kernel buffered, its end of stream.
    std::size_t buffered = 0;
    while (readRecord(stalled.get(), 500ms)) {
        ++buffered;
    }
    EXPECT_LT(buffered, 400u);
    EXPECT_TRUE(closedByServer(stalled.get(), 500ms));
}

TEST_F(NotificationSocketTest, APlainUserCannotSendRootRecordsOrSubscribe) {
    startHost();
    UniqueFd subscriber = subscribe();
    for (int type : {1, 2, 3, 6}) {
        SCOPED_TRACE("type " + std::to_string(type));
        EXPECT_EQ(sendAsNobody(world(), makeRecord(type, 1, "forged")), "closed\n");
        sendMarker();
        EXPECT_TRUE(nextIsMarker(subscriber.get())) << "the forged record was not re-sent";
    }
    EXPECT_EQ(sendAsNobody(world(), makeRecord(4, 0)), "closed\n");
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(sendAsNobody(rootOnly(), makeRecord(7, 0)), "connect failed\n");
    EXPECT_EQ(std::filesystem::status(rootOnly()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(world()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0777));
    // What plain users may send still works for them.
    EXPECT_EQ(sendAsNobody(world(), makeRecord(8, 0, "by nobody")), "closed\n");
    auto copy = readRecord(subscriber.get(), 3s);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->body.scanEvent.name, "by nobody");
}

// A plain user who floods the world socket with records only root may send, and with threat
// records whose path length is out of range, makes two lines of each kind in the server's log:
// one as the episode begins, one with its count once a record of the user is taken again.
// Root's records are acted on and logged meanwhile.
TEST_F(NotificationSocketTest, RefusedAndDroppedRecordsAreLoggedOnceAnEpisode) {
    const std::string hostLog = root_ / "host.log";
    testing::ScopedEnv logToFile("NOTIFY_HOST_LOG", hostLog.c_str());
    startHost();
    constexpr int kEach = 500;
    const NotificationRecord rootOnly = makeRecord(6, 1, "forged");
    NotificationRecord badPath = makeRecord(1, 1, "EICAR-Test");
    badPath.body.threat.pathLen = -1;
    const std::string path = world();
    StoppedAtEnd flood;
    flood.pid = testing::startAsPlainUser([&](const std::function<void()>& ready) {
        for (int round = 0; round < kEach; ++round) {
            for (const NotificationRecord& record : {rootOnly, badPath}) {
                // Refused or dropped, each is sent whole and its connection closed.
                static_cast<void>(notification::sendRecord(
                    path, record, notification::SendManner::WaitForServerClose));
            }
        }
        ready();
        ::pause();
    });
    ASSERT_GT(flood.pid, 0);
    send(world(), makeRecord(6, 1, "by root"));
    send(world(), badPath);

    const std::string user = std::to_string(testing::kPlainUserId);
    struct Kind {
        std::string begins;
        std::string ends;
    };
    const Kind kinds[] = {
        {"Refused a notification record of type 6 from uid " + user,
         "Taking notification records of uid " + user + " again; " + std::to_string(kEach) +
             " were refused"},
        {"Dropped an on-access threat record from uid " + user,
         "Taking on-access threat records of uid " + user + " again; " + std::to_string(kEach) +
             " were dropped"},
    };
    for (const Kind& kind : kinds) {
        EXPECT_EQ(linesOfFileHolding(hostLog, kind.begins), 1u) << kind.begins;
    }
    // A record the user may send ends both episodes, once they have lasted their shortest.
    EXPECT_TRUE(testing::eventually([&] {
        EXPECT_EQ(sendAsNobody(world(), makeRecord(5, 0, "back")), "closed\n");
        return std::ranges::all_of(
            kinds, [&](const Kind& kind) { return linesOfFileHolding(hostLog, kind.ends) > 0; });
    }));
    for (const Kind& kind : kinds) {
        EXPECT_EQ(linesOfFileHolding(hostLog, kind.begins), 1u) << kind.begins;
        EXPECT_EQ(linesOfFileHolding(hostLog, kind.ends), 1u) << kind.ends;
    }
    std::printf(
        "%d records of each kind: %zu refusal lines, %zu drop lines\n", kEach,
        linesOfFileHolding(hostLog, kinds[0].begins) + linesOfFileHolding(hostLog, kinds[0].ends),
        linesOfFileHolding(hostLog, kinds[1].begins) + linesOfFileHolding(hostLog, kinds[1].ends));
    EXPECT_EQ(logText(), "com.tavrel.vigimon: by root\n");
    EXPECT_EQ(linesOfFileHolding(hostLog, "Dropped an on-access threat record from uid 0"), 1u);
}

TEST_F(NotificationSocketTest, ALiveListenerOnASocketPathMakesStartExit22AndAStaleOneIsReplaced) {
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, world().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } // closed without unlinking: a stale file
    startHost();
    auto foreign = ChildProcess::start({NOTIFY_HOST});
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->waitForLine("ready", 5s));
    int status = foreign->terminate();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 22);
    UniqueFd subscriber = subscribe(); // the first one still serves
}

TEST_F(NotificationSocketTest, TwoHangupsCloseTogetherGiveOneReload) {
    // Network changes of the machine would reload too: this host watches none.
    testing::ScopedEnv quiet("NOTIFY_HOST_NO_NETWORK_WATCH", "1");
    startHost();
    auto reloadsReach = [this](const std::string& count) {
        for (int attempt = 0; attempt < 25; ++attempt) {
            ::kill(host_->pid(), SIGUSR1);
            if (host_->waitForLine("reloads " + count, 200ms)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(reloadsReach("2")); // init and the start trigger
    // Stopped for certain before the hangups, so that the host cannot take the two apart.
    ASSERT_TRUE(testing::stopProcessForCertain(host_->pid()));
    ::kill(host_->pid(), SIGHUP);
    ::kill(host_->pid(), SIGHUP);
    ::kill(host_->pid(), SIGCONT);
    // One SIGHUP: ss_prefs_reload on the main thread and one on the woken mail-settings thread.
    EXPECT_TRUE(reloadsReach("4"));
    tavrel::testing::waitToShowNothingHappens(300ms);
    EXPECT_TRUE(reloadsReach("4")) << "a second reload followed";
}

TEST_F(NotificationSocketTest, FiveOnAccessFatalRecordsOneSecondApartGiveOneMailThreeSecondsLater) {
    testing::LoopbackSmtpServer smtp;
    pl::Dictionary settings = {{"SMTPServerAddr", pl::Value("127.0.0.1")},
                               {"SMTPServerPort", pl::Value(int(smtp.port()))},
                               {"EmailRecipient", pl::Value("admin@example.org")},
                               {"EmailNotifType", pl::Value("A")},
                               {"EmailForVG", pl::Value(true)}};
    auto encoded = pl::encode(pl::Value(settings), pl::Format::Xml);
    std::ofstream(root_ / "Library/Preferences/com.tavrel.kvq.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
    startHostOnManualClock();
    // Each record is read (the host closes the connection) before the clock moves again.
    const auto sendFatal = [&] {
        send(world(), notification::makeFatalRecord(0, notification::Source::OnAccess, 0));
    };
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            advanceClock(2);
        }
        sendFatal();
    }
    advanceClock(5);
    EXPECT_EQ(smtp.sessions(), 0) << "mailed before three seconds had passed";
    advanceClock(1);
    ASSERT_TRUE(smtp.waitForMails(1, 10s));
    // Nothing else was left queued: a record much later gives exactly one more mail.
    advanceClock(20);
    sendFatal();
    advanceClock(6);
    ASSERT_TRUE(smtp.waitForMails(2, 10s));
    EXPECT_EQ(smtp.mails().size(), 2u);
}

} // namespace
} // namespace tavrel
