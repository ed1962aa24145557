// The quarantine socket's requests as a local user sends them: the real quarantine server of
// this process (its threat list in SQLite under a temporary root, a worker pool that never gets
// to start a worker) listens on its real socket; each input is the byte stream one connection of
// the plain user writes before it disappears (frames of property lists, authorization forms of
// any content). The server must drop the connection by itself, within seconds, every time.
// Runs as root (it plays the plain user for the connect alone, platform/testsupport/connect_as.h).
#include "platform/paths/paths.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/connect_as.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/qserver/quarantine_server.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarantine = tavrel::quarantine;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr std::size_t kMaxInput = 128 * 1024;

// The temporary root prefix, in static storage so that it is removed when the process exits; the
// server in it is never destroyed, as its threads may still run then.
const tavrel::testing::ScopedRoot& temporaryRoot() {
    static const tavrel::testing::ScopedRoot root;
    return root;
}

// The folders of the root prefix the store and the socket live in, made before either.
struct Folders {
    explicit Folders(const tavrel::testing::ScopedRoot& root) {
        tavrel::testing::requireRootOrSkip("quarantine_request_fuzzer");
        ::chmod(root.path().c_str(), 0755);
        std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kRunDir));
        std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kProductDir));
    }
};

struct Server {
    Server() {
        list.setListener(&server);
        server.startServer();
    }
    const tavrel::testing::ScopedRoot& root = temporaryRoot();
    Folders folders{root};
    tavrel::RunLoop loop;
    std::function<pl::Date()> clock = [] { return pl::Date::now(); };
    quarantine::QuarantineThreatList list{
        std::make_unique<quarantine::KVQQuarantineDataStore>(clock), clock,
        quarantine::systemBootTimeSource()};
    tavrel::scanserver::ScanWorkerPool pool{loop};
    tavrel::qserver::KVQQuarantineServer server{loop, list, pool, {}};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server* served = new Server;
    if (size > kMaxInput) {
        return 0;
    }
    tavrel::UniqueFd peer =
        tavrel::testing::connectAs(tavrel::paths::resolve(tavrel::paths::kQuarantineSocket),
                                   tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId);
    require(static_cast<bool>(peer));
    const int bufferSize = 2 * static_cast<int>(kMaxInput);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    require(tavrel::testing::sendAll(peer.get(), data, size) == size);
    // The peer stops writing but reads on, so that the server's answers go somewhere and its
    // close is seen: the input is done when the server has let the connection go.
    ::shutdown(peer.get(), SHUT_WR);
    require(served->loop.runUntil([&] { return tavrel::testing::serverClosed(peer.get()); },
                                  std::chrono::seconds(10)));
    require(served->loop.runUntil([&] { return served->server.connectionCount() == 0; },
                                  std::chrono::seconds(10)));
    return 0;
}
