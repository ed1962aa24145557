// The preferences window beside a real TavrelConfigD under a temporary root:
// - the window opened to filled panes (every pane has read its settings);
// - the GUI thread's longest stall with the daemon hung (stopped: it takes connections and never
//   answers), opening the window, against one read of a plain proxy with the process-wide 10-s
//   time-out in the same run;
// - the open on-access pane beside an on-access daemon that takes connections and never answers:
//   the descriptors it holds at most and the process's wake-ups per second;
// - 1,000 approved sites loaded into the Web Protection pane, sorted by a drag of every row and
//   saved until the daemon announced the stored list, against the floor of a plain read, sort
//   and write of the same list to the same announcement.
// - the AutoUpdate pane opened to filled fields (the interval, both locations with their
//   addresses, user names, stored passwords and manual proxies), with the requests that open
//   sends to the settings service counted as they leave the process: every one is a synchronous
//   round trip, each credential read one of them.
// Runs offscreen.
#include "app/preferences/auto_update_settings.h"
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/preferences/web_protection_settings.h"
#include "bench/support/report_failure.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

namespace app = tavrel::app;

struct Granted : tavrel::security::AuthorizationBackend {
    tavrel::security::AuthorizationStatus checkRight(std::string_view,
                                                     const tavrel::security::AuthorizationCaller&,
                                                     tavrel::security::Interaction) override {
        return tavrel::security::AuthorizationStatus::Success;
    }
};

std::atomic<long> requests = 0;
std::atomic<long> credentialReads = 0;
std::atomic<long> writes = 0;

bool holds(const void* bytes, std::size_t length, const char* text) {
    return ::memmem(bytes, length, text, std::strlen(text)) != nullptr;
}

} // namespace

// The link wraps send(), by which the distant-object connections write their frames: one call
// per request frame.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" ssize_t __real_send(int socket, const void* bytes, std::size_t length, int flags);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" ssize_t __wrap_send(int socket, const void* bytes, std::size_t length, int flags) {
    ++requests;
    if (holds(bytes, length, "setObject:")) {
        ++writes;
    } else if (holds(bytes, length, "UserName") || holds(bytes, length, "Password")) {
        ++credentialReads;
    }
    return __real_send(socket, bytes, length, flags);
}

namespace {

tavrel::RunLoop* loop = nullptr;
tavrel::testing::ChildProcess* configDaemon = nullptr;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void waitUntilServing() {
    loop->runUntil([] { return app::KVQPreferencesWindow::configurationServiceAnswers(); }, 30s,
                   20ms);
}

void BM_WindowOpenToFilledPanes(benchmark::State& state) {
    const auto backend = std::make_shared<Granted>();
    for (auto _ : state) {
        app::KVQPreferencesWindow window(*loop, backend);
        benchmark::DoNotOptimize(window.currentPane());
    }
}
BENCHMARK(BM_WindowOpenToFilledPanes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongestGuiStallWithTheDaemonHung(benchmark::State& state) {
    const auto backend = std::make_shared<Granted>();
    double windowMs = 0;
    double plainProxyMs = 0;
    for (auto _ : state) {
        app::SettingsReach::shared().noteStarted(app::SettingsDomain::Common);
        app::SettingsReach::shared().noteStarted(app::SettingsDomain::Update);
        ::kill(configDaemon->pid(), SIGSTOP);
        auto start = std::chrono::steady_clock::now();
        {
            app::KVQPreferencesWindow window(*loop, backend);
            windowMs = millisecondsSince(start);
        }
        tavrel::KVQGlobalSettingsClient plain(tavrel::kKVQCommonPreferencesServiceName);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain.boolForKeyIfAnswered("AutoLaunch"));
        plainProxyMs = millisecondsSince(start);
        ::kill(configDaemon->pid(), SIGCONT);
        waitUntilServing();
    }
    state.counters["window_open_hung_ms"] = windowMs;
    state.counters["plain_10s_proxy_read_ms"] = plainProxyMs;
}
BENCHMARK(BM_LongestGuiStallWithTheDaemonHung)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Of the calling thread (the GUI thread).
long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void BM_OpenOnAccessPaneBesideASilentDaemon(benchmark::State& state) {
    // A world socket that takes connections (the kernel's backlog) and never answers.
    const std::string path = tavrel::paths::resolve(tavrel::paths::kOnAccessSocket);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    tavrel::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 128);
    std::size_t most = 0;
    double wakeUpsPerSecond = 0;
    for (auto _ : state) {
        // The process's notification socket exists before the count starts.
        { const app::KVQOnAccessSettings first(*loop, "/nonexistent/vg.ipc"); }
        const std::size_t before = tavrel::testing::openDescriptorCount();
        app::KVQOnAccessSettings pane(*loop, path);
        const long switches = contextSwitches();
        const auto start = std::chrono::steady_clock::now();
        // Counted from another thread, so that counting wakes the GUI thread never.
        std::atomic<bool> counting = true;
        std::thread sampler([&] {
            while (counting) {
                const std::size_t now = tavrel::testing::openDescriptorCount();
                most = std::max(most, now > before ? now - before : 0);
                std::this_thread::sleep_for(20ms);
            }
        });
        loop->runFor(std::chrono::seconds(state.range(0)));
        wakeUpsPerSecond =
            static_cast<double>(contextSwitches() - switches) / (millisecondsSince(start) / 1000.0);
        counting = false;
        sampler.join();
    }
    state.counters["descriptors_held_at_most"] = static_cast<double>(most);
    state.counters["wakeups_per_second"] = wakeUpsPerSecond;
    std::filesystem::remove(path);
}
BENCHMARK(BM_OpenOnAccessPaneBesideASilentDaemon)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr const char* kApprovedSitesKey = "WebProtectionApprovedSites";
constexpr int kApprovedSiteCount = 1000;

// Site names in a shuffled order and of mixed case, so that the sort has work to do.
pl::Value unsortedSites() {
    std::vector<std::string> names;
    for (int index = 0; index < kApprovedSiteCount; ++index) {
        names.push_back((index % 3 == 0 ? "Host-" : "host-") + std::to_string(index) +
                        (index % 2 == 0 ? ".example.com" : ".Intranet.example.org"));
    }
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    pl::Array array;
    for (auto& name : names) {
        array.emplace_back(std::move(name));
    }
    return pl::Value(std::move(array));
}

// Counts the daemon's announcements of stored approved-site lists.
class StoredSites {
  public:
    StoredSites()
        : registration_(tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
              tavrel::KVQGlobalSettingsDidChangeNotification, {},
              [this](const tavrel::notify::DistributedNotification& notification) {
                  const auto key = notification.userInfo.find(tavrel::KVQGlobalSettingsKeyModified);
                  if (key != notification.userInfo.end() &&
                      key->second == pl::Value(kApprovedSitesKey)) {
                      ++announced_;
                  }
              })) {}
    std::size_t announced() const { return announced_; }
    // Runs the loop until the announcement after `from` arrived.
    bool waitPast(std::size_t from) {
        return loop->runUntil([&] { return announced_ > from; }, 30s);
    }
    // Stores the unsorted list as another program would and waits for it.
    void storeUnsorted(tavrel::KVQGlobalSettingsClient& client) {
        const std::size_t from = announced_;
        client.setObjectForKeySender(unsortedSites(), kApprovedSitesKey, "com.tavrel.preconfig");
        waitPast(from);
    }

  private:
    std::size_t announced_ = 0;
    tavrel::notify::DistributedNotificationCenter::Registration registration_;
};

void BM_ApprovedSitesLoadedSortedSaved(benchmark::State& state) {
    StoredSites stored;
    tavrel::KVQGlobalSettingsClient client(tavrel::kKVQCommonPreferencesServiceName);
    app::ZTKWebProtectionSettings pane;
    QList<int> everyRow;
    for (int row = 0; row < kApprovedSiteCount; ++row) {
        everyRow << row;
    }
    for (auto _ : state) {
        state.PauseTiming();
        stored.storeUnsorted(client);
        const std::size_t from = stored.announced();
        state.ResumeTiming();
        pane.setInitialValues();
        pane.sites().moveRows(everyRow, 0);
        if (!stored.waitPast(from)) {
            state.SkipWithError("the sorted list was not announced");
            break;
        }
    }
    state.counters["sites"] = static_cast<double>(pane.sites().rowCount());
}
BENCHMARK(BM_ApprovedSitesLoadedSortedSaved)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same list read, sorted as plain strings and written back through a plain
// settings client (the daemon announces only a list that changed).
void BM_ApprovedSitesPlainReadWrite(benchmark::State& state) {
    StoredSites stored;
    tavrel::KVQGlobalSettingsClient client(tavrel::kKVQCommonPreferencesServiceName);
    std::size_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stored.storeUnsorted(client);
        const std::size_t from = stored.announced();
        state.ResumeTiming();
        pl::Value sites = client.objectForKeyIfAnswered(kApprovedSitesKey).value_or(pl::Value());
        pl::Array names = sites.ifArray() != nullptr ? *sites.ifArray() : pl::Array{};
        std::sort(names.begin(), names.end(), [](const pl::Value& a, const pl::Value& b) {
            return ::strcasecmp(a.ifString()->c_str(), b.ifString()->c_str()) < 0;
        });
        count = names.size();
        client.setObjectForKeySender(pl::Value(std::move(names)), kApprovedSitesKey,
                                     "com.tavrel.app");
        if (!stored.waitPast(from)) {
            state.SkipWithError("the list was not announced");
            break;
        }
    }
    state.counters["sites"] = static_cast<double>(count);
}
BENCHMARK(BM_ApprovedSitesPlainReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
void storeFilledLocations() {
    tavrel::KVQGlobalSettingsClient settings(tavrel::kKVQUpdatePreferencesServiceName);
    const auto credentials = [](const char* user, const char* password) {
        pl::Value dictionary;
        dictionary.set("CredentialsUserName", pl::Value(tavrel::encryptString(user)));
        dictionary.set("CredentialsPassword", pl::Value(tavrel::encryptString(password)));
        return dictionary;
    };
    const std::pair<const char*, pl::Value> values[] = {
        {"UpdateInterval", pl::Value(240)},
        {"SecondaryServer", pl::Value(true)},
        {"PrimaryServerType", pl::Value(1)},
        {"PrimaryServerURL", pl::Value("https://updates.example.com/tavrel")},
        {"PrimaryServerCredentials", credentials("updater", "first secret")},
        {"PrimaryServerProxy", pl::Value(1)},
        {"PrimaryServerProxyURL", pl::Value("proxy.example.com")},
        {"PrimaryServerProxyCredentials", credentials("proxyuser", "proxy secret")},
        {"SecondaryServerType", pl::Value(2)},
        {"SecondaryServerURL", pl::Value("smb://fileserver/updates")},
        {"SecondaryServerCredentials", credentials("share", "second secret")},
    };
    for (const auto& [key, value] : values) {
        settings.setObjectForKeySender(value, key, "com.tavrel.preconfig");
    }
    // Answered after the writes before it on the same connection.
    settings.objectForKeyIfAnswered("SecondaryServerURL");
}

void BM_UpdatePaneOpenToFilledFields(benchmark::State& state) {
    storeFilledLocations();
    // The process's connection to the settings service is made before the count.
    { app::KVQAutoUpdateSettings warm; }
    long openings = 0;
    const long requestsBefore = requests;
    const long credentialsBefore = credentialReads;
    const long writesBefore = writes;
    for (auto _ : state) {
        app::KVQAutoUpdateSettings pane;
        if (pane.secondaryLocationSettings().usernameField()->text() != QLatin1String("share")) {
            state.SkipWithError("the fields were not filled");
            return;
        }
        ++openings;
    }
    state.counters["round_trips_per_open"] =
        static_cast<double>(requests - requestsBefore) / static_cast<double>(openings);
    state.counters["credential_reads_per_open"] =
        static_cast<double>(credentialReads - credentialsBefore) / static_cast<double>(openings);
    state.counters["writes_per_open"] =
        static_cast<double>(writes - writesBefore) / static_cast<double>(openings);
}
BENCHMARK(BM_UpdatePaneOpenToFilledFields)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

static int runBenchmarks(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    tavrel::testing::ScopedRoot root;
    std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kProductDir));
    QApplication application(argc, argv);
    tavrel::RunLoop mainLoop;
    loop = &mainLoop;
    const auto daemon = tavrel::testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    configDaemon = daemon.get();
    waitUntilServing();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

int main(int argc, char** argv) {
    return tavrel::bench::runReportingFailure([&] { return runBenchmarks(argc, argv); });
}
