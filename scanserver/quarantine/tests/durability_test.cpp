// A child process lists, merges and removes threats and reports each step once its call has
// returned; it is killed with SIGKILL at a random point. Whatever it reported must be on disk, and
// the step it was in when it died either happened whole or not at all.
#include "outside/scankit/threat_functions.h"
#include "platform/posix/unique_fd.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_list.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::quarantine {
namespace {

using namespace scankit;

constexpr int kRounds = 50;
constexpr int kPlaces = 24;

std::unique_ptr<QuarantineThreatList> openList(const std::string& directory) {
    const WallClock clock = [] { return pl::Date::now(); };
    return std::make_unique<QuarantineThreatList>(
        std::make_unique<KVQQuarantineDataStore>(directory, clock), clock,
        [] { return std::optional<std::time_t>(0); });
}

pl::Dictionary reportAt(int place, int actions) {
    pl::Array numbers(static_cast<std::size_t>(actions), pl::Value(4));
    return testing::with(testing::threatEvent("Durable", {"/tmp/d" + std::to_string(place)}),
                         QDMThreatActions, std::move(numbers));
}

void say(int descriptor, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(3);
    }
}

// The child: random steps for ever, each announced before and reported after.
[[noreturn]] void runChild(const std::string& directory, unsigned seed, int output) {
    auto list = openList(directory);
    std::mt19937 random(seed);
    std::map<int, int> actionsAt; // what this child believes is listed
    for (const std::uint64_t identifier : list->allThreatIDs()) {
        const auto threat = list->findThreatInfoWithIdentifier(identifier);
        const auto paths = threat ? ThreatComponentFilePaths(*threat) : std::vector<std::string>{};
        if (!paths.empty()) {
            actionsAt[std::stoi(paths.front().substr(6))] =
                static_cast<int>(threat->at(std::string(QDMThreatActions)).ifArray()->size());
        }
    }
    for (;;) {
        const int place = static_cast<int>(random() % kPlaces);
        const auto listed = actionsAt.find(place);
        if (listed != actionsAt.end() && random() % 3 == 0) {
            say(output, "begin remove " + std::to_string(place));
            const std::uint64_t identifier =
                list->threatDictionaryFromEventNotification(reportAt(place, 0))
                    .at(std::string(QDMThreatId))
                    .ifUnsigned()
                    .value();
            list->removeThreats({identifier}, RemovalRequester::Client);
            actionsAt.erase(listed);
            say(output, "done remove " + std::to_string(place));
            continue;
        }
        // A new threat has one action; a merge appends one more.
        const int actions = listed == actionsAt.end() ? 1 : listed->second + 1;
        say(output, "begin add " + std::to_string(place));
        if (!list->handleThreatDetailsMessage(reportAt(place, 1), WorkerPrivilege::Root)) {
            _exit(4);
        }
        actionsAt[place] = actions;
        say(output, "done add " + std::to_string(place) + " " + std::to_string(actions));
    }
}

// Kills and reaps a child that a failed check left running.
struct ChildReaper {
    pid_t pid;
    bool reaped = false;
    ~ChildReaper() {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Lines the child wrote, all of them once its end of the pipe is closed.
class LineReader {
  public:
    explicit LineReader(int descriptor) : descriptor_(descriptor) {}
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        for (;;) {
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd readable{descriptor_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::read(descriptor_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int descriptor_;
    std::string buffered_;
};

struct Expectation {
    std::map<int, int> listed; // place -> number of actions
    std::optional<std::pair<std::string, int>> inFlight;

    void apply(const std::string& line) {
        std::istringstream words(line);
        std::string phase, step;
        int place = 0, actions = 0;
        words >> phase >> step >> place >> actions;
        if (phase == "begin") {
            inFlight = {step, place};
            return;
        }
        inFlight.reset();
        if (step == "add") {
            listed[place] = actions;
        } else {
            listed.erase(place);
        }
    }
};

// A SIGKILL ends the process, not the machine: what the process wrote stays in the page cache
// whether or not it reached the disk. So the store may live in memory (/dev/shm) here, which keeps
// the test from waiting on the disk for each commit; power loss is not what this test covers.
class MemoryBackedDirectory {
  public:
    MemoryBackedDirectory() {
        std::string pattern =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tv.XXXXXX" : "/tmp/tv.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~MemoryBackedDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string quickCheck(const std::string& path) {
    sqlite3* database = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            database, "PRAGMA quick_check",
            [](void* result, int, char** values, char**) {
                *static_cast<std::string*>(result) = values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &answer, nullptr);
    }
    sqlite3_close(database);
    return answer;
}

TEST(QuarantineDurability, SigkillAtRandomPointsLosesNothingCommitted) {
    MemoryBackedDirectory directory;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Expectation expected;
    int stepsSeen = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            runChild(directory.path(), seed + static_cast<unsigned>(round), pipeEnds[1]);
        }
        ::close(pipeEnds[1]);
        const tavrel::UniqueFd fromChild(pipeEnds[0]);
        ChildReaper reaper{child};
        LineReader lines(fromChild.get());
        const int stepsBeforeKill = 1 + static_cast<int>(random() % 16);
        for (int step = 0; step < stepsBeforeKill; ++step) {
            const auto line = lines.next(std::chrono::seconds(20));
            ASSERT_TRUE(line) << "the child stopped reporting";
            expected.apply(*line);
        }
        // Let the child run on into its next step for a random while, then kill it wherever it is.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        reaper.reaped = true;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own: " << status;
        while (const auto line = lines.next(std::chrono::milliseconds(0))) {
            expected.apply(*line);
            ++stepsSeen;
        }
        stepsSeen += stepsBeforeKill;

        ASSERT_EQ(quickCheck(directory / std::string(kQuarantineStoreFileName)), "ok");
        auto list = openList(directory.path());
        std::map<int, int> found;
        for (const std::uint64_t identifier : list->allThreatIDs()) {
            const auto threat = list->findThreatInfoWithIdentifier(identifier);
            ASSERT_TRUE(threat);
            const int place = std::stoi(ThreatComponentFilePaths(*threat).front().substr(6));
            ASSERT_FALSE(found.contains(place)) << "listed twice: " << place;
            found[place] =
                static_cast<int>(threat->at(std::string(QDMThreatActions)).ifArray()->size());
        }
        for (int place = 0; place < kPlaces; ++place) {
            SCOPED_TRACE("place " + std::to_string(place));
            const auto was = expected.listed.find(place);
            const auto is = found.find(place);
            const bool inFlight = expected.inFlight && expected.inFlight->second == place;
            if (!inFlight) {
                EXPECT_EQ(is != found.end(), was != expected.listed.end());
                if (is != found.end() && was != expected.listed.end()) {
                    EXPECT_EQ(is->second, was->second);
                }
                continue;
            }
            if (expected.inFlight->first == "add" && was != expected.listed.end()) {
                // A merge never loses the listed threat, even half done.
                ASSERT_TRUE(is != found.end()) << "lost while being merged";
                EXPECT_TRUE(is->second == was->second || is->second == was->second + 1)
                    << is->second;
            } else if (expected.inFlight->first == "add" && is != found.end()) {
                EXPECT_EQ(is->second, 1);
            }
        }
        // What the store holds now is what the next child starts from.
        expected.listed = found;
        expected.inFlight.reset();
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".unusable-"), std::string::npos);
    }
    RecordProperty("steps", stepsSeen);
}

} // namespace
} // namespace tavrel::quarantine
