// The framed property lists of the scan socket (and of the quarantine socket, which shares the
// transport) as a local user sends them: the input is the byte stream a peer writes before it
// disappears, read by a real serving-end IPCConnection over a socket pair on a run loop. Every
// message the connection delivers must be a dictionary and is answered, so that the output
// path meets a peer that is gone. The connection must end by itself, within seconds.
#include "clients/scanserver/ipc_connection.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/connect_as.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace scanclient = tavrel::scanclient;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Answerer final : public scanclient::IPCConnectionDelegate {
  public:
    void connectionTerminated(scanclient::IPCConnection&) override { terminated = true; }
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        ++messages;
        connection.sendMessage(message);
    }
    bool terminated = false;
    std::size_t messages = 0;
};

// A socket pair's buffers hold a few hundred kilobytes; the peer writes everything before the
// connection starts reading.
constexpr std::size_t kMaxInput = 128 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tavrel::RunLoop* loop = new tavrel::RunLoop;
    if (size > kMaxInput) {
        return 0;
    }
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    tavrel::UniqueFd peer(fds[1]);
    const int bufferSize = 2 * static_cast<int>(kMaxInput);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    require(tavrel::testing::sendAll(peer.get(), data, size) == size);
    peer.reset();

    Answerer answerer;
    auto connection = scanclient::IPCConnection::create(
        tavrel::UniqueFd(fds[0]), &answerer, scanclient::OutputBackpressure::PauseReading);
    require(connection != nullptr);
    require(loop->runUntil([&] { return answerer.terminated; }, std::chrono::seconds(10)));
    connection->setDelegate(nullptr);
    return 0;
}
