/*
 * Runs libev-driven sockets whose objects live in one fixed pool shared by the whole process.
 * Users register their needs, pmv_init builds the pool and the loops, pmv_new_internal takes a
 * free element, and pmv_listen_plus opens its socket and starts its watcher. From then on
 * pmv_io_cb_read picks one of three readers, which put bytes into the object's buffer and pass
 * them to the read callback through pmv_private_handle_read_data. The callback answers with the
 * pmv_buf functions, which decide whether bytes are kept and whether reading goes on. pmv_close
 * undoes all this and returns the element to the pool, after which the pointer may stand for
 * another socket.
 */
#include "livelookup/lib/pmv/socket/pmv.h"

#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

// Null outside the span from pmv_init to pmv_fini; the counters and pmv_is_valid test it before
// touching the pool.
void* pmv_array = nullptr;
std::uint32_t pmv_array_total = 0;
// The largest request among all users. The element size depends on it, so it must not change while
// the pool exists.
std::uint32_t pmv_extra_size = 0;
bool pmv_has_been_inited = false;
struct ev_loop* pmv_loop_main = nullptr;
struct ev_loop* pmv_loop_sock = nullptr;
// libev keeps a pointer to a started watcher, so this one needs static storage.
ev_embed pmv_embed_sock;
struct ev_loop* pmv_private_main_loop = nullptr;
PMV_POOL_DEFER pmv_defer;
int pmv_listen_backlog = 128;
std::uint64_t pmv_stat_total_accept = 0;
// Counts deliveries that carried data, not bytes: a batch of 16 non-empty datagrams adds up to 16,
// an empty datagram adds nothing.
std::uint64_t pmv_stat_total_read = 0;

namespace {

// How many datagrams one readiness event may deliver: one wake-up serves a burst of replies
// without letting one busy socket starve the others.
constexpr std::uint32_t kReadBudget = 64;
// Datagram sockets get a large receive buffer unless told otherwise.
constexpr std::uint32_t kDefaultDatagramReceiveSize = 1048576;

// Each element is the object and the caller's extra bytes, rounded up so every object in the
// array stays aligned.
std::size_t element_size() {
    // With an alignment of 8, for example, 5 extra bytes enlarge the element by 8, because
    // sizeof(PMV) is already a multiple of the alignment.
    const std::size_t raw = sizeof(PMV) + pmv_extra_size;
    return (raw + alignof(PMV) - 1) / alignof(PMV) * alignof(PMV);
}

void format_address(const PMV_SOCKADDR* address, char* text) {
    pmv_sockaddr_ntop(address, text, PMV_ADDR_STRING_SIZE);
}

} // namespace

void pmv_private_init_local_addr(PMV* object) {
    // Asking the kernel matters when the object was bound to port 0: only now is the chosen port
    // known. If the call fails, the requested address stays in place.
    socklen_t length = sizeof object->local_addr;
    if (getsockname(object->socket, &object->local_addr.sa, &length) != 0) {
        PMVL(2, object->id, "%s: getsockname(%d) failed: %s", "pmv_init_local_addr", object->socket,
             pmv_socket_get_last_error_as_str());
        return;
    }
    format_address(&object->local_addr, object->local_addr_string);
}

namespace {

// The readers also use this as their signal to go on: closing the object and filling its buffer
// both stop the watcher.
bool watcher_active(const PMV* object) {
    return ev_is_active(&object->io) != 0;
}

// Does nothing to the watcher of a closed object, whose descriptor is -1, so a callback may clear
// its buffer after closing. A TLS session is told even when the watcher is already running, since
// it may hold data the socket will not announce again.
void restart_reading(PMV* object) {
    if (object->socket_as_fd >= 0 && !watcher_active(object)) {
        ev_io_start(pmv_loop_sock, &object->io);
    }
    if (object->ssl_id >= 0 && pmv_ssl_hooks.restart_reading != nullptr) {
        pmv_ssl_hooks.restart_reading(object);
    }
}

// Moves the unconsumed tail to the front to regain room. With 1500 bytes held and 1200 consumed,
// 300 move down, in_total becomes 300 and 1200 bytes are free. The ranges can overlap, hence
// memmove.
void compact_buffer(PMV* object) {
    const std::uint32_t left = object->in_total - object->in_consumed;
    std::memmove(object->in_buf, object->in_buf + object->in_consumed, left);
    object->in_total = left;
    object->in_consumed = 0;
}

// Asks for the oldest element afresh each time instead of walking the pool. The loop ends only
// because pmv_close takes the object out of the given state.
void close_objects_in(std::uint32_t state) {
    for (std::uint32_t id;
         (id = pmv_pool_get_oldest_element_index(pmv_array, state)) != PMV_POOL_NO_INDEX;) {
        pmv_close(pmv_from_id(id));
    }
}

} // namespace

// Does no range check: the index must be below pmv_array_total and the pool must exist.
PMV* pmv_from_id(std::uint32_t id) {
    return reinterpret_cast<PMV*>(static_cast<char*>(pmv_array) + id * element_size());
}

// The space starts right behind the object, so it has at least the alignment of PMV.
// pmv_new_internal does not reset it; a user that needs known contents must set them.
void* pmv_get_extra(PMV* object) {
    return reinterpret_cast<char*>(object) + sizeof(PMV);
}

// Counts add up while the extra size takes the maximum: requests of 10 objects with 16 bytes and
// 20 with 8 give 30 objects with 16 bytes each. The result is the initialized flag, so false is
// the normal answer and no failure.
bool pmv_register(std::uint32_t count, std::uint32_t extra_size) {
    if (pmv_has_been_inited) {
        PMV_FATAL(PMV_LOG_NO_ID, "PMV has already been initialized");
    }
    pmv_array_total += count;
    if (extra_size > pmv_extra_size) {
        pmv_extra_size = extra_size;
    }
    return pmv_has_been_inited;
}

// May be called repeatedly, and before pmv_init, since the loop getters rely on it. pmv_fini
// leaves the loops in place, so a later pmv_init uses the same ones.
void pmv_init_loops() {
    if (pmv_loop_main != nullptr) {
        return;
    }
    // The default loop takes SIGCHLD for its child watchers; the process keeps its own action.
    struct sigaction child_action {};
    sigaction(SIGCHLD, nullptr, &child_action);
    pmv_loop_main = ev_default_loop(0);
    sigaction(SIGCHLD, &child_action, nullptr);
    PMV_ASSERT(pmv_loop_main != nullptr, PMV_LOG_NO_ID, "pmv_init_loops: no default loop");

    pmv_loop_sock = nullptr;
    if ((ev_backend(pmv_loop_main) & (EVBACKEND_SELECT | EVBACKEND_POLL)) != 0) {
        // Watch the sockets through a loop whose cost does not grow with their number.
        const unsigned usable = ev_supported_backends() & ev_embeddable_backends();
        for (const unsigned backend :
             {EVBACKEND_EPOLL, EVBACKEND_KQUEUE, EVBACKEND_DEVPOLL, EVBACKEND_PORT}) {
            if ((usable & backend) != 0) {
                // EVFLAG_NOENV keeps the LIBEV_FLAGS environment variable from overriding the
                // backend chosen here.
                pmv_loop_sock = ev_loop_new(backend | EVFLAG_NOENV);
                if (pmv_loop_sock != nullptr) {
                    break;
                }
            }
        }
    }
    if (pmv_loop_sock != nullptr) {
        // With no callback, libev sweeps the embedded loop by itself whenever it has events, so
        // running the main loop is enough to serve the sockets.
        ev_embed_init(&pmv_embed_sock, nullptr, pmv_loop_sock);
        ev_embed_start(pmv_loop_main, &pmv_embed_sock);
    } else {
        // Without a separate loop both names mean the same one, so socket code can use
        // pmv_loop_sock in either case.
        pmv_loop_sock = pmv_loop_main;
    }
}

struct ev_loop* pmv_get_main_loop() {
    pmv_init_loops();
    return pmv_loop_main;
}

struct ev_loop* pmv_get_socket_loop() {
    pmv_init_loops();
    return pmv_loop_sock;
}

// Fixes the pool's size for good: it must run after every pmv_register, and both calling it twice
// and calling it with nothing registered are fatal.
int pmv_init() {
    if (pmv_has_been_inited) {
        PMV_FATAL(PMV_LOG_NO_ID, "pmv_init: PMV is already initialized");
    }
    if (pmv_array_total == 0) {
        PMV_FATAL(PMV_LOG_NO_ID,
                  "pmv_init: Error: pmv_register() must be called before pmv_init()");
    }
    pmv_socket_init();
    pmv_construct_address(&pmv_inaddr_any, "0.0.0.0", 0);
    pmv_construct_address(&pmv_inaddr_loopback, "127.0.0.1", 0);
    pmv_construct_address(&pmv_in6addr_any, "::", 0);
    pmv_construct_address(&pmv_in6addr_loopback, "::1", 0);

    pmv_array = pmv_pool_new("pmv_pool", pmv_array_total, element_size(), 3, PMV_POOL_OPTION_TIMED);
    pmv_pool_set_state_to_string(pmv_array, pmv_state_to_string);
    pmv_init_loops();
    pmv_private_main_loop = pmv_loop_main;
    // Deferred work runs from the main loop, so the loops have to exist before this call. An
    // object waiting for it is in the DEFERRED state, not USED.
    pmv_pool_defer_allow(pmv_array, &pmv_defer, pmv_loop_main, PMV_STATE_DEFERRED);
    pmv_has_been_inited = true;
    return PMV_RETURN_OK;
}

// Returns an error when there is no pool. The registrations are forgotten too, so users must call
// pmv_register again before another pmv_init.
int pmv_fini() {
    if (pmv_array == nullptr) {
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // Objects still open would leave watchers on the loops pointing into the freed pool.
    close_objects_in(PMV_STATE_DEFERRED);
    close_objects_in(PMV_STATE_USED);
    // The pool is still needed up to here, because pmv_close looks up and changes states in it.
    pmv_pool_defer_private_fini();
    pmv_pool_delete(pmv_array);
    pmv_array = nullptr;
    pmv_array_total = 0;
    pmv_extra_size = 0;
    pmv_listen_backlog = 128;
    pmv_stat_total_accept = 0;
    pmv_stat_total_read = 0;
    pmv_has_been_inited = false;
    return PMV_RETURN_OK;
}

// Read when a stream starts listening, so listeners already open keep their old value; pmv_fini
// puts it back to 128.
void pmv_set_listen_backlog(int backlog) {
    pmv_listen_backlog = backlog;
}

std::uint32_t pmv_diag_get_used_count() {
    return pmv_array == nullptr ? 0 : pmv_pool_get_number_in_state(pmv_array, PMV_STATE_USED);
}

std::uint32_t pmv_diag_get_free_count() {
    return pmv_array == nullptr ? 0 : pmv_pool_get_number_in_state(pmv_array, PMV_STATE_FREE);
}

std::uint32_t pmv_get_deferred_count() {
    return pmv_array == nullptr ? 0 : pmv_pool_get_number_in_state(pmv_array, PMV_STATE_DEFERRED);
}

// Tells whether the pointer is exactly the start of a pool element: the start of element 2 passes,
// an address 8 bytes into it does not. The state is not looked at, so a free element passes as
// well. Integers are compared because ordering unrelated pointers is not defined.
bool pmv_is_valid(const PMV* object) {
    if (pmv_array == nullptr || object == nullptr) {
        return false;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(pmv_array);
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    const std::uintptr_t size = element_size();
    return address >= start && address < start + size * pmv_array_total &&
           (address - start) % size == 0;
}

void pmv_dump() {}

// The pool gets this function for naming states; an unknown state yields null.
const char* pmv_state_to_string(std::uint32_t state) {
    switch (state) {
    case PMV_STATE_FREE:
        return "FREE";
    case PMV_STATE_USED:
        return "USED";
    case PMV_STATE_DEFERRED:
        return "DEFERRED";
    default:
        return nullptr;
    }
}

// Hands out an object that has addresses and callbacks but no descriptor yet. local_addr must not
// be null, while caller may be, as it only supplies the id for the log. Each field that could hold
// something from the previous use is set again, except the receive buffer's bytes, which in_total
// at 0 makes meaningless.
PMV* pmv_new_internal(PMV* caller, const PMV_SOCKADDR* local_addr, const char* path,
                      std::uint32_t flags, PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read,
                      PMV_EVENT_CLOSED closed) {
    PMV_ASSERT(pmv_has_been_inited, PMV_LOG_NO_ID, "pmv_new_internal: PMV is not initialized");
    const std::uint32_t id =
        pmv_pool_set_oldest_element_state(pmv_array, PMV_STATE_FREE, PMV_STATE_USED);
    // An index outside the array means no element was free. The caller gets null and must cope, as
    // the pool never grows.
    if (id >= pmv_array_total) {
        PMVL(3, caller != nullptr ? caller->id : PMV_LOG_NO_ID,
             "pmv_new_internal: Warning: ran out of connections; concurrency too high");
        return nullptr;
    }
    PMV* object = pmv_from_id(id);
    object->id = id;
    object->path = path;
    // Other flags are dropped, so a reused element does not inherit a pause or the batch reading
    // mode.
    object->flags = flags & PMV_FLAG_IS_STREAM;
    object->in_event_connected = connected;
    object->in_event_read = read;
    object->in_event_closed = closed;
    object->out_event_written = nullptr;
    object->ssl_id = -1;
    object->socket = -1;
    object->socket_as_fd = -1;
    object->next_socket = -1;
    object->last_write = 0;
    object->in_total = 0;
    object->in_consumed = 0;
    object->sendfile_in_fd = -1;
    object->sendfile_bytes = 0;
    object->sendfile_offset = nullptr;
    object->user_data = 0;
    // Initialized but not started, so testing or stopping the watcher is well defined even before
    // a socket is opened.
    ev_io_init(&object->io, pmv_io_cb_read, -1, EV_READ);
    object->io.data = object;
    object->local_addr = *local_addr;
    format_address(&object->local_addr, object->local_addr_string);
    // A zero address family matches no real sender, so the first datagram always fills in the peer
    // address and its text.
    std::memset(&object->peer_addr, 0, sizeof object->peer_addr);
    object->peer_addr_string[0] = '\0';
    pmv_list_construct_impl(&object->send_list, 0, offsetof(PMV_BUFFER, node));
    pmv_buffer_construct(&object->send_buffer, const_cast<char*>(""), 0, 1);
    return object;
}

// Leaves out the stream flag, which makes this a datagram object, and gives no connected or closed
// callback. The socket itself is opened by pmv_listen_plus.
PMV* pmv_new_udp(PMV* caller, const char* local_address, std::uint16_t local_port,
                 PMV_EVENT_READ read) {
    PMV_SOCKADDR address;
    pmv_construct_address(&address, local_address, local_port);
    return pmv_new_internal(caller, &address, nullptr, 0, nullptr, read, nullptr);
}

// Only a failure to make the descriptor non-blocking is reported, because the readers depend on
// that. The remaining options are best effort. A size of 0 leaves the system's default, except for
// datagram sockets, which then ask for 1048576 bytes.
int pmv_set_socket_options(PMV* object, int fd, std::uint32_t receive_size,
                           std::uint32_t send_size) {
    if (pmv_socket_set_nonblock(fd, true) != 0) {
        return -1;
    }
    // A Unix-domain socket needs none of the TCP options and keeps its default buffer sizes.
    if (object->path != nullptr) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return 0;
    }
    if ((object->flags & PMV_FLAG_IS_STREAM) != 0) {
        // Linux has no SO_NOSIGPIPE: stream sends pass MSG_NOSIGNAL instead.
        const int on = 1;
        // With lingering off, close returns at once and the kernel goes on sending what is still
        // queued.
        const linger no_linger{0, 0};
        // Lets a restarted listener bind its port again while old connections are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (receive_size == 0) {
        receive_size = kDefaultDatagramReceiveSize;
    }
    const auto set_size = [object, fd](int option, std::uint32_t size, const char* name) {
        const int wanted = static_cast<int>(size);
        if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0) {
            PMVL(3, object->id, "pmv_set_socket_options: setting %s to %u failed: %s", name, size,
                 pmv_socket_get_last_error_as_str());
            return;
        }
        // The size is read back because the kernel may grant something else: Linux doubles the
        // request, so 1048576 reads as 2097152, but first caps it at a system limit.
        int actual = 0;
        socklen_t length = sizeof actual;
        if (mock_getsockopt(fd, SOL_SOCKET, option, &actual, &length) == 0) {
            PMVL(6, object->id, "pmv_set_socket_options: %s is %d", name, actual);
        }
    };
    if (receive_size != 0) {
        set_size(SO_RCVBUF, receive_size, "SO_RCVBUF");
    }
    if (send_size != 0) {
        set_size(SO_SNDBUF, send_size, "SO_SNDBUF");
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

// Opens, binds and starts watching in one go. Misuse by the caller is fatal, while system errors
// come back as return codes. On such an error the new descriptor is closed and the object stays
// allocated without a socket, so the caller can try again or must still call pmv_close.
int pmv_listen_plus(PMV* object, std::uint32_t flags, std::uint32_t receive_size,
                    std::uint32_t send_size) {
    if (object == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "pmv_listen: object pointer is NULL");
    }
    if (pmv_pool_index_to_state(pmv_array, object->id) == PMV_STATE_FREE) {
        PMV_FATAL(object->id, "pmv_listen: connection has not been allocated (state=FREE)");
    }
    if ((flags & ~PMV_FLAG_IS_ONESHOT) != 0) {
        PMV_FATAL(object->id, "pmv_listen: a flag other than PMV_FLAG_IS_ONESHOT was given: 0x%08x",
                  flags);
    }
    if (object->socket >= 0) {
        PMVL(2, object->id, "Listener is already in use (socket=%d)", object->socket);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    const bool stream = (object->flags & PMV_FLAG_IS_STREAM) != 0;
    // A copy, so that a pipe's Unix address does not overwrite the object's own local address.
    PMV_SOCKADDR bind_addr = object->local_addr;
    int family = object->local_addr.sa.sa_family;
    if (object->path != nullptr) {
        family = AF_UNIX;
        pmv_private_unix_address(&bind_addr, object->path);
    } else if (family != AF_INET && family != AF_INET6) {
        PMV_FATAL(object->id, "Unexpected address family %d", family);
    }
    const int fd = mock_socket(family, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        PMVL(2, object->id, "Error creating listening socket: (%d) %s", errno,
             pmv_socket_get_last_error_as_str());
        return PMV_RETURN_ERROR_INTERNAL;
    }
    const socklen_t bind_length =
        object->path != nullptr ? sizeof(sockaddr_un) : pmv_sockaddr_len(&bind_addr);
    // Must come before the bind, which fails with EADDRINUSE for as long as a file exists at the
    // path.
    if (object->path != nullptr && !pmv_private_unlink_stale_pipe(object)) {
        mock_close(fd);
        return PMV_RETURN_ERROR_ADDRESS_IN_USE;
    }
    if (pmv_set_socket_options(object, fd, receive_size, send_size) != 0 ||
        mock_bind(fd, &bind_addr.sa, bind_length) != 0) {
        // Saved at once, since logging and closing may change errno before the return code is
        // chosen from it.
        const int error = errno;
        PMVL(2, object->id,
             "Error binding address to listening socket %d: inet: address=[%s]:%hu, path=%s: "
             "(errno=%d) %s",
             fd, object->local_addr_string, pmv_sockaddr_port(&object->local_addr),
             object->path != nullptr ? object->path : "", error, pmv_socket_error_as_str(error));
        mock_close(fd);
        return error == EADDRINUSE ? PMV_RETURN_ERROR_ADDRESS_IN_USE : PMV_RETURN_ERROR_INTERNAL;
    }
    if (stream && mock_listen(fd, pmv_listen_backlog) != 0) {
        PMVL(2, object->id, "Error listening on socket: (%d) %s", errno,
             pmv_socket_get_last_error_as_str());
        mock_close(fd);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // The object is changed only after every step that can fail, so an error leaves its flags and
    // descriptor as they were.
    object->flags |= flags;
    object->socket = fd;
    object->socket_as_fd = fd;
    if (object->path == nullptr) {
        pmv_private_init_local_addr(object);
    }
    // The watcher's callback sets the object's role: a stream accepts connections, a datagram
    // socket reads. It has not been started yet, so there is nothing to stop first.
    pmv_private_set_watch_events(object, stream ? pmv_io_cb_accept : pmv_io_cb_read, EV_READ, false,
                                 true);
    return PMV_RETURN_OK;
}

// libev forbids initializing a watcher that is active, so callers must pass stop_first unless they
// know it is stopped. The descriptor comes from socket_as_fd, which must be set beforehand.
void pmv_private_set_watch_events(PMV* object, void (*callback)(struct ev_loop*, ev_io*, int),
                                  int events, bool stop_first, bool start_after) {
    if (stop_first) {
        ev_io_stop(pmv_loop_sock, &object->io);
    }
    ev_io_init(&object->io, callback, object->socket_as_fd, events);
    object->io.data = object;
    if (start_after) {
        ev_io_start(pmv_loop_sock, &object->io);
    }
}

// The caller has already written the bytes behind in_total; this adds them to the count and
// reports them. The callback's length covers only the new bytes, even if older ones are still
// unconsumed. While the object is paused, data just gathers and the budget is not charged.
void pmv_private_handle_read_data(PMV* object, std::uint32_t length, std::uint32_t* read_budget) {
    object->in_total += length;
    ++pmv_stat_total_read;
    if ((object->flags & PMV_FLAG_IS_PAUSED) == 0 && object->in_event_read != nullptr) {
        object->in_event_read(object, length);
        if (*read_budget > 0) {
            --*read_budget;
        }
    }
    // Checked again after the callback, which may have closed the object or emptied the buffer.
    if (object->socket < 0 || object->in_total < PMV_BUF_SIZE) {
        return;
    }
    // A full buffer with a consumed part can make its own room: after 1000 of 1500 bytes are
    // consumed, the other 500 move to the front and reading continues.
    if (object->in_consumed > 0) {
        compact_buffer(object);
    } else {
        // Full and nothing consumed: reading resumes when the user clears or consumes.
        ev_io_stop(pmv_loop_sock, &object->io);
        if (object->ssl_id >= 0 && pmv_ssl_hooks.reading_stopped != nullptr) {
            pmv_ssl_hooks.reading_stopped(object);
        }
    }
}

namespace {

// Logs a failed receive unless it only says "nothing more now" or "reset by the peer".
void log_read_error(const PMV* object, int error) {
    if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNRESET) {
        PMVL(4, object->id, "Failed to read from socket=%d: (%d) %s", object->socket, error,
             pmv_socket_error_as_str(error));
    }
}

void take_sender(PMV* object, const PMV_SOCKADDR& sender, socklen_t sender_length) {
    // Compares the whole address including the port, and formats the text only on a change, so a
    // run of datagrams from one peer costs one conversion.
    if (std::memcmp(&sender, &object->peer_addr, sender_length) != 0) {
        std::memcpy(&object->peer_addr, &sender, sender_length);
        format_address(&object->peer_addr, object->peer_addr_string);
    }
}

// Up to kReadBudget datagrams, each cut to the room left in the buffer.
void read_datagrams(PMV* object) {
    std::uint32_t budget = kReadBudget;
    // Two limits are needed: the budget falls only when a callback runs, so empty datagrams, or
    // those gathered during a pause, would otherwise keep the loop going without bound.
    for (std::uint32_t receives = 0; receives < kReadBudget && budget > 0; ++receives) {
        // Unconsumed bytes shrink the room for the next datagram. With 1400 bytes held, 100 are
        // free, and the kernel discards whatever exceeds them.
        const std::uint32_t room = PMV_BUF_SIZE - object->in_total;
        if (room == 0) {
            return;
        }
        PMV_SOCKADDR sender;
        socklen_t sender_length = sizeof sender;
        const ssize_t received = mock_recvfrom(object->socket, object->in_buf + object->in_total,
                                               room, 0, &sender.sa, &sender_length);
        if (received < 0) {
            log_read_error(object, errno);
            return;
        }
        // Done before the callback, so that it can reply to peer_addr. An empty datagram also
        // updates the sender, though no callback follows.
        take_sender(object, sender, sender_length);
        if (received > 0) {
            pmv_private_handle_read_data(object, static_cast<std::uint32_t>(received), &budget);
        }
        if (object->socket < 0 || !watcher_active(object)) {
            return; // closed or stopped by the callback, or the buffer is full
        }
    }
}

// Where read_datagram_batches fetches to, one per loop thread.
constexpr unsigned kDatagramBatch = 16;
// Entry i of each array belongs to the same datagram. The data alone takes 16 times 1500, or 24000
// bytes, which is kept off the stack.
struct DatagramBatch {
    mmsghdr headers[kDatagramBatch];
    iovec vectors[kDatagramBatch];
    PMV_SOCKADDR senders[kDatagramBatch];
    char data[kDatagramBatch][PMV_BUF_SIZE];
};

// As read_datagrams, for a reader that takes each datagram whole: up to kDatagramBatch
// datagrams a receive, each copied into the buffer for its callback. A receive that returns
// fewer found the socket empty, so no further receive is made to be told so.
void read_datagram_batches(PMV* object) {
    thread_local DatagramBatch batch;
    std::uint32_t budget = kReadBudget;
    // Full batches of 16 reach the limit of 64 after four receives.
    for (std::uint32_t fetched = 0; fetched < kReadBudget && budget > 0;) {
        // Set up anew for each receive, because the kernel overwrites the headers, such as the
        // sender's length, with its results.
        for (unsigned i = 0; i < kDatagramBatch; ++i) {
            batch.vectors[i] = iovec{batch.data[i], PMV_BUF_SIZE};
            batch.headers[i] = mmsghdr{};
            batch.headers[i].msg_hdr.msg_name = &batch.senders[i];
            batch.headers[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
            batch.headers[i].msg_hdr.msg_iov = &batch.vectors[i];
            batch.headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int received =
            mock_recvmmsg(object->socket, batch.headers, kDatagramBatch, 0, nullptr);
        if (received < 0) {
            log_read_error(object, errno);
            return;
        }
        for (int i = 0; i < received; ++i) {
            // Checked before each datagram, since the callback for the one before may have closed
            // the object, stopped reading or left the buffer full. What remains of the batch has
            // already left the socket and cannot be put back.
            const std::uint32_t room = PMV_BUF_SIZE - object->in_total;
            if (object->socket < 0 || !watcher_active(object) || room == 0) {
                if (object->socket >= 0) {
                    PMVL(2, object->id, "%d datagrams dropped: the reader stopped reading",
                         received - i);
                }
                return;
            }
            const msghdr& header = batch.headers[i].msg_hdr;
            take_sender(object, batch.senders[i], header.msg_namelen);
            // Cut to the free room as a direct receive would do: with 200 bytes held, a datagram
            // of 1400 loses its last 100.
            const std::uint32_t length = std::min(batch.headers[i].msg_len, room);
            if (length > 0) {
                std::memcpy(object->in_buf + object->in_total, batch.data[i], length);
                pmv_private_handle_read_data(object, length, &budget);
            }
        }
        fetched += static_cast<std::uint32_t>(received);
        if (received < static_cast<int>(kDatagramBatch)) {
            return;
        }
    }
}

// One receive per event; at the end of the stream or an error the object is closed and then
// told so (its fields may be read in the callback, never used for I/O).
void read_stream(PMV* object) {
    std::uint32_t budget = kReadBudget;
    const std::uint32_t room = PMV_BUF_SIZE - object->in_total;
    // Receiving into zero bytes would return 0, which the code below takes for the end of the
    // stream, and a healthy connection would be closed.
    if (room == 0) {
        return;
    }
    const bool pipe = object->path != nullptr;
    char* into = object->in_buf + object->in_total;
    const ssize_t received =
        pipe ? pmv_private_pipe_receive(object, into, room) : recv(object->socket, into, room, 0);
    if (received > 0) {
        // Comes before the data is reported, because that callback may close the object.
        if (pipe && object->next_socket >= 0) {
            pmv_private_pipe_adopt_when_drained(object);
        }
        pmv_private_handle_read_data(object, static_cast<std::uint32_t>(received), &budget);
        return;
    }
    if (received < 0) {
        const int error = errno;
        // Nothing to read after all; the connection stays open and the watcher waits for the next
        // event.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        log_read_error(object, error);
    }
    // Fetched first because pmv_close gives the element back to the pool. pmv_close itself does
    // not call this callback, so a user closing its own object gets no notice.
    const PMV_EVENT_CLOSED closed = object->in_event_closed;
    pmv_close(object);
    if (closed != nullptr) {
        closed(object);
    }
}

} // namespace

// The stream flag is tested first, so the batch reading mode has an effect on datagram objects
// only.
void pmv_io_cb_read(struct ev_loop*, ev_io* watcher, int revents) {
    auto* object = static_cast<PMV*>(watcher->data);
    if (object->socket < 0) {
        PMVL(1, object->id, "ERROR: Unexpected read event on closed PMV object");
        return;
    }
    if ((revents & EV_READ) == 0) {
        return;
    }
    if ((object->flags & PMV_FLAG_IS_STREAM) != 0) {
        read_stream(object);
    } else if ((object->flags & PMV_FLAG_TAKES_EACH_DATAGRAM) != 0) {
        read_datagram_batches(object);
    } else {
        read_datagrams(object);
    }
}

// Drops all bytes, consumed or not, and lets a reader stopped by a full buffer run again. A pause
// set by pmv_buf_consume stays in force.
void pmv_buf_clear(PMV* object) {
    object->in_total = 0;
    object->in_consumed = 0;
    restart_reading(object);
}

// Also pauses the object: reading goes on, but callbacks stop until pmv_buf_resume. The unread
// bytes then start at in_consumed. With 500 held, consuming 200 leaves 300, and consuming those
// sets both counters back to 0.
void pmv_buf_consume(PMV* object, std::uint32_t count) {
    const std::uint32_t left = object->in_total - object->in_consumed;
    PMV_ASSERT(count <= left, object->id, "pmv_buf_consume: %u bytes consumed, only %u held", count,
               left);
    object->in_consumed += count;
    object->flags |= PMV_FLAG_IS_PAUSED;
    if (object->in_consumed == object->in_total) {
        object->in_total = 0;
        object->in_consumed = 0;
    }
    restart_reading(object);
}

void pmv_event_deferred_resume(void* pool, std::uint32_t id) {
    // Back to USED before the callback runs, so the callback finds an ordinary object that it may
    // close or defer again.
    pmv_pool_set_indexed_element_state(pool, id, PMV_STATE_DEFERRED, PMV_STATE_USED);
    PMV* object = pmv_from_id(id);
    // Worked out now instead of when the resume was requested, as the buffer may have changed
    // since. The callback gets the length of everything unconsumed, not just of new bytes.
    const std::uint32_t left = object->in_total - object->in_consumed;
    if (left > 0 && object->in_event_read != nullptr) {
        object->in_event_read(object, left);
    }
}

// Ends the pause. With wait_for_new_data, bytes already held are not reported until more arrive;
// otherwise they are reported by a deferred event, so a reader that resumes inside its own
// callback is not entered a second time.
void pmv_buf_resume(PMV* object, bool wait_for_new_data) {
    object->flags &= ~PMV_FLAG_IS_PAUSED;
    // A full buffer has no room until its consumed part is dropped. If nothing was consumed,
    // reading stays as it is until the user clears or consumes.
    if (object->in_total >= PMV_BUF_SIZE && object->in_consumed > 0) {
        compact_buffer(object);
        restart_reading(object);
    }
    if (!wait_for_new_data && object->in_total > object->in_consumed) {
        pmv_pool_defer_event(pmv_array, object->id, pmv_event_deferred_resume);
    }
}

// Holds until the element is next handed out, when pmv_new_internal sets the flags afresh.
void pmv_set_reader_takes_each_datagram(PMV* object) {
    object->flags |= PMV_FLAG_TAKES_EACH_DATAGRAM;
}

// Makes a single attempt with no queue behind it: a full send buffer counts as an error like any
// other, and repeating the datagram is up to the caller.
int pmv_write_to(PMV* object, const void* data, std::uint32_t length,
                 const PMV_SOCKADDR* destination) {
    const ssize_t written = mock_sendto(object->socket, data, length, MSG_NOSIGNAL,
                                        &destination->sa, pmv_sockaddr_len(destination));
    if (written == static_cast<ssize_t>(length)) {
        return PMV_RETURN_OK;
    }
    if (written >= 0) {
        PMVL(2, object->id, "pmv_write_to(): Only %d of %u bytes written to socket=%d",
             static_cast<int>(written), length, object->socket);
    } else {
        const int error = errno;
        PMVL(2, object->id, "pmv_write_to(): Error writing to socket=%d: (%d) %s", object->socket,
             error, pmv_socket_error_as_str(error));
    }
    return PMV_RETURN_ERROR_INTERNAL;
}

// A second close of an element that is still free only gives a warning code. Once the element has
// been handed out again, though, a stale pointer would close the new owner's socket.
int pmv_close(PMV* object) {
    PMV_ASSERT(object != nullptr, PMV_LOG_NO_ID, "pmv_close: object pointer is NULL");
    if (pmv_pool_index_to_state(pmv_array, object->id) == PMV_STATE_FREE) {
        PMVL(3, object->id, "pmv_close: ignoring close of a free connection object %u", object->id);
        return PMV_RETURN_WARN_ALREADY_CLOSED;
    }
    if (object->ssl_id >= 0 && pmv_ssl_hooks.close != nullptr) {
        // The rest of the work happens when the TLS layer calls back with ssl_id at -1, so nothing
        // more may be done here.
        return pmv_ssl_hooks.close(object);
    }
    if (object->socket >= 0) {
        // The watcher must stop before the descriptor is closed, since the system can give the
        // same number to another socket at once.
        ev_io_stop(pmv_loop_sock, &object->io);
        mock_close(object->socket);
        object->socket = -1;
        object->socket_as_fd = -1;
    }
    if (object->next_socket >= 0) {
        mock_close(object->next_socket); // received over a pipe and never adopted
        object->next_socket = -1;
    }
    // The file being sent is only forgotten, not closed here.
    object->sendfile_in_fd = -1;
    object->sendfile_bytes = 0;
    object->sendfile_offset = nullptr;
    while (void* buffer = pmv_list_shift(&object->send_list)) {
        pmv_buffer_clear(static_cast<PMV_BUFFER*>(buffer));
    }
    object->in_event_connected = nullptr;
    object->in_event_read = nullptr;
    object->out_event_written = nullptr;
    // A reader still running above this call finds an empty buffer and a socket of -1, and stops.
    object->in_total = 0;
    object->in_consumed = 0;
    object->flags &= ~PMV_FLAG_IS_PAUSED;
    // Comes last, because from here on the element can be handed out again. DEFERRED is accepted
    // too, as an object may be closed while its resume is still waiting.
    pmv_pool_set_indexed_element_state_from_any_of(pmv_array, object->id, PMV_STATE_FREE, 2,
                                                   PMV_STATE_USED, PMV_STATE_DEFERRED);
    return PMV_RETURN_OK;
}

// Stops the watcher first, as it may be active in another mode. With a full buffer it is not
// started: the readers would return without taking anything and the event would fire again and
// again.
void pmv_private_watch_reading(PMV* object) {
    pmv_private_set_watch_events(object, pmv_io_cb_read, EV_READ, true,
                                 object->in_total < PMV_BUF_SIZE);
}
