// The AutoUpdate pane beside a real TavrelConfigD under a temporary root: the time to open it to
// filled fields (the interval, both locations with their addresses, user names, stored passwords
// and manual proxies), and the requests that open sends to the settings service, counted as they
// leave the process: every one is a synchronous round trip, each credential read one of them.
// Runs offscreen.
#include "app/preferences/auto_update_settings.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

namespace app = tavrel::app;

std::atomic<long> requests = 0;
std::atomic<long> credentialReads = 0;
std::atomic<long> writes = 0;

bool holds(const void* bytes, std::size_t length, const char* text) {
    return ::memmem(bytes, length, text, std::strlen(text)) != nullptr;
}

} // namespace

// The link wraps send(), by which the distant-object connections write their frames: one call
// per request frame.
extern "C" ssize_t __real_send(int socket, const void* bytes, std::size_t length, int flags);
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

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    tavrel::testing::ScopedRoot root;
    std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kProductDir));
    QApplication application(argc, argv);
    tavrel::RunLoop mainLoop;
    loop = &mainLoop;
    const auto daemon = tavrel::testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    const tavrel::Timer poll = loop->addRepeatingTimer(20ms, [] {});
    tavrel::KVQGlobalSettingsClient probe(tavrel::kKVQUpdatePreferencesServiceName);
    loop->runUntil([&] { return probe.objectForKeyIfAnswered("UpdateInterval").has_value(); }, 30s);
    storeFilledLocations();
    // The settings service's first answers (the process's connection to it) come before the count.
    { app::KVQAutoUpdateSettings warm; }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
