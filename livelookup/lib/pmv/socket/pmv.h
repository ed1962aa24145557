// pmv event sockets: socket objects driven by libev, every one an element of the process-wide
// pool "pmv_pool", so the number of sockets is fixed when the library is set up (pmv_register by
// every user, then pmv_init) and nothing is allocated per socket, read or datagram. An object
// carries its libev watcher, local and peer addresses, a 1500-byte receive buffer, its callbacks
// and a queue of send buffers. Here: the set-up of the two loops (libev's default loop as the
// main loop; an embedded epoll loop for the sockets when the default loop must use select or
// poll), UDP objects, reading (datagrams and streams), buffer control, datagram writes, close,
// addresses, socket utilities and timers on the main loop. pmv_stream.cpp makes stream objects
// (TCP, pipes, socket pairs), accepts, connects and passes descriptors over pipes;
// pmv_send.cpp sends on streams.
// platform/runloop never uses libev's default loop, so a RunLoop and these loops can share a
// process.
//
// Threads: all objects, the registry, the loops and the timers belong to the thread that runs
// the main loop; callbacks run there, one at a time, and may close their own object. Other
// threads never touch them; a user that must wake the loop from another thread watches a
// descriptor of its own on the loop (the lookup service's kick pipe).
#pragma once

#include "livelookup/lib/pmv/buffer/pmv_buffer.h"
#include "livelookup/lib/pmv/log/pmv_return.h"
#include "livelookup/lib/pmv/pool/pmv_list.h"
#include "livelookup/lib/pmv/pool/pmv_pool.h"

#include <arpa/inet.h>
#include <cstdint>
#include <ev.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

inline constexpr std::uint32_t PMV_BUF_SIZE = 1500;

inline constexpr std::uint32_t PMV_FLAG_IS_STREAM = 1;
inline constexpr std::uint32_t PMV_FLAG_IS_ONESHOT = 2;
inline constexpr std::uint32_t PMV_FLAG_IS_PAUSED = 8;
inline constexpr std::uint32_t PMV_FLAG_IS_SSL = 16;
// Set by pmv_set_reader_takes_each_datagram.
inline constexpr std::uint32_t PMV_FLAG_TAKES_EACH_DATAGRAM = 32;

// States of the socket pool.
inline constexpr std::uint32_t PMV_STATE_FREE = 0;
inline constexpr std::uint32_t PMV_STATE_USED = 1;
inline constexpr std::uint32_t PMV_STATE_DEFERRED = 2;

inline constexpr std::size_t PMV_ADDR_STRING_SIZE = 46;

// 128 bytes of socket address of any family. Linux addresses carry no length byte: the length
// follows from the family (pmv_sockaddr_len).
union PMV_SOCKADDR {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
    sockaddr_un un;
    sockaddr_storage storage;
};
static_assert(sizeof(PMV_SOCKADDR) == 128);

struct PMV;
using PMV_EVENT_CONNECTED = void (*)(PMV* object);
using PMV_EVENT_READ = void (*)(PMV* object, std::uint32_t length);
using PMV_EVENT_CLOSED = void (*)(PMV* object);
using PMV_EVENT_WRITTEN = void (*)(PMV* object, int return_code);

struct PMV {
    ev_io io; // data is the object itself; the callback is the object's current mode
    PMV_SOCKADDR local_addr;
    PMV_SOCKADDR peer_addr; // for UDP: the sender of the last datagram
    char local_addr_string[PMV_ADDR_STRING_SIZE];
    char peer_addr_string[PMV_ADDR_STRING_SIZE];
    const char* path; // Unix-domain path of a pipe, not copied
    std::uint32_t id; // index in the pool
    std::uint32_t flags;
    std::int32_t ssl_id; // -1 when none
    std::int32_t socket; // -1 when closed
    std::int32_t socket_as_fd;
    std::int32_t last_write;
    std::uint32_t in_total;    // bytes in in_buf
    std::uint32_t in_consumed; // of those, consumed by the user
    char in_buf[PMV_BUF_SIZE];
    PMV_EVENT_CONNECTED in_event_connected;
    PMV_EVENT_READ in_event_read;
    PMV_EVENT_CLOSED in_event_closed;
    PMV_EVENT_WRITTEN out_event_written;
    std::int32_t sendfile_in_fd;
    std::uint32_t sendfile_bytes;
    off_t* sendfile_offset;
    PMV_LIST send_list; // PMV_BUFFERs waiting to be sent
    PMV_BUFFER send_buffer;
    std::uint64_t user_data; // the caller's; an accepted connection inherits its listener's
    std::int32_t next_socket;
};

extern void* pmv_array;
extern std::uint32_t pmv_array_total;
extern std::uint32_t pmv_extra_size;
extern bool pmv_has_been_inited;
extern struct ev_loop* pmv_loop_main;
extern struct ev_loop* pmv_loop_sock;
extern ev_embed pmv_embed_sock;
extern struct ev_loop* pmv_private_main_loop;
extern PMV_POOL_DEFER pmv_defer;
extern int pmv_listen_backlog;
extern std::uint64_t pmv_stat_total_accept;
extern std::uint64_t pmv_stat_total_read;
extern PMV_SOCKADDR pmv_inaddr_any;
extern PMV_SOCKADDR pmv_inaddr_loopback;
extern PMV_SOCKADDR pmv_in6addr_any;
extern PMV_SOCKADDR pmv_in6addr_loopback;
extern const char* (*pmv_inet_ntop)(int family, const void* address, char* text, socklen_t size);
extern int (*pmv_inet_pton)(int family, const char* text, void* address);

// Set-up and registry.
bool pmv_register(std::uint32_t count, std::uint32_t extra_size);
int pmv_init();
int pmv_fini();
void pmv_init_loops();
struct ev_loop* pmv_get_main_loop();
struct ev_loop* pmv_get_socket_loop();
void pmv_socket_init();
void pmv_set_listen_backlog(int backlog);
std::uint32_t pmv_diag_get_used_count();
std::uint32_t pmv_diag_get_free_count();
std::uint32_t pmv_get_deferred_count();
bool pmv_is_valid(const PMV* object);
void pmv_dump();
// Object of an index, and the caller's space after each object (pmv_extra_size bytes).
PMV* pmv_from_id(std::uint32_t id);
void* pmv_get_extra(PMV* object);

// Objects.
PMV* pmv_new_internal(PMV* caller, const PMV_SOCKADDR* local_addr, const char* path,
                      std::uint32_t flags, PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read,
                      PMV_EVENT_CLOSED closed);
PMV* pmv_new_udp(PMV* caller, const char* local_address, std::uint16_t local_port,
                 PMV_EVENT_READ read);
int pmv_listen_plus(PMV* object, std::uint32_t flags, std::uint32_t receive_size,
                    std::uint32_t send_size);
int pmv_close(PMV* object);
// For a datagram object whose read callback takes each datagram whole before it returns (clears
// or consumes it, and never pauses): several datagrams are then fetched with one system call.
// Datagrams fetched after the callback closes the object are dropped, as the socket's are.
void pmv_set_reader_takes_each_datagram(PMV* object);
int pmv_write_to(PMV* object, const void* data, std::uint32_t length,
                 const PMV_SOCKADDR* destination);
int pmv_set_socket_options(PMV* object, int fd, std::uint32_t receive_size,
                           std::uint32_t send_size);

// What the TLS layer (a separate library) plugs in when it is set up; null members mean plain
// streams. close ends the session and comes back to pmv_close with ssl_id at -1.
// reading_stopped: the receive buffer filled with nothing consumed; restart_reading: the user
// cleared or consumed, so decrypted data held by the session may be delivered again.
struct PMV_SSL_HOOKS {
    int (*start_server)(PMV* object);
    int (*start_client)(PMV* object);
    int (*send_buffers)(PMV* object);
    int (*close)(PMV* object);
    void (*reading_stopped)(PMV* object);
    void (*restart_reading)(PMV* object);
};
extern PMV_SSL_HOOKS pmv_ssl_hooks;

// Stream objects: TCP, pipes (Unix-domain stream sockets on a path) and socket pairs.
inline constexpr std::size_t PIPE_PATH_MAX = 104;
PMV* pmv_new_tcp(PMV* caller, const char* local_address, std::uint16_t local_port,
                 PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read, PMV_EVENT_CLOSED closed);
PMV* pmv_new_pipe(PMV* caller, const char* path, PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read,
                  PMV_EVENT_CLOSED closed);
PMV* pmv_new_socketpair(PMV* caller, int* other_fd, PMV_EVENT_CONNECTED connected,
                        PMV_EVENT_READ read, PMV_EVENT_CLOSED closed);
int pmv_connect_plus(PMV* object, const char* peer_address, std::uint16_t peer_port,
                     std::uint32_t receive_size, std::uint32_t send_size);
int pmv_connect_pipe(PMV* object);
// Sends the bytes and one descriptor to the peer of a pipe. The receiving pipe object adopts
// the descriptor as its socket once the bytes sent before it are read.
int pmv_write_pipe(PMV* object, const void* data, std::uint32_t length, int fd);
void pmv_io_cb_accept(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_io_cb_connect(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_socketpair_connected_cb(void* pool, std::uint32_t id);

// Stream sends. Completion callbacks get the object and a return code.
int pmv_write(PMV* object, const void* data, std::uint32_t length);
int pmv_send_buffer(PMV* object, PMV_BUFFER* buffer);
int pmv_send_buffers_again(PMV* object);
int pmv_send(PMV* object, const void* memory, std::uint32_t length, PMV_EVENT_WRITTEN on_complete);
int pmv_sendfile(PMV* object, int fd, off_t* offset, std::uint32_t count,
                 PMV_EVENT_WRITTEN on_complete);
void pmv_notify_writable(PMV* object, PMV_EVENT_WRITTEN callback);
void pmv_io_cb_send_buffers(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_io_cb_sendfile(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_io_cb_notify_writable(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_send_complete(void* user_data, PMV_BUFFER* buffer);

// Receive buffer control.
void pmv_buf_clear(PMV* object);
void pmv_buf_consume(PMV* object, std::uint32_t count);
void pmv_buf_resume(PMV* object, bool wait_for_new_data);
void pmv_private_set_watch_events(PMV* object, void (*callback)(struct ev_loop*, ev_io*, int),
                                  int events, bool stop_first, bool start_after);
void pmv_private_handle_read_data(PMV* object, std::uint32_t length, std::uint32_t* read_budget);
void pmv_io_cb_read(struct ev_loop* loop, ev_io* watcher, int revents);
// Points the watcher back at reading; it starts unless the receive buffer is full.
void pmv_private_watch_reading(PMV* object);
void pmv_private_init_local_addr(PMV* object);
// Pipes: the Unix address of a path; the removal of a stale socket of ours before binding
// (false when something else is there); a receive that takes a passed descriptor; and the
// adoption of that descriptor once the pipe is drained.
void pmv_private_unix_address(PMV_SOCKADDR* address, const char* path);
bool pmv_private_unlink_stale_pipe(const PMV* object);
ssize_t pmv_private_pipe_receive(PMV* object, char* into, std::uint32_t room);
void pmv_private_pipe_adopt_when_drained(PMV* object);
void pmv_event_deferred_resume(void* pool, std::uint32_t id);

// Addresses.
int pmv_construct_address(PMV_SOCKADDR* address, const char* text, std::uint16_t port);
void pmv_construct_address_from_in_addr_t(PMV_SOCKADDR* address, in_addr_t ipv4,
                                          std::uint16_t port);
const char* pmv_sockaddr_ntop(const PMV_SOCKADDR* address, char* buffer, std::size_t size);
socklen_t pmv_sockaddr_len(const PMV_SOCKADDR* address);
std::uint16_t pmv_sockaddr_port(const PMV_SOCKADDR* address);
std::uint16_t pmv_get_local_port(const PMV* object);
std::uint16_t pmv_get_peer_port(const PMV* object);
int pmv_get_peer_address_family(const PMV* object);
const char* pmv_state_to_string(std::uint32_t state);

// Socket utilities.
int pmv_socket_set_nonblock(int fd, bool on);
int pmv_socket_get_last_error();
void pmv_socket_set_last_error(int error);
const char* pmv_socket_error_as_str(int error);
const char* pmv_socket_get_last_error_as_str();

// Timers: plain libev timers on pmv_private_main_loop.
void pmv_timer_init(ev_timer* timer, void (*callback)(struct ev_loop*, ev_timer*, int),
                    double after, double repeat);
void pmv_timer_set(ev_timer* timer, double after, double repeat);
void pmv_timer_start(ev_timer* timer);
void pmv_timer_stop(ev_timer* timer);
void pmv_timer_again(ev_timer* timer);
