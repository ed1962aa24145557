// tavrel_server_logmessage of one 200-byte line against its floor: a raw connect, one send of
// a 2848-byte record and close, to the same receiver (the notification receiver stand-in, on
// its own thread in this process) in the same run.
#include "bench/support/latency.h"
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/standin/notification_receiver.h"
#include "clients/serverlog/server_log.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using namespace tavrel;

// The receiver is created in the constructor body, after `root` exists, and is destroyed before
// it, because members go in reverse order of declaration. Keep `root` declared first.
struct World {
    testing::ScopedRoot root;
    std::unique_ptr<notification::NotificationReceiverStandIn> receiver;
    World() {
        notification::NotificationReceiverStandIn::Options options;
        options.keptRecords = 0;
        receiver = std::make_unique<notification::NotificationReceiverStandIn>(options);
    }
};

World& world() {
    // Built on the first call and shared by every later run, so the benchmarks call this before
    // timing starts.
    static World shared;
    return shared;
}

// 199 characters plus the newline make the 200 bytes.
const std::string kLine = std::string(199, 'x') + "\n";

void BM_ServerLogMessage(benchmark::State& state) {
    world();
    // A non-zero result makes the lambda answer false, which ends the run early.
    bench::measureLatency(state, [] { return tavrel_server_logmessage(kLine, 1) == 0; });
}

// Address and record are prepared once; only socket, connect, send and close fall inside the timed
// lambda.
void BM_RawRecordSend(benchmark::State& state) {
    world();
    const std::string path = paths::resolve(paths::kNotificationSocketRoot);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const notification::NotificationRecord record = notification::makeFatalRecord(
        0, notification::Source::OnAccess, notification::recordTimeNow());
    bench::measureLatency(state, [&] {
        // `fd` closes as the lambda returns, so the close is timed too.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            return false;
        }
        ::send(fd.get(), &record, sizeof record, MSG_NOSIGNAL);
        return true;
    });
}

// Registered alternately, twice each, so drift during the process shows as a gap between two runs
// of the same benchmark.
BENCHMARK(BM_RawRecordSend)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServerLogMessage)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawRecordSend)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServerLogMessage)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
