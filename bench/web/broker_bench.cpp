// The request broker's cost on the road of a request: from a connection proxy's engine request to
// the ScanResults the engine is handed, through the broker, against the same service clients
// called straight (a lookup or a scan: the request and its answer), for a
// lookup that TavrelNQXD answers from its memory cache and for a 1 KB web scan in TavrelScanD. And
// how long a download waits for its scan's decision while TavrelScanD is not running.
//
// The services run as real children under a temporary root, as in the broker's tests; run as
// root (the broker trusts only services of root). Run by hand: web_broker_bench.
#include "clients/livelookup/nqx_protocol.h"
#include "clients/scand/scan_protocol.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "web/broker/filter_request_broker.h"
#include "web/broker/tests/real_services.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using tavrel::web::ZTKFilterRequestBroker;

constexpr auto kPatience = 30s;

struct World {
    tavrel::testing::ScopedRoot root;
    tavrel::RunLoop loop;
    tavrel::web::testing::RealServices services{
        root.path(),
        {TAVREL_NQXD_PATH, TAVREL_NQX_REFERENCE_SERVER, TAVREL_SCAND_PATH, TAVREL_CONFIGD_PATH},
        loop};
    std::unique_ptr<ZTKFilterRequestBroker> broker;
    bool scanServiceStarted = false;
};
World* world = nullptr;

// The straight road's ear: which scan its client heard of last.
class Listener final : public tavrel::web::TavrelScanDClientProtocol {
  public:
    void scanClientDidFinishWebScan(tavrel::web::TavrelScanDClient&, const std::string& scanId,
                                    std::optional<pl::Dictionary> result) override {
        heard = scanId;
        answered = result.has_value();
    }
    bool answered = false;
    std::string heard;
};

pl::Data kilobyte() {
    return pl::Data(1024, 'k');
}

bool ensureScanService(benchmark::State& state) {
    if (!world->scanServiceStarted) {
        const std::string error = world->services.startScanService();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return false;
        }
        world->scanServiceStarted = true;
    }
    return true;
}

using tavrel::web::testing::ProxyWithRecordedAnswers;

const std::string& kilobyteText() {
    static const std::string text(1024, 'k');
    return text;
}

// One engine request of a proxy: the request, then the run loop until its ScanResults is in
// the engine's hands. False when the proxy got no request started (refused at once).
bool askThroughProxy(ProxyWithRecordedAnswers& proxy, bool scan, bool& answered) {
    const std::optional<std::uint32_t> token =
        scan ? proxy.scan(kilobyteText(), "http://downloads.example/kb")
             : proxy.lookUpUrl(tavrel::web::testing::kBlockedUrl);
    answered = token && world->loop.runUntil(
                            [&] { return ProxyWithRecordedAnswers::answerFor(*token).has_value(); },
                            kPatience);
    return token.has_value();
}

// Through the broker: a proxy's engine request to the ScanResults the engine is handed.
void throughBroker(benchmark::State& state, bool scan) {
    ProxyWithRecordedAnswers proxy(*world->broker);
    for (auto _ : state) {
        bool answered = false;
        if (!askThroughProxy(proxy, scan, answered) || !answered) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

// How long a download waits for its scan's decision while TavrelScanD is not running: a request
// refused at once lets it go on; a request taken waits for its answer (the pulse's nil).
void BM_ScanDecisionWhileScanDIsAbsent(benchmark::State& state) {
    ProxyWithRecordedAnswers proxy(*world->broker);
    std::int64_t taken = 0;
    for (auto _ : state) {
        bool answered = false;
        taken += askThroughProxy(proxy, true, answered) ? 1 : 0;
    }
    state.counters["taken"] = static_cast<double>(taken);
}

void BM_CachedLookupThroughBroker(benchmark::State& state) {
    throughBroker(state, false);
}

void BM_CachedLookupClientStraight(benchmark::State& state) {
    tavrel::web::ZTKNQXClient client;
    for (auto _ : state) {
        std::optional<tavrel::web::NqxLookupAnswer> answer;
        if (!client.runNqxQueryJobOfTypeForAddress(
                tavrel::kNqxQueryTypeUrl, tavrel::web::testing::kBlockedUrl,
                [&](tavrel::web::NqxLookupAnswer reply) { answer = std::move(reply); }) ||
            !world->loop.runUntil([&] { return answer.has_value(); }, kPatience) ||
            !answer->result) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

void BM_Scan1KBThroughBroker(benchmark::State& state) {
    if (ensureScanService(state)) {
        throughBroker(state, true);
    }
}

void BM_Scan1KBClientStraight(benchmark::State& state) {
    if (!ensureScanService(state)) {
        return;
    }
    Listener listener;
    auto client = tavrel::web::TavrelScanDClient::create(&listener, tavrel::scand::kWebPoolType);
    int scans = 0;
    for (auto _ : state) {
        const std::string id = "Scan-bench-" + std::to_string(++scans);
        if (!client->submitWebScan(id, kilobyte(), "http://downloads.example/kb") ||
            !world->loop.runUntil([&] { return listener.heard == id; }, kPatience) ||
            !listener.answered) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

// In this order: the refusal before TavrelScanD starts.
BENCHMARK(BM_ScanDecisionWhileScanDIsAbsent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedLookupThroughBroker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedLookupClientStraight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan1KBThroughBroker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan1KBClientStraight)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "web_broker_bench: run as root (the broker trusts only root's "
                             "services)\n");
        return 77;
    }
    benchmark::Initialize(&argc, argv);
    // Gone on every way out, so that the children stop and the temporary root goes.
    const auto owner = std::make_unique<World>();
    world = owner.get();
    const std::string error = world->services.startLookupService(
        {{tavrel::web::testing::kBlockedUrlQueryName, pl::Value("w h 0 12 1f Trojan.Web")}});
    if (!error.empty()) {
        std::fprintf(stderr, "web_broker_bench: %s\n", error.c_str());
        return 1;
    }
    world->broker = std::make_unique<ZTKFilterRequestBroker>();
    // The first lookup fills TavrelNQXD's cache; every measured one is answered from it.
    ProxyWithRecordedAnswers warmUp(*world->broker);
    bool answered = false;
    if (!askThroughProxy(warmUp, false, answered) || !answered) {
        std::fprintf(stderr, "web_broker_bench: the first lookup got no answer\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world->broker.reset();
    return 0;
}
