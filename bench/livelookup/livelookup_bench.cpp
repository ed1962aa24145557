// The event library's hot paths against their floors, in the same run:
// - a traced call whose tracing is disabled (PMVE/PMVR at level 5 under a level of 2) against
//   the same call untraced;
// - a move 0 -> 1 -> 0 on a locked pool against a std::mutex-guarded std::list splice;
// - a UDP echo round trip between two pmv objects on the main loop against raw blocking
//   sendto/recvfrom of the same bytes between two sockets; and, to separate the library's own
//   cost from that of waiting for readiness, the same echo on raw non-blocking sockets with
//   epoll and the same draining reads (each read event reads until the socket is empty).
//
//     build/bench/bench/livelookup/livelookup_bench
//     taskset -c 2 build/bench/bench/livelookup/livelookup_bench
#include "bench/support/latency.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/pool/pmv_pool.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <benchmark/benchmark.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each benchmark sets up its own state and leaves nothing for the next, apart from the library's
// log level, which those that use the library set for themselves first. The pmv echo meets its two
// read callbacks through the answered flag, while the raw echoes do the same steps inline on
// sockets from RawPair. For the tracing pair, noinline keeps a real call in both functions, so
// that their difference is the cost of the two macros.
[[gnu::noinline]] int traced(int x) {
    PMVE(5, PMV_LOG_NO_ID, "(x=%d)", x);
    benchmark::DoNotOptimize(x);
    PMVR(5);
    return x + 1;
}

// Must stay the same as traced apart from the macros, or the comparison measures something else.
[[gnu::noinline]] int untraced(int x) {
    benchmark::DoNotOptimize(x);
    return x + 1;
}

void BM_TracedCallDisabled(benchmark::State& state) {
    pmv_log_set_level(2);
    int x = 0;
    for (auto _ : state) {
        // Feeding the result back in makes each call depend on the one before, so the loop cannot
        // be folded away.
        x = traced(x);
    }
    benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_TracedCallDisabled);

void BM_UntracedCall(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) {
        x = untraced(x);
    }
    benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_UntracedCall);

void BM_LockedPoolMove(benchmark::State& state) {
    pmv_log_set_level(2);
    void* pool = pmv_pool_new("bench", 64, 64, 2, PMV_POOL_OPTION_LOCKED);
    for (auto _ : state) {
        // The second move takes the id the first one returned, so each iteration puts back what it
        // took and state 0 does not run empty.
        const std::uint32_t id = pmv_pool_set_oldest_element_state(pool, 0, 1);
        pmv_pool_set_indexed_element_state(pool, id, 1, 0);
    }
    pmv_pool_delete(pool);
}
BENCHMARK(BM_LockedPoolMove);

void BM_MutexListSplice(benchmark::State& state) {
    std::mutex mutex;
    std::list<int> lists[2];
    // The same 64 and 2 that the pool is created with.
    for (int i = 0; i < 64; ++i) {
        lists[0].push_back(i);
    }
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            // splice relinks the node without allocating or copying, so the loop times the lock
            // and a few pointer writes. Each move takes the lock separately, as the pool's two
            // calls are separate.
            lists[1].splice(lists[1].end(), lists[0], lists[0].begin());
        }
        {
            std::lock_guard lock(mutex);
            // The last node of the second list is the one just moved there. It returns to the
            // tail, so after one iteration the first list runs 1, 2, ... 63, 0.
            lists[0].splice(lists[0].end(), lists[1], std::prev(lists[1].end()));
        }
    }
}
BENCHMARK(BM_MutexListSplice);

// Sent with sizeof, so the terminating null goes too: 56 characters make a datagram of 57 bytes in
// all three echoes.
constexpr char kPayload[] = "nqx lookup answer of a typical size for the wake-up path";

// A plain bool is enough, since the callback that sets it runs inside ev_run on the thread that
// waits for it.
bool answered = false;

// The reply is written straight from in_buf, so the buffer may be cleared only after the write.
void on_server_read(PMV* object, std::uint32_t length) {
    pmv_write_to(object, object->in_buf, length, &object->peer_addr);
    pmv_buf_clear(object);
}

void on_client_read(PMV* object, std::uint32_t) {
    answered = true;
    pmv_buf_clear(object);
}

void BM_PmvUdpEcho(benchmark::State& state) {
    pmv_log_set_level(2);
    pmv_register(2, 0);
    pmv_init();
    PMV* server = pmv_new_udp(nullptr, "INADDR_LOOPBACK", 0, on_server_read);
    PMV* client = pmv_new_udp(nullptr, "INADDR_LOOPBACK", 0, on_client_read);
    if (pmv_listen_plus(server, 0, 0, 0) != PMV_RETURN_OK ||
        pmv_listen_plus(client, 0, 0, 0) != PMV_RETURN_OK) {
        state.SkipWithError("listen failed");
    }
    struct ev_loop* loop = pmv_get_main_loop();
    tavrel::bench::measureLatency(state, [&] {
        // Cleared before the send, so that an answer to this round cannot be wiped out, nor the
        // last round's taken for it.
        answered = false;
        pmv_write_to(client, kPayload, sizeof kPayload, &server->local_addr);
        // One pass may handle only the server's read and its echo, so the loop is run again until
        // the client's callback has set the flag.
        while (!answered) {
            ev_run(loop, EVRUN_ONCE);
        }
        return true;
    });
    pmv_fini();
}
// The thread spends part of each round trip waiting, so the run is timed by wall clock, for at
// least one second.
BENCHMARK(BM_PmvUdpEcho)->UseRealTime()->MinTime(1.0);

// Two plain UDP sockets on the loopback address; the client sends to server_address.
struct RawPair {
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server_address{};

    RawPair() {
        server_address.sin_family = AF_INET;
        server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Copied while the port is still zero, so the kernel picks a free port for each socket at
        // bind.
        sockaddr_in client_address = server_address;
        socklen_t length = sizeof server_address;
        bind(server, reinterpret_cast<sockaddr*>(&server_address), length);
        bind(client, reinterpret_cast<sockaddr*>(&client_address), length);
        // Fetches the port the kernel chose, so it must follow the bind. The client's port is not
        // needed: the server replies to the address each datagram came from.
        getsockname(server, reinterpret_cast<sockaddr*>(&server_address), &length);
    }
    ~RawPair() {
        close(server);
        close(client);
    }
    // The destructor closes both descriptors, so a copy would close them a second time.
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;
};

void BM_RawUdpEcho(benchmark::State& state) {
    RawPair pair;
    const int server = pair.server;
    const int client = pair.client;
    sockaddr_in server_address = pair.server_address;
    char buffer[PMV_BUF_SIZE];
    tavrel::bench::measureLatency(state, [&] {
        // One thread can play both ends because the kernel queues a datagram on the receiving
        // socket: each send returns before the matching read begins.
        sendto(client, kPayload, sizeof kPayload, 0, reinterpret_cast<sockaddr*>(&server_address),
               sizeof server_address);
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t received = recvfrom(server, buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&peer), &peer_length);
        sendto(server, buffer, static_cast<std::size_t>(received), 0,
               reinterpret_cast<sockaddr*>(&peer), peer_length);
        recvfrom(client, buffer, sizeof buffer, 0, nullptr, nullptr);
        return true;
    });
}
BENCHMARK(BM_RawUdpEcho)->UseRealTime()->MinTime(1.0);

// Reads one datagram into buffer, then drains until the socket answers "nothing more".
ssize_t drain(int fd, char* buffer, std::size_t size, sockaddr_in* peer, socklen_t* peer_length) {
    ssize_t first = -1;
    for (;;) {
        // MSG_DONTWAIT applies to this read alone; the sockets themselves are blocking. With one
        // datagram waiting there are two reads: one takes its 57 bytes, the next fails and ends
        // the loop, and 57 is returned. With none waiting the result is -1.
        const ssize_t received = recvfrom(fd, buffer, size, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(peer), peer_length);
        if (received < 0) {
            return first;
        }
        first = received;
    }
}

void BM_RawEpollUdpEcho(benchmark::State& state) {
    RawPair pair;
    const int server = pair.server;
    const int client = pair.client;
    sockaddr_in server_address = pair.server_address;
    const int poller = epoll_create1(0);
    for (const int fd : {server, client}) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        // Comes back with the event, and is how the loop below tells the server's socket from the
        // client's.
        interest.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
    }
    char buffer[PMV_BUF_SIZE];
    tavrel::bench::measureLatency(state, [&] {
        sendto(client, kPayload, sizeof kPayload, 0, reinterpret_cast<sockaddr*>(&server_address),
               sizeof server_address);
        for (bool answered_here = false; !answered_here;) {
            epoll_event ready{};
            // Takes one event at a time with no timeout; an interrupted wait is simply tried
            // again.
            if (epoll_wait(poller, &ready, 1, -1) != 1) {
                continue;
            }
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            const ssize_t received =
                drain(ready.data.fd, buffer, sizeof buffer, &peer, &peer_length);
            // A round takes two wakes: the server's, which echoes, then the client's, which ends
            // the loop. The check on received keeps a -1 from becoming a huge length in the cast.
            if (ready.data.fd == server && received >= 0) {
                sendto(server, buffer, static_cast<std::size_t>(received), 0,
                       reinterpret_cast<sockaddr*>(&peer), peer_length);
            } else if (ready.data.fd == client) {
                answered_here = true;
            }
        }
        return true;
    });
    close(poller);
}
BENCHMARK(BM_RawEpollUdpEcho)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
