// `boolForKey:` through KVQGlobalSettingsClient against the real TavrelConfigD (a child process
// under a temporary root), and the same call made on a bare connection without the client class,
// in the same run. Each benchmark reports the median (p50) and 90th percentile (p90) round trip
// in microseconds.
#include "bench/support/latency.h"
#include "foundation/distantobject/profile_data.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/proxy.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Two benchmarks share one child daemon, spawned by the first of them to ask and stopped at
// process exit. Each skips itself if the child was not spawned or cannot be reached, does its
// connecting outside the timed part, and passes a lambda to measure for timing. Both ask for the
// same key under the same root, so the two figures differ by the road the call takes on the
// client's side.
extern char** environ;

namespace {

using namespace tavrel;

template <typename Call> void measure(benchmark::State& state, Call call) {
    bench::measureLatency(state, [&] {
        call();
        return true;
    });
}

// TavrelConfigD under a root of its own, for the whole run.
class Daemon {
  public:
    // root_ is constructed before this body runs, so the paths resolved here are taken while it is
    // in place.
    Daemon() {
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        char* argv[] = {const_cast<char*>(TAVREL_CONFIGD_PATH), nullptr};
        // posix_spawn returns an error number, and pid_ is not to be relied on after a failure, so
        // it goes back to -1 for running() and the destructor.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string socket = paths::resolve(::geteuid() == 0 ? paths::kRootDistantObjectDir
                                                                   : paths::kDistantObjectDir) +
                                   "/" + kKVQCommonPreferencesServiceName;
        // Polls for the socket file up to 200 times, 50 ms apart, so about 10 seconds at most.
        for (int tries = 0; tries < 200 && !std::filesystem::exists(socket); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Waits for the child to end, and so reaps it; root_ is destroyed only after this body, so it
    // outlasts the daemon.
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Tells only that the child was spawned, not that its socket appeared, so each benchmark also
    // checks its own connection or first answer.
    bool running() const { return pid_ > 0; }

  private:
    testing::ScopedRoot root_;
    pid_t pid_ = -1;
};

Daemon& daemon() {
    static Daemon instance;
    return instance;
}

// The tokens a client of the suite attaches, without the client class around them.
class ClientTokens final : public ipc::ConnectionDelegate {
  public:
    bool connectionShouldMakeNewConnection(ipc::Server&, ipc::Connection&) override {
        return false;
    }
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
    bool authenticateComponentsWithData(const pl::Data& data) override {
        return data == clientProfileData();
    }
};

void BM_BoolForKeyThroughSettingsClient(benchmark::State& state) {
    if (!daemon().running()) {
        state.SkipWithError("TavrelConfigD did not start");
        return;
    }
    auto client = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
    // Asked once before timing starts, so that a silent daemon skips the benchmark instead of
    // being timed.
    if (!client->boolForKeyIfAnswered("AutoLaunch")) {
        state.SkipWithError("no answer from TavrelConfigD");
        return;
    }
    measure(state, [&] { benchmark::DoNotOptimize(client->boolForKey("AutoLaunch")); });
}
BENCHMARK(BM_BoolForKeyThroughSettingsClient)->UseRealTime();

void BM_BoolForKeyOnBareConnection(benchmark::State& state) {
    if (!daemon().running()) {
        state.SkipWithError("TavrelConfigD did not start");
        return;
    }
    auto connection = ipc::Connection::connectWithRegisteredName(kKVQCommonPreferencesServiceName);
    if (connection == nullptr) {
        state.SkipWithError("cannot connect");
        return;
    }
    // Set before any call goes out, and held by this local until the measurement ends.
    auto tokens = std::make_shared<ClientTokens>();
    connection->setDelegate(tokens);
    std::shared_ptr<ipc::Proxy> proxy = connection->rootProxy();
    proxy->setProtocolForProxy(&KVQGlobalSettingsProtocol());
    measure(state, [&] {
        benchmark::DoNotOptimize(proxy->call("boolForKey:", {ipc::Argument("AutoLaunch")}));
    });
}
BENCHMARK(BM_BoolForKeyOnBareConnection)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
