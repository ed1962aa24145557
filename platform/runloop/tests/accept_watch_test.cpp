#include "platform/runloop/accept_watch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A listening socket at an address the kernel picks (abstract, so no file to clean up).
struct Listener {
    Listener() {
        socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Binding with the family alone asks for an abstract address of the kernel's choice.
        EXPECT_EQ(
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)),
            0);
        EXPECT_EQ(::listen(socket.get(), SOMAXCONN), 0);
        length = sizeof bound;
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    }
    UniqueFd connect() const {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        connectWith(client);
        return client;
    }
    // Connects a socket made before, so that a caller can come while no descriptor is free.
    void connectWith(const UniqueFd& client) const {
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&bound), length), 0)
            << std::strerror(errno);
    }
    UniqueFd socket;
    sockaddr_un bound{};
    socklen_t length = 0;
};

// Lowers this process's soft descriptor limit to `room` above what is open and takes every free
// descriptor below it, so that accept fails with EMFILE until one is let go. The limit and the
// descriptors return at the end of its scope.
class DescriptorsTaken {
  public:
    explicit DescriptorsTaken(int room = 8) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        const rlimit lowered{rlim_t(highest + room), saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (;;) {
            UniqueFd taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!taken) {
                EXPECT_EQ(errno, EMFILE);
                break;
            }
            taken_.push_back(std::move(taken));
        }
    }
    ~DescriptorsTaken() {
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void letOneGo() {
        ASSERT_FALSE(taken_.empty());
        taken_.pop_back();
    }
    void takeOneBack() {
        UniqueFd taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(taken);
        taken_.push_back(std::move(taken));
    }

  private:
    rlimit saved_{};
    std::vector<UniqueFd> taken_;
};

class AcceptWatchTest : public ::testing::Test {
  protected:
    // The undefined-behaviour sanitizer checks a type the first time it meets it with a pipe,
    // which fails while no descriptor is free: every call made then is made once before.
    void SetUp() override {
        Timer timer = loop_.addTimer(1ms, [] {});
        advance(1ms);
        timer.setNextFire(1ms);
        advance(1ms);
        const UniqueFd client = listener_.connect();
        AcceptWatch warming = watch();
        settle();
        accepted_.clear();
        FdSource source = loop_.watchFd(listener_.socket.get(), IoEvents::None, [](IoEvents) {});
        source.setEvents(IoEvents::Readable);
        source.setEvents(IoEvents::None);
    }
    AcceptWatch watch(AcceptWatch::Callbacks callbacks = {}, int perPass = kAcceptBurst) {
        if (!callbacks.accepted) {
            callbacks.accepted = [this](UniqueFd socket) {
                accepted_.push_back(std::move(socket));
            };
        }
        if (!callbacks.cannotAccept) {
            callbacks.cannotAccept = [this](int error) { reports_.push_back(error); };
        }
        if (!callbacks.acceptingAgain) {
            callbacks.acceptingAgain = [this](std::size_t failed) { ends_.push_back(failed); };
        }
        return AcceptWatch(loop_, listener_.socket.get(), SOCK_NONBLOCK | SOCK_CLOEXEC, perPass,
                           std::move(callbacks));
    }
    // Lets the loop handle what is ready, a timer's resumed watch included.
    void settle() {
        for (int pass = 0; pass < 3; ++pass) {
            loop_.runFor(0ms);
        }
    }
    void advance(Clock::Duration by) {
        clock_->advance(by);
        settle();
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RunLoop loop_{clock_};
    Listener listener_;
    std::vector<UniqueFd> accepted_;
    std::vector<int> reports_;
    std::vector<std::size_t> ends_;
};

// Out of descriptors, the watch rests for a pause that doubles with each failed attempt up to
// the longest, and takes the waiting connection only once the pause is over, though a
// descriptor was free before.
TEST_F(AcceptWatchTest, RestsForADoublingPauseWhileOutOfDescriptors) {
    const std::vector<milliseconds> pauses = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    for (std::size_t failedRetries = 0; failedRetries < pauses.size(); ++failedRetries) {
        accepted_.clear();
        const UniqueFd client = listener_.connect();
        AcceptWatch watching = watch();
        std::size_t early = 0;
        std::size_t onTime = 0;
        {
            DescriptorsTaken exhausted;
            settle();
            for (std::size_t retry = 0; retry < failedRetries; ++retry) {
                advance(pauses[retry]);
            }
            exhausted.letOneGo();
            advance(pauses[failedRetries] - 1ms);
            early = accepted_.size();
            advance(1ms);
            onTime = accepted_.size();
        }
        EXPECT_EQ(early, 0u) << "after " << failedRetries << " failed retries";
        EXPECT_EQ(onTime, 1u) << "after " << failedRetries << " failed retries";
    }
}

// A connection taken starts the pause again from the first.
TEST_F(AcceptWatchTest, AnAcceptedConnectionStartsThePauseAgain) {
    const UniqueFd first = listener_.connect();
    const UniqueFd second = listener_.connect();
    AcceptWatch watching = watch();
    std::vector<std::size_t> taken;
    {
        DescriptorsTaken exhausted;
        settle();
        advance(kAcceptPauseFirst);
        advance(2 * kAcceptPauseFirst);
        exhausted.letOneGo();
        advance(4 * kAcceptPauseFirst);
        taken.push_back(accepted_.size());
        // The second failed right after the first was taken: its pause is the first again.
        exhausted.letOneGo();
        advance(kAcceptPauseFirst - 1ms);
        taken.push_back(accepted_.size());
        advance(1ms);
        taken.push_back(accepted_.size());
    }
    EXPECT_EQ(taken, (std::vector<std::size_t>{1, 1, 2}));
}

// One report per episode, with its errno, however many attempts fail; an episode ends when no
// connection waits, and the next shortage is reported again. Whether a pass takes one
// connection or a burst.
TEST_F(AcceptWatchTest, ReportsEachEpisodeOnce) {
    for (const int perPass : {1, kAcceptBurst}) {
        reports_.clear();
        accepted_.clear();
        const UniqueFd first = listener_.connect();
        AcceptWatch watching = watch({}, perPass);
        std::size_t reportedWhileShort = 0;
        {
            DescriptorsTaken exhausted;
            settle();
            for (int retry = 0; retry < 8; ++retry) {
                advance(kAcceptPauseLongest);
            }
            reportedWhileShort = reports_.size();
        }
        advance(kAcceptPauseLongest);
        EXPECT_EQ(reportedWhileShort, 1u) << perPass;
        ASSERT_EQ(accepted_.size(), 1u) << perPass;

        const UniqueFd second = listener_.connect();
        {
            DescriptorsTaken exhausted;
            settle();
        }
        EXPECT_EQ(reports_, (std::vector<int>{EMFILE, EMFILE})) << perPass;
        advance(kAcceptPauseLongest);
    }
}

// Taking the last free descriptor makes the pass's next accept fail though nobody waits: that
// is no shortage, and the next real one is reported.
TEST_F(AcceptWatchTest, AFailureWithNobodyWaitingIsNoShortage) {
    const UniqueFd first = listener_.connect();
    AcceptWatch watching = watch();
    {
        DescriptorsTaken exhausted;
        exhausted.letOneGo();
        settle();
    }
    EXPECT_EQ(accepted_.size(), 1u);
    EXPECT_TRUE(reports_.empty());
    const std::size_t reportedBefore = reports_.size();

    const UniqueFd second = listener_.connect();
    {
        DescriptorsTaken exhausted;
        settle();
        advance(kAcceptPauseLongest);
    }
    EXPECT_EQ(reports_.size(), reportedBefore + 1);
    advance(kAcceptPauseLongest);
    EXPECT_EQ(accepted_.size(), 2u);
}

// A descriptor given back and taken at once by the caller who waited ends no shortage: the
// next caller fails as the last did. A user who lets one connection go and opens another over
// and over is told of once, not once a connection; the shortage ends when one is free again.
TEST_F(AcceptWatchTest, ADescriptorGivenBackAndTakenAtOnceEndsNoShortage) {
    constexpr std::size_t kRounds = 5;
    for (const int perPass : {1, kAcceptBurst}) {
        reports_.clear();
        accepted_.clear();
        std::vector<UniqueFd> callers(kRounds + 1);
        for (UniqueFd& caller : callers) {
            caller.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
        AcceptWatch watching = watch({}, perPass);
        {
            DescriptorsTaken exhausted;
            listener_.connectWith(callers[0]);
            settle();
            for (std::size_t round = 1; round <= kRounds; ++round) {
                exhausted.letOneGo();
                watching.retryNow();
                settle();
                listener_.connectWith(callers[round]);
                settle();
            }
        }
        EXPECT_EQ(accepted_.size(), kRounds) << perPass;
        EXPECT_EQ(reports_, std::vector<int>{EMFILE}) << perPass;
        advance(kAcceptPauseLongest);
        EXPECT_EQ(accepted_.size(), kRounds + 1) << perPass;

        const UniqueFd later = listener_.connect();
        {
            DescriptorsTaken exhausted;
            settle();
        }
        EXPECT_EQ(reports_, (std::vector<int>{EMFILE, EMFILE})) << perPass;
        advance(kAcceptPauseLongest);
    }
}

// A user who takes the last descriptors, makes the next caller wait, lets two go so that the
// caller is taken and a descriptor is left, and takes that one again, round after round: each
// round ends a shortage. They are told of as refusal episodes are, each lasting at least the
// shortest: one line as it begins and one with its count of failed accepts as it ends, not a
// line a round.
TEST_F(AcceptWatchTest, ShortagesEndedAndBegunRoundAfterRoundAreToldAtMostTwiceASecond) {
    constexpr int kRounds = 40;
    constexpr auto kRound = 200ms;
    std::vector<UniqueFd> callers(kRounds);
    for (UniqueFd& caller : callers) {
        caller.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    AcceptWatch watching = watch();
    {
        DescriptorsTaken exhausted(kRounds + 16);
        for (UniqueFd& caller : callers) {
            listener_.connectWith(caller);
            settle();
            exhausted.letOneGo();
            exhausted.letOneGo();
            watching.retryNow();
            settle();
            exhausted.takeOneBack();
            advance(kRound);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kRounds * kRound);
    std::size_t told = 0;
    for (const std::size_t failed : ends_) {
        told += failed;
    }
    EXPECT_EQ(accepted_.size(), std::size_t(kRounds));
    EXPECT_LE(reports_.size(), std::size_t(seconds.count()) + 1);
    EXPECT_GE(ends_.size() + 1, reports_.size()) << "each ended episode tells its count";
    // The rounds of the episode still going on are not told yet.
    const std::size_t openAtMost = RefusalEpisodes::kShortestEpisode / kRound + 1;
    EXPECT_GE(told + openAtMost, std::size_t(kRounds)) << "the failed accepts are counted";
    std::printf("%d rounds in %lld s: %zu shortages begun, %zu ended telling %zu failed accepts\n",
                kRounds, static_cast<long long>(seconds.count()), reports_.size(), ends_.size(),
                told);
}

// A watch removed from inside its own callback takes no more connections.
TEST_F(AcceptWatchTest, RemovedFromItsCallbackTakesNoMore) {
    const UniqueFd first = listener_.connect();
    const UniqueFd second = listener_.connect();
    AcceptWatch watching;
    watching = watch({[&](UniqueFd socket) {
                          accepted_.push_back(std::move(socket));
                          watching.remove();
                      },
                      {}});
    settle();
    EXPECT_EQ(accepted_.size(), 1u);
    EXPECT_FALSE(watching.isValid());
}

// An owner that asks for the peer's address gets the one the connection came from.
TEST_F(AcceptWatchTest, GivesThePeersAddressWhenAsked) {
    UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listening.get(), SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    sockaddr_in own{};
    length = sizeof own;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length), 0);

    std::vector<sockaddr_storage> peers;
    AcceptWatch::Callbacks callbacks;
    callbacks.acceptedFrom = [&](UniqueFd socket, const sockaddr_storage& peer) {
        accepted_.push_back(std::move(socket));
        peers.push_back(peer);
    };
    AcceptWatch watching(loop_, listening.get(), SOCK_NONBLOCK | SOCK_CLOEXEC, kAcceptBurst,
                         std::move(callbacks));
    settle();
    ASSERT_EQ(peers.size(), 1u);
    ASSERT_EQ(peers[0].ss_family, AF_INET);
    sockaddr_in peer{};
    std::memcpy(&peer, &peers[0], sizeof peer);
    EXPECT_EQ(peer.sin_addr.s_addr, own.sin_addr.s_addr);
    EXPECT_EQ(peer.sin_port, own.sin_port);
}

} // namespace
} // namespace tavrel
