// The stream pump's throughput against its floor. An origin sends 100 MiB (after a line that is
// not HTTP, so the real engine carries the rest through unexamined) and a browser reads it, over
// loopback TCP; between them, in turn within one run:
// - the relay: a plain non-blocking relay of ours (epoll, one thread, 64 KiB reads), the floor;
// - the pump: two nodes and the web engine on one run loop, as a proxied connection runs.
// Each is run three times; the median rate and the pump's share of the relay's are printed.
// The pump's sizes are web/pump/pump_constants.h's.
//
//     taskset -c 1 build/bench/bench/web/web_pump_bench     # pinned: all threads on one CPU
//     build/bench/bench/web/web_pump_bench                  # unpinned
//
// Usage: web_pump_bench [MiB, default 100]

#include "bench/support/median.h"
#include "platform/runloop/run_loop.h"
#include "web/pump/node_pair.h"
#include "web/pump/pump_constants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRelayReadSize = 64 * 1024;
const std::string kGreeting = "SSH-2.0-bench\r\n";

int listenLoopback(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback listener");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void sendAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("send failed");
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
}

// The origin: accepts one connection and sends the greeting and `total` bytes, then closes.
void origin(int listener, std::size_t total) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sendAll(fd, kGreeting.data(), kGreeting.size());
    std::vector<char> block(kRelayReadSize, 'x');
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t count = std::min(block.size(), total - sent);
        sendAll(fd, block.data(), count);
        sent += count;
    }
    close(fd);
}

// The browser: connects and reads to the end; the count read.
std::size_t browser(std::uint16_t port) {
    const int fd = connectLoopback(port);
    std::vector<char> buffer(kRelayReadSize);
    std::size_t total = 0;
    while (true) {
        const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            break;
        }
        total += static_cast<std::size_t>(count);
    }
    close(fd);
    return total;
}

void makeNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The floor: one thread, epoll, 64 KiB reads; reads the origin only while its buffer is empty.
void relay(int browserSide, int originSide) {
    makeNonBlocking(browserSide);
    makeNonBlocking(originSide);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event in{EPOLLIN, {.fd = originSide}};
    epoll_ctl(poller, EPOLL_CTL_ADD, originSide, &in);
    std::vector<char> buffer(kRelayReadSize);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool originEnded = false;
    bool waitingForSpace = false;
    while (true) {
        epoll_event events[2];
        if (epoll_wait(poller, events, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if (begin == end && !originEnded) {
            const ssize_t count = recv(originSide, buffer.data(), buffer.size(), 0);
            if (count > 0) {
                begin = 0;
                end = static_cast<std::size_t>(count);
            } else if (count == 0) {
                originEnded = true;
            }
        }
        while (begin < end) {
            const ssize_t count =
                send(browserSide, buffer.data() + begin, end - begin, MSG_NOSIGNAL);
            if (count <= 0) {
                break;
            }
            begin += static_cast<std::size_t>(count);
        }
        const bool pending = begin < end;
        if (pending != waitingForSpace) {
            // Waiting for space towards the browser instead of reading the origin.
            epoll_event out{EPOLLOUT, {.fd = browserSide}};
            epoll_ctl(poller, pending ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, browserSide, &out);
            epoll_ctl(poller, pending ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, originSide, &in);
            waitingForSpace = pending;
        }
        if (originEnded && !pending) {
            shutdown(browserSide, SHUT_WR);
            break;
        }
    }
    close(poller);
    close(browserSide);
    close(originSide);
}

struct Activity : tavrel::web::ZTKFilterStreamDelegate {
    tavrel::web::ZTKNodePair* pair = nullptr;
    void inputActivityDidOccurOnFilterStream(tavrel::web::ZTKFilterStream& stream) override {
        pair->handleActionForFilterStream(tavrel::web::ZTKNodePair::Action::FeedOutputStream,
                                          stream);
    }
    void outputActivityDidOccurOnFilterStream(tavrel::web::ZTKFilterStream& stream) override {
        pair->handleActionForFilterStream(tavrel::web::ZTKNodePair::Action::FeedFilter, stream);
    }
    void filterStreamDidFail(tavrel::web::ZTKFilterStream&) override {
        std::fprintf(stderr, "engine failed\n");
    }
};

// The pump: two nodes around the web engine on this thread's run loop, until both sides ended.
void pump(int browserSide, std::uint16_t originPort) {
    tavrel::RunLoop loop;
    const std::unique_ptr<ZTK::Engine> engine = ZTK::newWebEngine();
    Activity activity;
    tavrel::web::ZTKNodePair pair;
    activity.pair = &pair;
    using tavrel::web::ZTKFilterStream;
    using tavrel::web::ZTKNode;
    pair.setLocalNode(ZTKNode::initWithNativeSocketHandle(
        browserSide, ZTKFilterStream::clientFilterStreamWithWebEngine(engine.get(), &activity)));
    tavrel::web::SocketStreamPair remote =
        tavrel::web::createStreamPairToHost("127.0.0.1", originPort);
    pair.setRemoteNode(ZTKNode::initWithInputStreamAndOutputStream(
        remote.input, remote.output,
        ZTKFilterStream::serverFilterStreamWithWebEngine(engine.get(), &activity)));
    pair.localNode()->open();
    pair.remoteNode()->open();
    // Done once the local node shut down sending: everything went to the browser.
    loop.runUntil([&] { return pair.localNode()->outputStream() == nullptr; }, 300s);
    pair.releaseNodes();
}

enum class Middle { Relay, Pump };

// Seconds from the first connection until the browser read everything.
double runOnce(Middle middle, std::size_t total) {
    std::uint16_t originPort = 0;
    std::uint16_t proxyPort = 0;
    const int originListener = listenLoopback(originPort);
    const int proxyListener = listenLoopback(proxyPort);
    std::thread originThread(origin, originListener, total);
    std::thread middleThread([&] {
        const int browserSide = accept4(proxyListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (middle == Middle::Relay) {
            relay(browserSide, connectLoopback(originPort));
        } else {
            pump(browserSide, originPort);
        }
    });
    const Clock::time_point start = Clock::now();
    const std::size_t received = browser(proxyPort);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    originThread.join();
    middleThread.join();
    close(originListener);
    close(proxyListener);
    if (received != total + kGreeting.size()) {
        std::fprintf(stderr, "browser read %zu of %zu bytes\n", received, total + kGreeting.size());
        std::exit(1);
    }
    return elapsed;
}

using tavrel::bench::median;

} // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t total = mebibytes * 1024 * 1024;
    std::vector<double> relayRuns;
    std::vector<double> pumpRuns;
    for (int round = 0; round < 3; ++round) {
        relayRuns.push_back(runOnce(Middle::Relay, total));
        pumpRuns.push_back(runOnce(Middle::Pump, total));
    }
    const double relayRate = static_cast<double>(mebibytes) / median(relayRuns);
    const double pumpRate = static_cast<double>(mebibytes) / median(pumpRuns);
    std::printf("constants: read block %zu, output buffer %zu, threshold %zu\n",
                tavrel::web::kZTKNodeReadBlockSize, tavrel::web::kZTKNodeOutputBufferSize,
                tavrel::web::kZTKNodeBackPressureThreshold);
    std::printf("relay (epoll, 64 KiB reads): %8.1f MiB/s\n", relayRate);
    std::printf("pump (two nodes, web engine): %8.1f MiB/s  = %.2fx the relay\n", pumpRate,
                pumpRate / relayRate);
    return 0;
}
