// The web proxy benchmark's two ends (bench/webproxy/run drives them):
//
//     webproxy-load origin ADDRESS PORT BIGFILE
//         an origin: keep-alive 1 KiB answers to every GET, and BIGFILE by sendfile for /big;
//     webproxy-load relay ADDRESS PORT TO_ADDRESS TO_PORT
//         a plain relay, the floor a proxy is held to on this road: one thread, epoll, 64 KiB
//         reads, every accepted connection carried both ways to TO_ADDRESS:TO_PORT unexamined;
//     webproxy-load run ADDRESS PORT HOST [PROXY_ADDRESS PROXY_PORT]
//         the load: 2000 keep-alive GETs on one connection (added latency p50 and p99), 500 GETs
//         on a new connection each (p50), and /big once (MiB/s); through a forward proxy when
//         one is given (absolute request URIs).
//     webproxy-load loads ADDRESS PORT HOST LOADS LABEL=PID...
//         the memory load: LOADS loads, each of kLoadClients keep-alive clients at once that make
//         kLoadRequests 1 KiB GETs each and close; the resident size of each named process
//         before the first load and after each load, once its connections have closed, and the
//         growth from the third load to the last.
//     webproxy-load pages ADDRESS PORT HOST CLIENTS SECONDS [LABEL=PID...]
//         many small pages: CLIENTS keep-alive clients on one thread, each with one 1 KiB GET in
//         flight at a time, for SECONDS after a warm-up; the pages per second, and each named
//         process's processor time (user and system, all its threads) per page over that time.
//     webproxy-load calls SECONDS
//         the floor of a protected page's two calls to the services: a lookup-sized and a
//         scan-sized message sent over a local stream socket to an echoing process of its own, each
//         waited for in epoll and read back, as a proxy with one client waits for its lookup and
//         its scan; the caller's processor time per pair (the echo's is not counted). The echo
//         runs on any processor, whatever the caller is pinned to.
//     webproxy-load tls-origin ADDRESS PORT BIGSIZE NAME CAFILE
//         an HTTPS origin for NAME (its certificate authority, made now, written to CAFILE):
//         one answer per connection, 1 KiB for /small, BIGSIZE bytes for /big;
//     webproxy-load tls-run ADDRESS PORT NAME CAFILE [PROXY_ADDRESS PROXY_PORT]
//         the HTTPS load: 500 connections each with its handshake and one 1 KiB GET (p50), and
//         /big once (MiB/s); through a forward proxy's CONNECT tunnel when one is given.
//
// The run copies it under the name "curl", so that the web extension keeps a record of it.
#include "web/testsupport/tls_origin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallBody = 1024;
constexpr int kKeepAliveRequests = 2000;
constexpr int kNewConnectionRequests = 500;
constexpr int kLoadClients = 200;
constexpr int kLoadRequests = 200;
// The load after which the size is taken as settled: the first loads fill what a process keeps
// for its busiest moment (buffers, allocator arenas), which a later load only reuses.
constexpr int kSettledLoad = 3;

sockaddr_in addressOf(const char* address, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

bool sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads one response (head, then Content-Length bytes); the body's length, or -1.
long long readResponse(int fd, std::string& pending) {
    char buffer[65536];
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return -1;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t at = pending.find("Content-Length: ");
    if (at == std::string::npos || at > end) {
        return -1;
    }
    long long remaining = std::atoll(pending.c_str() + at + 16);
    const long long length = remaining;
    pending.erase(0, end + 4);
    const long long buffered =
        std::min<long long>(remaining, static_cast<long long>(pending.size()));
    pending.erase(0, static_cast<std::size_t>(buffered));
    remaining -= buffered;
    while (remaining > 0) {
        const ssize_t got = ::read(
            fd, buffer, static_cast<std::size_t>(std::min<long long>(remaining, sizeof buffer)));
        if (got <= 0) {
            return -1;
        }
        remaining -= got;
    }
    return length;
}

void serveConnection(int fd, const std::string& bigFile) {
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(kSmallBody) + "\r\n\r\n" +
                              std::string(kSmallBody, 'x');
    std::string pending;
    char buffer[16384];
    while (true) {
        std::size_t end = std::string::npos;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        const bool big = pending.find("/big ") < end;
        pending.erase(0, end + 4);
        if (!big) {
            if (!sendAll(fd, small)) {
                break;
            }
            continue;
        }
        const int file = ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        ::fstat(file, &status);
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(status.st_size) + "\r\n\r\n");
        off_t offset = 0;
        while (offset<status.st_size&& ::sendfile(
                   fd, file, &offset, static_cast<std::size_t>(status.st_size - offset))> 0) {
        }
        ::close(file);
    }
    ::close(fd);
}

// A listening socket on ADDRESS:PORT (with `flags` beside SOCK_CLOEXEC); -1, said as `who`.
int listenOn(const char* address, int port, int flags, const char* who) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in at = addressOf(address, port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1024) != 0) {
        std::perror(who);
        ::close(listener);
        return -1;
    }
    return listener;
}

int origin(const char* address, int port, const std::string& bigFile) {
    const int listener = listenOn(address, port, 0, "origin");
    if (listener < 0) {
        return 1;
    }
    const int yes = 1;
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::thread(serveConnection, fd, bigFile).detach();
        }
    }
}

int connectTo(const sockaddr_in& at) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr std::size_t kRelayBlock = 64 * 1024;

// One direction of a relayed connection: what was read from `from` and not yet sent to `to`.
struct Half {
    int from = -1;
    int to = -1;
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kRelayBlock);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool ended = false;
    bool shut = false;
};

struct Link;
// What epoll hands back: the link and which of its two sockets.
struct Side {
    Link* link;
    int index;
};

struct Link {
    int fds[2];
    Half halves[2];
    Side sides[2];
    std::uint32_t watched[2] = {0, 0};
    bool failed = false;
};

// Moves what it can of one direction without waiting; false on an error.
bool moveHalf(Half& half) {
    while (!half.shut) {
        if (half.begin == half.end && !half.ended) {
            const ssize_t got = ::recv(half.from, half.bytes.get(), kRelayBlock, 0);
            if (got > 0) {
                half.begin = 0;
                half.end = static_cast<std::size_t>(got);
            } else if (got == 0) {
                half.ended = true;
            } else {
                return errno == EAGAIN || errno == EINTR;
            }
        }
        while (half.begin < half.end) {
            const ssize_t put =
                ::send(half.to, half.bytes.get() + half.begin, half.end - half.begin, MSG_NOSIGNAL);
            if (put < 0) {
                return errno == EAGAIN || errno == EINTR;
            }
            half.begin += static_cast<std::size_t>(put);
        }
        if (half.ended) {
            ::shutdown(half.to, SHUT_WR);
            half.shut = true;
        }
    }
    return true;
}

// Reads a socket only while its direction's buffer is empty; waits for room only while bytes
// wait for it.
void watch(int poller, Link& link) {
    for (int i = 0; i < 2; ++i) {
        const Half& reading = link.halves[i];
        const Half& writing = link.halves[1 - i];
        std::uint32_t wanted = 0;
        if (!reading.ended && reading.begin == reading.end) {
            wanted |= EPOLLIN;
        }
        if (writing.begin < writing.end) {
            wanted |= EPOLLOUT;
        }
        if (wanted != link.watched[i]) {
            epoll_event event{wanted, {.ptr = &link.sides[i]}};
            ::epoll_ctl(poller, EPOLL_CTL_MOD, link.fds[i], &event);
            link.watched[i] = wanted;
        }
    }
}

void makeNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int relay(const char* address, int port, const char* toAddress, int toPort) {
    const int listener = listenOn(address, port, SOCK_NONBLOCK, "relay");
    if (listener < 0) {
        return 1;
    }
    const int yes = 1;
    const sockaddr_in destination = addressOf(toAddress, toPort);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event accepting{EPOLLIN, {.ptr = nullptr}};
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &accepting);
    std::vector<Link*> gone;
    while (true) {
        epoll_event events[64];
        const int count = ::epoll_wait(poller, events, 64, -1);
        for (int e = 0; e < count; ++e) {
            auto* side = static_cast<Side*>(events[e].data.ptr);
            if (side == nullptr) {
                int client = -1;
                while ((client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                    const int server = connectTo(destination);
                    if (server < 0) {
                        ::close(client);
                        continue;
                    }
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    makeNonBlocking(client);
                    makeNonBlocking(server);
                    auto* link = new Link{{client, server}, {}, {}};
                    for (int i = 0; i < 2; ++i) {
                        link->halves[i].from = link->fds[i];
                        link->halves[i].to = link->fds[1 - i];
                        link->sides[i] = Side{link, i};
                        epoll_event event{EPOLLIN, {.ptr = &link->sides[i]}};
                        ::epoll_ctl(poller, EPOLL_CTL_ADD, link->fds[i], &event);
                        link->watched[i] = EPOLLIN;
                    }
                }
                continue;
            }
            Link* link = side->link;
            if (link->failed) {
                continue;
            }
            const bool moved = moveHalf(link->halves[0]) && moveHalf(link->halves[1]);
            if (moved && !(link->halves[0].shut && link->halves[1].shut)) {
                watch(poller, *link);
                continue;
            }
            // Done or broken: both sockets go; freed after this pass, whose events may name it.
            link->failed = true;
            ::close(link->fds[0]);
            ::close(link->fds[1]);
            gone.push_back(link);
        }
        for (Link* link : gone) {
            delete link;
        }
        gone.clear();
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

int run(const char* address, int port, const std::string& host, const char* proxyAddress,
        int proxyPort) {
    const sockaddr_in target =
        proxyAddress != nullptr ? addressOf(proxyAddress, proxyPort) : addressOf(address, port);
    const std::string prefix =
        proxyAddress != nullptr ? "http://" + host + ":" + std::to_string(port) : "";
    const auto request = [&](const char* path) {
        return "GET " + prefix + path + " HTTP/1.1\r\nHost: " + host +
               "\r\nUser-Agent: curl\r\n\r\n";
    };
    const std::string small = request("/small");

    std::vector<double> keepAlive;
    int fd = connectTo(target);
    std::string pending;
    for (int i = 0; i < kKeepAliveRequests && fd >= 0; ++i) {
        const auto start = Clock::now();
        if (!sendAll(fd, small) ||
            readResponse(fd, pending) != static_cast<long long>(kSmallBody)) {
            std::fprintf(stderr, "keep-alive request %d failed\n", i);
            return 1;
        }
        keepAlive.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);

    std::vector<double> fresh;
    for (int i = 0; i < kNewConnectionRequests; ++i) {
        const auto start = Clock::now();
        fd = connectTo(target);
        pending.clear();
        if (fd < 0 || !sendAll(fd, small) ||
            readResponse(fd, pending) != static_cast<long long>(kSmallBody)) {
            std::fprintf(stderr, "new-connection request %d failed\n", i);
            return 1;
        }
        ::close(fd);
        fresh.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    fd = connectTo(target);
    pending.clear();
    const auto start = Clock::now();
    const long long length = sendAll(fd, request("/big")) ? readResponse(fd, pending) : -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (length <= 0) {
        std::fprintf(stderr, "the big request failed\n");
        return 1;
    }
    std::printf("keep-alive 1 KiB GET: p50 %7.1f us  p99 %7.1f us | new connection per GET: p50 "
                "%7.1f us | %lld MiB: %7.1f MiB/s\n",
                percentile(keepAlive, 0.5), percentile(keepAlive, 0.99), percentile(fresh, 0.5),
                length >> 20, static_cast<double>(length) / (1 << 20) / seconds);
    return 0;
}

// The resident size of a process in MiB, from /proc; 0 when it is gone.
double residentMiB(pid_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    (void)std::fclose(status);
    return static_cast<double>(kib) / 1024.0;
}

// One client of a load: a connection making kLoadRequests keep-alive GETs; false on a failure.
bool loadClient(const sockaddr_in& target, const std::string& request) {
    const int fd = connectTo(target);
    if (fd < 0) {
        return false;
    }
    std::string pending;
    bool ok = true;
    for (int i = 0; i < kLoadRequests && ok; ++i) {
        ok =
            sendAll(fd, request) && readResponse(fd, pending) == static_cast<long long>(kSmallBody);
    }
    ::close(fd);
    return ok;
}

struct Watched {
    std::string label;
    pid_t pid;
    std::vector<double> sizes; // MiB: idle, then after each load
};

// The size once the process has let go of the load's connections and of what it kept for them:
// taken once it stayed the same for 3 s (longer than TavrelWebD waits before it gives memory
// back), at most 15 s after the load.
constexpr auto kSettleStep = std::chrono::milliseconds(250);
constexpr int kSettleSteps = 12; // 3 s
constexpr int kSettleLimitSteps = 60;

double settledResidentMiB(pid_t pid) {
    double last = residentMiB(pid);
    int unchanged = 0;
    for (int i = 0; i < kSettleLimitSteps && unchanged < kSettleSteps; ++i) {
        std::this_thread::sleep_for(kSettleStep);
        const double now = residentMiB(pid);
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
    return last;
}

int loads(const char* address, int port, const std::string& host, int count,
          std::vector<Watched> watched) {
    const sockaddr_in target = addressOf(address, port);
    const std::string request =
        "GET /small HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: curl\r\n\r\n";
    for (Watched& process : watched) {
        process.sizes.push_back(residentMiB(process.pid));
    }
    int failed = 0;
    for (int load = 1; load <= count; ++load) {
        std::vector<std::thread> clients;
        std::vector<char> ok(kLoadClients, 0);
        for (int c = 0; c < kLoadClients; ++c) {
            clients.emplace_back(
                [&, c] { ok[static_cast<std::size_t>(c)] = loadClient(target, request); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        failed += static_cast<int>(std::count(ok.begin(), ok.end(), 0));
        for (Watched& process : watched) {
            process.sizes.push_back(settledResidentMiB(process.pid));
        }
    }
    for (const Watched& process : watched) {
        std::printf("%s resident MiB, idle then after each load of %d clients x %d GETs:",
                    process.label.c_str(), kLoadClients, kLoadRequests);
        for (const double size : process.sizes) {
            std::printf(" %.1f", size);
        }
        const auto at = [&](int load) { return process.sizes[static_cast<std::size_t>(load)]; };
        if (count >= kSettledLoad && at(kSettledLoad) > 0) {
            std::printf(" | load %d against load %d: %.2fx", count, kSettledLoad,
                        at(count) / at(kSettledLoad));
        }
        std::printf("\n");
    }
    if (failed > 0) {
        std::fprintf(stderr, "%d clients failed\n", failed);
        return 1;
    }
    return 0;
}

// A process's processor time so far (user and system, all threads), in seconds; -1 when gone.
double processorSeconds(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return -1;
    }
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    (void)std::fclose(stat);
    // The name in parentheses may hold spaces: fields are counted after its closing one.
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (after == nullptr ||
        std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One client of the small-pages load: its socket and the answer it is reading.
struct PageClient {
    int fd = -1;
    std::string pending;
};

// Takes what the socket has for this client and sends the next GET for each whole answer; the
// answers completed, or -1 when the connection failed or answered something else.
int servePageClient(PageClient& client, const std::string& request) {
    char buffer[16384];
    while (true) {
        const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return -1;
        }
        if (got < 0) {
            break;
        }
        client.pending.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer) {
            break;
        }
    }
    int answers = 0;
    while (true) {
        const std::size_t end = client.pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            return answers;
        }
        const std::size_t at = client.pending.find("Content-Length: ");
        if (at == std::string::npos || at > end) {
            return -1;
        }
        const std::size_t whole =
            end + 4 + std::strtoull(client.pending.c_str() + at + 16, nullptr, 10);
        if (client.pending.size() < whole) {
            return answers;
        }
        client.pending.erase(0, whole);
        ++answers;
        if (!sendAll(client.fd, request)) {
            return -1;
        }
    }
}

int pages(const char* address, int port, const std::string& host, int clientCount, double seconds,
          std::vector<Watched> watched) {
    const sockaddr_in target = addressOf(address, port);
    const std::string request =
        "GET /small HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: curl\r\n\r\n";
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<PageClient> clients(static_cast<std::size_t>(clientCount));
    for (PageClient& client : clients) {
        client.fd = connectTo(target);
        if (client.fd < 0 || !sendAll(client.fd, request)) {
            std::fprintf(stderr, "a client could not connect\n");
            return 1;
        }
        makeNonBlocking(client.fd);
        epoll_event event{EPOLLIN, {.ptr = &client}};
        ::epoll_ctl(poller, EPOLL_CTL_ADD, client.fd, &event);
    }
    // The first second fills caches, allocator arenas and the origin's threads.
    const auto warmUp = std::chrono::seconds(1);
    const auto begun = Clock::now();
    auto measuredFrom = begun + warmUp;
    const auto until = measuredFrom + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    bool measuring = false;
    long long answered = 0;
    std::vector<double> processorAtStart(watched.size(), 0);
    while (true) {
        const auto now = Clock::now();
        if (!measuring && now >= measuredFrom) {
            measuring = true;
            measuredFrom = now;
            answered = 0;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                processorAtStart[i] = processorSeconds(watched[i].pid);
            }
        }
        if (now >= until) {
            break;
        }
        epoll_event events[256];
        const int count = ::epoll_wait(poller, events, 256, 100);
        for (int e = 0; e < count; ++e) {
            const int done =
                servePageClient(*static_cast<PageClient*>(events[e].data.ptr), request);
            if (done < 0) {
                std::fprintf(stderr, "a client's connection failed\n");
                return 1;
            }
            answered += done;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - measuredFrom).count();
    std::printf("%d clients x 1 KiB GET: %8.0f pages/s", clientCount,
                static_cast<double>(answered) / elapsed);
    for (std::size_t i = 0; i < watched.size(); ++i) {
        const double used = processorSeconds(watched[i].pid) - processorAtStart[i];
        std::printf(" | %s %6.1f us/page", watched[i].label.c_str(),
                    answered > 0 ? used * 1e6 / static_cast<double>(answered) : 0.0);
    }
    std::printf("\n");
    for (PageClient& client : clients) {
        ::close(client.fd);
    }
    ::close(poller);
    return 0;
}

int tlsOrigin(const char* address, int port, std::uint64_t bigSize, const std::string& name,
              const std::string& caFile) {
    tavrel::web::testing::TlsOrigin served(address, static_cast<std::uint16_t>(port), {name},
                                           bigSize);
    if (!served.writeCa(caFile)) {
        std::perror("tls-origin");
        return 1;
    }
    while (true) {
        ::pause();
    }
}

// One TLS connection of the client: through a forward proxy's CONNECT tunnel when proxy is set.
class TLSConnection {
  public:
    TLSConnection(SSL_CTX* context, const sockaddr_in& target, const std::string& name, int port,
                  bool throughProxy)
        : fd_(connectTo(target)) {
        if (fd_ < 0) {
            return;
        }
        if (throughProxy) {
            const std::string authority = name + ":" + std::to_string(port);
            std::string pending;
            if (!sendAll(fd_,
                         "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") ||
                !readTunnelAnswer(pending)) {
                return;
            }
        }
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        SSL_set1_host(ssl_, name.c_str());
        ready_ = SSL_connect(ssl_) == 1;
    }
    ~TLSConnection() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TLSConnection(const TLSConnection&) = delete;
    TLSConnection& operator=(const TLSConnection&) = delete;

    // Sends a GET of path and reads the answer to the end of the connection; the body's size,
    // or -1.
    long long get(const std::string& path, const std::string& name) {
        if (!ready_) {
            return -1;
        }
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + name + "\r\nUser-Agent: curl\r\n\r\n";
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, request.data(), request.size(), &written) != 1) {
            return -1;
        }
        std::string head;
        long long total = 0;
        char buffer[65536];
        std::size_t got = 0;
        while (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) {
            if (head.find("\r\n\r\n") == std::string::npos) {
                head.append(buffer, got);
            }
            total += static_cast<long long>(got);
        }
        const std::size_t end = head.find("\r\n\r\n");
        return end == std::string::npos ? -1 : total - static_cast<long long>(end + 4);
    }

  private:
    bool readTunnelAnswer(std::string& pending) {
        char byte = 0;
        while (pending.find("\r\n\r\n") == std::string::npos) {
            if (::read(fd_, &byte, 1) != 1) {
                return false;
            }
            pending.push_back(byte);
        }
        return pending.compare(9, 3, "200") == 0;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ready_ = false;
};

int tlsRun(const char* address, int port, const std::string& name, const std::string& caFile,
           const char* proxyAddress, int proxyPort) {
    const bool throughProxy = proxyAddress != nullptr;
    const sockaddr_in target =
        throughProxy ? addressOf(proxyAddress, proxyPort) : addressOf(address, port);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "cannot read %s\n", caFile.c_str());
        return 1;
    }
    // Every connection makes a full handshake, as a browser's first visit does.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

    std::vector<double> fresh;
    for (int i = 0; i < kNewConnectionRequests; ++i) {
        const auto start = Clock::now();
        TLSConnection connection(context, target, name, port, throughProxy);
        if (connection.get("/small", name) != static_cast<long long>(kSmallBody)) {
            std::fprintf(stderr, "HTTPS request %d failed\n", i);
            return 1;
        }
        fresh.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto start = Clock::now();
    TLSConnection connection(context, target, name, port, throughProxy);
    const long long length = connection.get("/big", name);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    SSL_CTX_free(context);
    if (length <= 0) {
        std::fprintf(stderr, "the big HTTPS request failed\n");
        return 1;
    }
    std::printf("handshake + 1 KiB GET: p50 %7.1f us | %lld MiB over TLS: %7.1f MiB/s\n",
                percentile(fresh, 0.5), length >> 20,
                static_cast<double>(length) / (1 << 20) / seconds);
    return 0;
}

// Sizes of the two calls a protected page makes and of their answers, as TavrelWebD sends them
// for a 1 KiB page (the scan carries the page).
constexpr std::size_t kLookupCall = 200;
constexpr std::size_t kLookupAnswer = 400;
constexpr std::size_t kScanCall = 1300;
constexpr std::size_t kScanAnswer = 300;

bool readExactly(int fd, char* into, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, into, count, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The echo: each call (its first byte says whether it is a lookup) is answered with its size.
[[noreturn]] void echoCalls(int fd) {
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        CPU_SET(cpu, &every);
    }
    ::sched_setaffinity(0, sizeof every, &every);
    std::vector<char> call(kScanCall);
    const std::string lookupAnswer(kLookupAnswer, 'l');
    const std::string scanAnswer(kScanAnswer, 's');
    while (readExactly(fd, call.data(), 1)) {
        const bool lookup = call[0] == 'l';
        if (!readExactly(fd, call.data() + 1, (lookup ? kLookupCall : kScanCall) - 1) ||
            !sendAll(fd, lookup ? lookupAnswer : scanAnswer)) {
            break;
        }
    }
    ::_exit(0);
}

// One call: sent, waited for in epoll as a run loop waits, and its answer read.
bool callOnce(int fd, int poller, const std::string& call, std::size_t answerSize) {
    if (!sendAll(fd, call)) {
        return false;
    }
    char answer[kScanCall];
    std::size_t got = 0;
    while (got < answerSize) {
        epoll_event event{};
        if (::epoll_wait(poller, &event, 1, 1000) != 1) {
            return false;
        }
        const ssize_t read = ::recv(fd, answer + got, answerSize - got, MSG_DONTWAIT);
        if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        got += read > 0 ? static_cast<std::size_t>(read) : 0;
    }
    return true;
}

double ownProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int calls(double seconds) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(ends[0]);
        echoCalls(ends[1]);
    }
    ::close(ends[1]);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {.fd = ends[0]}};
    ::epoll_ctl(poller, EPOLL_CTL_ADD, ends[0], &event);
    const std::string lookup(kLookupCall, 'l');
    const std::string scan(kScanCall, 's');
    const auto pair = [&] {
        return callOnce(ends[0], poller, lookup, kLookupAnswer) &&
               callOnce(ends[0], poller, scan, kScanAnswer);
    };
    bool sound = true;
    for (const auto warm = Clock::now() + std::chrono::seconds(1); sound && Clock::now() < warm;) {
        sound = pair();
    }
    long long pairs = 0;
    const double processorAtStart = ownProcessorSeconds();
    const auto begun = Clock::now();
    const auto until =
        begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (sound && Clock::now() < until) {
        sound = pair();
        pairs += sound ? 1 : 0;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
    const double used = ownProcessorSeconds() - processorAtStart;
    ::close(ends[0]);
    ::close(poller);
    ::waitpid(echo, nullptr, 0);
    if (!sound || pairs == 0) {
        std::fprintf(stderr, "the echo stopped answering\n");
        return 1;
    }
    std::printf("lookup and scan sizes: %8.0f pairs/s | caller %6.1f us/pair\n",
                static_cast<double>(pairs) / elapsed, used * 1e6 / static_cast<double>(pairs));
    return 0;
}

// The LABEL=PID arguments from `first` on.
std::vector<Watched> watchedProcesses(int argc, char** argv, int first) {
    std::vector<Watched> watched;
    for (int i = first; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (equals != nullptr) {
            watched.push_back({std::string(argv[i], static_cast<std::size_t>(equals - argv[i])),
                               std::atoi(equals + 1),
                               {}});
        }
    }
    return watched;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "origin" && argc == 5) {
        return origin(argv[2], std::atoi(argv[3]), argv[4]);
    }
    if (command == "relay" && argc == 6) {
        return relay(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    }
    if (command == "run" && (argc == 5 || argc == 7)) {
        return run(argv[2], std::atoi(argv[3]), argv[4], argc == 7 ? argv[5] : nullptr,
                   argc == 7 ? std::atoi(argv[6]) : 0);
    }
    if (command == "loads" && argc >= 7) {
        return loads(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                     watchedProcesses(argc, argv, 6));
    }
    if (command == "pages" && argc >= 7) {
        return pages(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atof(argv[6]),
                     watchedProcesses(argc, argv, 7));
    }
    if (command == "calls" && argc == 3) {
        return calls(std::atof(argv[2]));
    }
    if (command == "tls-origin" && argc == 7) {
        return tlsOrigin(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), argv[5],
                         argv[6]);
    }
    if (command == "tls-run" && (argc == 6 || argc == 8)) {
        return tlsRun(argv[2], std::atoi(argv[3]), argv[4], argv[5], argc == 8 ? argv[6] : nullptr,
                      argc == 8 ? std::atoi(argv[7]) : 0);
    }
    std::fprintf(stderr,
                 "usage: %s origin ADDRESS PORT BIGFILE | relay ADDRESS PORT TO_ADDRESS TO_PORT | "
                 "run ADDRESS PORT HOST [PROXY_ADDRESS PROXY_PORT] | "
                 "loads ADDRESS PORT HOST LOADS LABEL=PID... | "
                 "pages ADDRESS PORT HOST CLIENTS SECONDS [LABEL=PID...] | calls SECONDS | "
                 "tls-origin ADDRESS PORT BIGSIZE NAME CAFILE | "
                 "tls-run ADDRESS PORT NAME CAFILE [PROXY_ADDRESS PROXY_PORT]\n",
                 argv[0]);
    return 2;
}
