// The on-access pane's status against a world socket played by the test, and the status button
// against a real TavrelConfigD.
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "clients/onaccess/vg_request.h"

#include <map>
#include <sys/socket.h>
#include <sys/un.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// The on-access daemon's world socket: answers each status request with `state`, or never
// (nullopt). It holds each connection until the client closes it.
class WorldSocket {
  public:
    WorldSocket(RunLoop& loop, std::string path) : loop_(loop), path_(std::move(path)) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        // bind() fails on a path that already exists, so a socket file left behind by an earlier
        // test has to go first.
        std::filesystem::remove(path_);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminating null; the zeroed address supplies it.
        path_.copy(address.sun_path, path_.size());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listener_.get(), 64), 0);
        accepting_ =
            loop_.watchFd(listener_.get(), IoEvents::Readable, [this](IoEvents) { take(); });
    }
    // The accepting watch goes first, so no new connection is taken while the held ones are
    // dropped. Removing the file leaves the path free for a test that wants no daemon there.
    ~WorldSocket() {
        accepting_.remove();
        connections_.clear();
        std::filesystem::remove(path_);
    }

    // Starts as nullopt, so requests are counted but not answered until a test sets a value. In
    // the tests below 0 shows as On, 1 as Off, and 2 (stopping) leaves the display as it was.
    std::optional<std::uint32_t> state;
    std::size_t requests = 0;
    // A connection counts until its entry is erased, which takes further turns of the loop after
    // the client has closed its end. Tests therefore wait for a number here instead of checking it
    // once.
    std::size_t open() const { return connections_.size(); }

  private:
    struct Held {
        UniqueFd socket;
        FdSource reading;
    };
    void take() {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.get() < 0) {
            return;
        }
        const int fd = client.get();
        // Keyed by descriptor number. The number cannot be given out again while the entry owns
        // the socket, so a reused number finds no old entry.
        Held& held = connections_[fd];
        held.socket = std::move(client);
        held.reading = loop_.watchFd(fd, IoEvents::Readable, [this, fd](IoEvents) { serve(fd); });
    }
    void serve(int fd) {
        onaccess::VigimonRequest request{};
        const ssize_t got = ::recv(fd, &request, sizeof request, 0);
        if (got <= 0) {
            // A socket whose peer has closed stays readable, so the watch is removed at once or
            // serve() would be called again for the same end of stream.
            connections_[fd].reading.remove();
            // Erasing the entry destroys the watch whose callback is running now, so it is left to
            // a later turn of the loop.
            loop_.post([this, fd] { connections_.erase(fd); });
            return;
        }
        // Counted before the reply is decided, so a test can see that a poll arrived even when it
        // gets no answer.
        ++requests;
        if (state) {
            const onaccess::VigimonStatusReply reply{*state};
            ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
        }
    }

    RunLoop& loop_;
    std::string path_;
    UniqueFd listener_;
    FdSource accepting_;
    std::map<int, Held> connections_;
};

class OnAccessStatusTest : public PreferencesTest {
  protected:
    std::string socketPath = paths::resolve(paths::kOnAccessSocket);
    // One poll interval on the manual clock.
    void nextPoll() {
        // Moves the clock and lets due work run without waiting. The answer may need more turns,
        // so callers follow this with waitFor().
        clock->advance(1s);
        loop.runFor(0s);
    }
};

TEST_F(OnAccessStatusTest, NoDaemonShowsOffAtTheFirstPoll) {
    std::filesystem::remove(socketPath);
    KVQOnAccessSettings pane(loop, socketPath);
    // The clock has not moved, so this also shows that the first poll does not wait for an
    // interval to pass.
    loop.runFor(0s);
    EXPECT_FALSE(pane.isActive());
    EXPECT_EQ(pane.statusLabel()->text(), "Off");
    EXPECT_EQ(pane.statusButton()->text(), "Start Scanning");
    EXPECT_FALSE(pane.warningLabel()->isHidden());
    EXPECT_TRUE(pane.scanLabel()->isHidden()) << "no sentence about scanning that is not done";
}

// TavrelConfigD away when the pane is made, back when the window is opened again.
TEST_F(OnAccessStatusTest, TheCleanupRowsWaitForTheStoredValuesAndFollowThemWhenRead) {
    startConfigDaemon();
    writeElsewhere(common(), pl::Value(true), "EnableDisinfect");
    writeElsewhere(common(), pl::Value("M"), "NonDisinfectAction");
    stopConfigDaemon();
    std::filesystem::remove(socketPath);
    KVQOnAccessSettings pane(loop, socketPath);
    const KVQCleanupSettings& cleanup = *pane.cleanupSettings();
    // The view is never shown on screen, so isVisible() would be false for every row;
    // isVisibleTo() tells whether the row itself is hidden within the view.
    const auto shown = [&](const QWidget* row) { return row->isVisibleTo(cleanup.view()); };
    EXPECT_FALSE(shown(cleanup.cleanupActionView()));
    EXPECT_FALSE(shown(cleanup.moveOptionsView())) << "never on top of the clean-up row";

    startConfigDaemon();
    // The reach state is shared by the whole process and may have been marked gone by reads made
    // while the daemon was away.
    SettingsReach::shared().noteConnected(SettingsDomain::Common);
    pane.setInitialValues();
    EXPECT_EQ(KVQCleanupSettings::selectedTag(cleanup.threatActionPopup()), 1);
    EXPECT_TRUE(shown(cleanup.cleanupActionView()));
    EXPECT_TRUE(shown(cleanup.moveOptionsView()));
    // The move row must have the same size and sit directly below: with a clean-up row at y 40 and
    // 30 high, it is expected at y 70.
    EXPECT_EQ(cleanup.moveOptionsView()->geometry(),
              cleanup.cleanupActionView()->geometry().translated(
                  0, cleanup.cleanupActionView()->height()));
}

TEST_F(OnAccessStatusTest, AnswersMoveTheDisplayAndStoppingKeepsIt) {
    WorldSocket daemon(loop, socketPath);
    daemon.state = 0;
    KVQOnAccessSettings pane(loop, socketPath);
    ASSERT_TRUE(waitFor([&] { return pane.isActive(); }));
    EXPECT_EQ(pane.statusLabel()->text(), "On");
    EXPECT_EQ(pane.statusButton()->text(), "Stop Scanning");
    EXPECT_TRUE(pane.warningLabel()->isHidden());
    EXPECT_FALSE(pane.scanLabel()->isHidden());

    daemon.state = 2;
    const std::size_t requests = daemon.requests;
    nextPoll();
    // The display is expected not to change, so there is nothing in it to wait for. A higher count
    // and a closed poll show that the exchange is over; checking sooner would pass before the
    // answer had come.
    ASSERT_TRUE(waitFor([&] { return daemon.requests > requests && !pane.poller().isPollOpen(); }));
    EXPECT_TRUE(pane.isActive()) << "stopping keeps the last display";

    daemon.state = 1;
    nextPoll();
    ASSERT_TRUE(waitFor([&] { return !pane.isActive(); }));
    EXPECT_EQ(pane.statusLabel()->text(), "Off");
    EXPECT_TRUE(pane.scanLabel()->isHidden());
    EXPECT_FALSE(pane.warningLabel()->isHidden());
}

TEST_F(OnAccessStatusTest, ASilentDaemonCostsOneDescriptorAtMost) {
    WorldSocket daemon(loop, socketPath);
    daemon.state = 0;
    KVQOnAccessSettings pane(loop, socketPath);
    ASSERT_TRUE(waitFor([&] { return pane.isActive(); }));
    daemon.state = std::nullopt;
    nextPoll();
    // The first request was answered with 0; the second is the first one left without an answer.
    ASSERT_TRUE(waitFor([&] { return daemon.requests >= 2; }));
    ASSERT_TRUE(waitFor([&] { return daemon.open() == 1; }));
    // Taken with one unanswered connection open. Both of its ends belong to this process, so the
    // baseline already includes them.
    const std::size_t before = tavrel::testing::openDescriptorCount();
    std::size_t most = before;
    for (int poll = 0; poll < 60; ++poll) {
        nextPoll();
        ASSERT_TRUE(waitFor([&] {
            // Two requests came before the loop, so poll 0 waits for the third and poll 59 for the
            // 62nd. Waiting for one open connection makes sure the previous one is gone on this
            // side too before descriptors are counted.
            return daemon.requests >= static_cast<std::size_t>(poll + 3) && daemon.open() == 1;
        }));
        most = std::max(most, tavrel::testing::openDescriptorCount());
    }
    EXPECT_EQ(most, before) << "each unanswered poll is closed before the next one opens";
    EXPECT_FALSE(pane.isActive()) << "a poll unanswered for a second counts as no answer";
}

TEST_F(OnAccessStatusTest, TheButtonStoresTheOppositeOfTheStoredValue) {
    startConfigDaemon();
    WorldSocket daemon(loop, socketPath);
    daemon.state = 0; // shown "On" whatever is stored
    KVQOnAccessSettings pane(loop, socketPath);
    ASSERT_TRUE(waitFor([&] { return pane.isActive(); }));
    // Stored off while the display says On: a button that went by the display would store false
    // again, and the first round below would fail.
    writeElsewhere(common(), pl::Value(false), "AutoLaunch");
    for (const bool expected : {true, false}) {
        // Noted before the press, so that an earlier announcement of the same key cannot satisfy
        // the wait.
        const std::size_t from = changes.size();
        pane.scanAction();
        ASSERT_TRUE(stored("AutoLaunch", from));
        EXPECT_EQ(common()->boolForKeyIfAnswered("AutoLaunch"), std::optional<bool>(expected));
    }
}

} // namespace
} // namespace tavrel::app
