/*
 * Turns host names into address texts with c-ares, driven by libev instead of blocking calls. A
 * resolution starts in tavrel_http_resolver_resolve; c-ares reports which sockets to watch, and
 * socket events and the retry timer drive its processing until on_host_resolved runs. Results then
 * wait in the resolver's finished list until the delivery timer hands them to the callbacks on a
 * later loop pass. Socket watchers run on the socket loop and both timers on the main loop, with
 * no locking around the state they share.
 */
#include "livelookup/lib/http/tavrel_http_resolver.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <ares.h>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <ev.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// c-ares keeps a few sockets per server; more than this many at once is not expected here.
constexpr std::size_t MAX_RESOLVER_SOCKETS = 16;

struct SocketWatch {
    ev_io io;
    bool in_use;
};

// One record per resolve call. c-ares holds it as a raw pointer until on_host_resolved; finish
// then passes ownership to the finished list. The ticket is returned to the callback unchanged.
struct PendingResolution {
    TAVREL_HTTP_RESOLVER* resolver;
    TAVREL_HTTP_RESOLVED callback;
    void* user;
    std::uint32_t ticket;
    std::string address; // set when done
    bool done;
};

} // namespace

struct TAVREL_HTTP_RESOLVER {
    ares_channel channel = nullptr;
    struct ev_loop* socket_loop = nullptr;
    struct ev_loop* main_loop = nullptr;
    bool has_servers = false;
    // The watchers are embedded and libev keeps pointers to them, so a slot must not move while
    // its watcher is active.
    std::array<SocketWatch, MAX_RESOLVER_SOCKETS> sockets{};
    ev_timer retry_timer{};
    // Finished resolutions are handed back from this zero-delay timer, so callbacks never run
    // inside the caller's own call.
    ev_timer delivery_timer{};
    std::vector<std::unique_ptr<PendingResolution>> finished;
    bool deleting = false;
};

namespace {

// Must follow every call that may change the pending queries, since each can move the next
// deadline. With no query pending, ares_timeout returns null and the timer stays stopped. A wait
// of 1 s and 500000 µs becomes 1.5 seconds.
void rearm_retry_timer(TAVREL_HTTP_RESOLVER* resolver) {
    ev_timer_stop(resolver->main_loop, &resolver->retry_timer);
    timeval wait{};
    if (ares_timeout(resolver->channel, nullptr, &wait) == nullptr) {
        return;
    }
    ev_timer_set(&resolver->retry_timer,
                 static_cast<double>(wait.tv_sec) + static_cast<double>(wait.tv_usec) / 1e6, 0.0);
    ev_timer_start(resolver->main_loop, &resolver->retry_timer);
}

void on_resolver_socket_event(struct ev_loop*, ev_io* watcher, int revents) {
    auto* resolver = static_cast<TAVREL_HTTP_RESOLVER*>(watcher->data);
    // Only the ready directions are passed: a read-only event gives the descriptor first and
    // ARES_SOCKET_BAD second.
    ares_process_fd(resolver->channel, (revents & EV_READ) != 0 ? watcher->fd : ARES_SOCKET_BAD,
                    (revents & EV_WRITE) != 0 ? watcher->fd : ARES_SOCKET_BAD);
    rearm_retry_timer(resolver);
}

void on_resolver_retry(struct ev_loop*, ev_timer* timer, int) {
    auto* resolver = static_cast<TAVREL_HTTP_RESOLVER*>(timer->data);
    // With no socket given, c-ares handles only expired queries, which it retries or ends.
    ares_process_fd(resolver->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    rearm_retry_timer(resolver);
}

void on_resolver_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* resolver = static_cast<TAVREL_HTTP_RESOLVER*>(data);
    SocketWatch* found = nullptr;
    SocketWatch* free_slot = nullptr;
    for (SocketWatch& watch : resolver->sockets) {
        // A released slot still holds its old descriptor number, which the system may reuse, so
        // in_use has to be tested too.
        if (watch.in_use && watch.io.fd == fd) {
            found = &watch;
        } else if (!watch.in_use && free_slot == nullptr) {
            free_slot = &watch;
        }
    }
    // libev forbids changing an active watcher, so it is stopped even when only the wanted
    // directions differ; the same slot is then set up again below.
    if (found != nullptr) {
        ev_io_stop(resolver->socket_loop, &found->io);
        found->in_use = false;
    }
    // Neither direction wanted means c-ares is done with the socket, and the slot stays free.
    if (readable == 0 && writable == 0) {
        return;
    }
    SocketWatch* watch = found != nullptr ? found : free_slot;
    if (watch == nullptr) {
        PMVL(2, PMV_LOG_NO_ID, "resolver: more than %zu sockets; socket %d not watched",
             MAX_RESOLVER_SOCKETS, fd);
        return;
    }
    ev_io_init(&watch->io, on_resolver_socket_event, fd,
               (readable != 0 ? EV_READ : 0) | (writable != 0 ? EV_WRITE : 0));
    watch->io.data = resolver;
    watch->in_use = true;
    ev_io_start(resolver->socket_loop, &watch->io);
}

void on_deliver(struct ev_loop*, ev_timer* timer, int) {
    auto* resolver = static_cast<TAVREL_HTTP_RESOLVER*>(timer->data);
    std::vector<std::unique_ptr<PendingResolution>> finished;
    // Callbacks may start new resolutions. Those that finish at once go to the now empty member
    // list and start the one-shot timer again, leaving the list being walked untouched.
    finished.swap(resolver->finished);
    for (const auto& pending : finished) {
        pending->callback(pending->user, pending->ticket,
                          pending->address.empty() ? nullptr : pending->address.c_str());
    }
}

void finish(PendingResolution* pending) {
    TAVREL_HTTP_RESOLVER* resolver = pending->resolver;
    resolver->finished.emplace_back(pending);
    // Results finished before the timer fires share one delivery, in the order they finished.
    if (!ev_is_active(&resolver->delivery_timer)) {
        ev_timer_set(&resolver->delivery_timer, 0.0, 0.0);
        ev_timer_start(resolver->main_loop, &resolver->delivery_timer);
    }
}

void on_host_resolved(void* argument, int status, int, hostent* host) {
    auto* pending = static_cast<PendingResolution*>(argument);
    // During ares_destroy nothing may be queued for delivery, so the record is freed here and its
    // callback is never called.
    if (pending->resolver->deleting) {
        delete pending;
        return;
    }
    // Only the first address is used. On failure the address stays empty, which on_deliver reports
    // as a null pointer.
    if (status == ARES_SUCCESS && host != nullptr && host->h_addr_list[0] != nullptr) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(host->h_addrtype, host->h_addr_list[0], text, sizeof text) != nullptr) {
            pending->address = text;
        }
    } else {
        PMVL(4, PMV_LOG_NO_ID, "resolver: %s", ares_strerror(status));
    }
    finish(pending);
}

} // namespace

TAVREL_HTTP_RESOLVER* tavrel_http_resolver_new(struct ev_loop* socket_loop,
                                               struct ev_loop* main_loop) {
    auto resolver = std::make_unique<TAVREL_HTTP_RESOLVER>();
    resolver->socket_loop = socket_loop;
    resolver->main_loop = main_loop;
    ares_options options{};
    // Names go to the given servers only: no hosts file, no search domains.
    char lookups[] = "b";
    options.lookups = lookups;
    options.flags = ARES_FLAG_NOSEARCH;
    options.sock_state_cb = on_resolver_socket_state;
    // The raw pointer stays valid after release() below, because the object itself does not move.
    options.sock_state_cb_data = resolver.get();
    options.nservers = 0;
    options.servers = nullptr;
    const int mask = ARES_OPT_LOOKUPS | ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_SERVERS;
    if (ares_init_options(&resolver->channel, &options, mask) != ARES_SUCCESS) {
        PMVL(2, PMV_LOG_NO_ID, "resolver: c-ares channel could not be made");
        return nullptr;
    }
    ev_init(&resolver->retry_timer, on_resolver_retry);
    resolver->retry_timer.data = resolver.get();
    ev_init(&resolver->delivery_timer, on_deliver);
    resolver->delivery_timer.data = resolver.get();
    return resolver.release();
}

void tavrel_http_resolver_delete(TAVREL_HTTP_RESOLVER* resolver) {
    if (resolver == nullptr) {
        return;
    }
    // Has to be set before ares_destroy, which ends each pending query through on_host_resolved.
    resolver->deleting = true;
    ares_destroy(resolver->channel); // pending callbacks run now and only free their records
    for (SocketWatch& watch : resolver->sockets) {
        if (watch.in_use) {
            ev_io_stop(resolver->socket_loop, &watch.io);
        }
    }
    ev_timer_stop(resolver->main_loop, &resolver->retry_timer);
    ev_timer_stop(resolver->main_loop, &resolver->delivery_timer);
    // Results finished but not yet delivered are freed with the list, without their callbacks.
    delete resolver;
}

bool tavrel_http_resolver_set_servers(TAVREL_HTTP_RESOLVER* resolver, const char* servers) {
    // An empty list leaves the channel's servers as they are; clearing the flag is what stops
    // later queries.
    if (servers == nullptr || servers[0] == '\0') {
        resolver->has_servers = false;
        return true;
    }
    const int status = ares_set_servers_ports_csv(resolver->channel, servers);
    if (status != ARES_SUCCESS) {
        PMVL(2, PMV_LOG_NO_ID, "resolver: name servers '%s' refused: %s", servers,
             ares_strerror(status));
        return false;
    }
    resolver->has_servers = true;
    return true;
}

void tavrel_http_resolver_resolve(TAVREL_HTTP_RESOLVER* resolver, const char* host, bool allow_ipv6,
                                  TAVREL_HTTP_RESOLVED callback, void* user, std::uint32_t ticket) {
    auto* pending = new PendingResolution{resolver, callback, user, ticket, {}, false};
    if (!resolver->has_servers) {
        PMVL(4, PMV_LOG_NO_ID, "resolver: no name server to ask for '%s'", host);
        // Takes the normal delivery path, so the caller gets a null address later, never during
        // this call.
        finish(pending);
        return;
    }
    // c-ares may call on_host_resolved before this returns, for example when the host is already a
    // numeric address, so pending must not be used afterwards.
    ares_gethostbyname(resolver->channel, host, allow_ipv6 ? AF_UNSPEC : AF_INET, on_host_resolved,
                       pending);
    rearm_retry_timer(resolver);
}
