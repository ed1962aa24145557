// Stream objects: constructors, accept, connect, socket pairs and descriptor passing over pipes.
// Runs on the thread of the main loop, like the rest of the object.
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text buffer must hold PMV_ADDR_STRING_SIZE bytes; the size is assumed, not passed.
void format_stream_address(const PMV_SOCKADDR* address, char* text) {
    pmv_sockaddr_ntop(address, text, PMV_ADDR_STRING_SIZE);
}

PMV_SOCKADDR empty_address() {
    PMV_SOCKADDR address;
    std::memset(&address, 0, sizeof address);
    return address;
}

bool is_wildcard_any_port(const PMV_SOCKADDR* address) {
    switch (address->sa.sa_family) {
    case AF_INET:
        return address->in.sin_addr.s_addr == htonl(INADDR_ANY) && address->in.sin_port == 0;
    case AF_INET6:
        return IN6_IS_ADDR_UNSPECIFIED(&address->in6.sin6_addr) && address->in6.sin6_port == 0;
    default:
        return true; // an empty address: nothing to bind
    }
}

// If getpeername() fails, the previous address and its text are left as they were.
void read_peer_address(PMV* object, int fd) {
    socklen_t length = sizeof object->peer_addr;
    if (getpeername(fd, &object->peer_addr.sa, &length) == 0) {
        format_stream_address(&object->peer_addr, object->peer_addr_string);
    }
}

// A descriptor may be handed over only by root or by our own uid: anyone else could slip us a
// socket of their choosing to speak for them.
bool peer_may_pass_descriptors(const PMV* object) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A failed lookup counts as a refusal, so a descriptor is not accepted from a peer whose uid
    // is unknown.
    if (getsockopt(object->socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        PMVL(2, object->id, "pmv_io_cb_read(): SO_PEERCRED on socket=%d failed: %s", object->socket,
             pmv_socket_get_last_error_as_str());
        return false;
    }
    return credentials.uid == 0 || credentials.uid == geteuid();
}

void close_passed_descriptors(const cmsghdr* message) {
    // The length test also protects the subtraction below: the types are unsigned, so a length
    // under the header size would wrap to a huge count.
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS ||
        message->cmsg_len < CMSG_LEN(0)) {
        return;
    }
    // With 64-bit Linux sizes the header takes 16 bytes, so a cmsg_len of 24 gives (24 - 16) / 4 =
    // 2 descriptors.
    const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = CMSG_DATA(message);
    for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, data + i * sizeof fd, sizeof fd);
        mock_close(fd);
    }
}

// Checks one control message; keeps a valid descriptor from an allowed peer as next_socket and
// closes every other descriptor the message carried.
void take_control_message(PMV* object, const cmsghdr* message) {
    if (message->cmsg_len < CMSG_LEN(0)) {
        return;
    }
    const char* fault = nullptr;
    // Exactly one descriptor is accepted. On 64-bit Linux that means a length of 20; a message
    // with two has 24 and is refused as a whole.
    if (message->cmsg_len != CMSG_LEN(sizeof(int))) {
        PMVL(2, object->id, "pmv_io_cb_read(): control message length is %u, expected %u",
             static_cast<unsigned>(message->cmsg_len),
             static_cast<unsigned>(CMSG_LEN(sizeof(int))));
        fault = "length";
    } else if (message->cmsg_level != SOL_SOCKET) {
        PMVL(2, object->id, "pmv_io_cb_read(): control message level %d != SOL_SOCKET",
             message->cmsg_level);
        fault = "level";
    } else if (message->cmsg_type != SCM_RIGHTS) {
        PMVL(2, object->id, "pmv_io_cb_read(): control message type %d != SCM_RIGHTS",
             message->cmsg_type);
        fault = "type";
    } else if (!peer_may_pass_descriptors(object)) {
        PMVL(2, object->id,
             "pmv_io_cb_read(): refusing a descriptor from a peer that is neither root nor us");
        fault = "peer";
    }
    // The kernel has already installed the descriptors in this process by the time the message is
    // read, so a refused message must have them closed or they would leak.
    if (fault != nullptr) {
        close_passed_descriptors(message);
        return;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(message), sizeof fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // There is room for one pending descriptor and the newest wins. If 7 is waiting and 9 arrives,
    // 7 is closed and 9 is kept.
    if (object->next_socket >= 0) {
        PMVL(3, object->id, "pmv_io_cb_read(): Received fd %d on pipe, and already received %d", fd,
             object->next_socket);
        mock_close(object->next_socket);
    }
    object->next_socket = fd;
}

// An object meant for TLS never carries plain data: without a session it is closed.
void start_tls(PMV* object, int (*start)(PMV*)) {
    // A missing hook is treated like a library that is not initialized, so the object is closed
    // rather than left to talk in the clear. Results other than the two tested below leave it
    // open.
    const int result = start != nullptr ? start(object) : PMV_RETURN_ERROR_NOT_INITIALIZED;
    if (result == PMV_RETURN_NO_UNUSED_ELEMENTS || result == PMV_RETURN_ERROR_NOT_INITIALIZED) {
        // Read before pmv_close() so that the call afterwards does not depend on what closing
        // leaves in the object.
        const PMV_EVENT_CLOSED closed = object->in_event_closed;
        pmv_close(object);
        if (closed != nullptr) {
            closed(object);
        }
    }
}

// Second half of a connect, run once pmv_io_cb_connect() has seen success. Reading is set up
// before any handler runs, so a handler that changes the watcher has the last word. For TLS the
// connected handler is not called here; the start hook takes over instead.
void start_connection(PMV* object) {
    if (object->path == nullptr) {
        pmv_private_init_local_addr(object); // the port is known once connected
    }
    pmv_private_watch_reading(object);
    if ((object->flags & PMV_FLAG_IS_SSL) != 0) {
        start_tls(object, pmv_ssl_hooks.start_client);
    } else if (object->in_event_connected != nullptr) {
        object->in_event_connected(object);
    }
}

} // namespace

// Value-initialized, so the hooks are null until they are set; users of the table test for null
// before calling.
PMV_SSL_HOOKS pmv_ssl_hooks{};

void pmv_private_unix_address(PMV_SOCKADDR* address, const char* path) {
    std::memset(address, 0, sizeof *address);
    address->un.sun_family = AF_UNIX;
    // Copying one byte less than the field, after the memset, guarantees a terminator. A longer
    // path would be cut, which is why pmv_new_pipe() checks the length first.
    std::strncpy(address->un.sun_path, path, sizeof address->un.sun_path - 1);
}

// True means the path is free for a bind: nothing was there, or our old socket has been removed.
// On false the caller must not go on to bind.
bool pmv_private_unlink_stale_pipe(const PMV* object) {
    struct stat status {};
    // lstat() does not follow symbolic links, so a link that points to a socket is judged as a
    // link and left in place.
    if (lstat(object->path, &status) != 0) {
        return errno == ENOENT;
    }
    // Only a socket of ours is a leftover of an earlier run; anything else is someone's file.
    if (!S_ISSOCK(status.st_mode) || status.st_uid != geteuid()) {
        PMVL(2, object->id, "pmv_listen: %s exists and is not a socket of ours; not removing it",
             object->path);
        return false;
    }
    // ENOENT is accepted because the file may vanish between the check and the removal, and the
    // path is then free anyway.
    if (unlink(object->path) != 0 && errno != ENOENT) {
        PMVL(2, object->id, "pmv_listen: unlink(%s) failed: %s", object->path,
             pmv_socket_get_last_error_as_str());
        return false;
    }
    return true;
}

// Reads like recv(): a byte count, 0 at end of stream, or negative with errno set. A descriptor
// that came with the data is not returned but ends up in next_socket through
// take_control_message().
ssize_t pmv_private_pipe_receive(PMV* object, char* into, std::uint32_t room) {
    iovec part{into, room};
    // CMSG_SPACE includes padding: 24 bytes on 64-bit Linux, where one descriptor needs only 20. A
    // second one can therefore fit, and take_control_message() has to check the exact length. The
    // alignment is needed because the bytes are read as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor is installed, leaving no gap in which
    // a fork and exec could inherit it.
    const ssize_t received = recvmsg(object->socket, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) {
        return received;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        take_control_message(object, header);
    }
    return received;
}

// Replaces the pipe with the received socket, but only when the pipe holds no more unread bytes.
// Needs a valid next_socket. While data is left it returns with the pipe in place, so it has to be
// called again after further reads.
void pmv_private_pipe_adopt_when_drained(PMV* object) {
    read_peer_address(object, object->next_socket);
    int queued = 0;
    // SIOCINQ reports the bytes still unread. With 300 queued the switch waits, as closing the
    // pipe now would lose them.
    if (ioctl(object->socket, SIOCINQ, &queued) != 0) {
        PMVL(2, object->id, "pmv_io_cb_read(): ioctl(socket=%d,SIOCINQ) failed: %s", object->socket,
             pmv_socket_get_last_error_as_str());
        return;
    }
    if (queued > 0) {
        return;
    }
    // The watcher is stopped while its descriptor is still open; libev must not be left watching a
    // closed number that the system can hand out again.
    ev_io_stop(pmv_loop_sock, &object->io);
    mock_close(object->socket);
    object->socket = object->next_socket;
    object->socket_as_fd = object->next_socket;
    object->next_socket = -1;
    // Without a path the object counts as a network stream from here on, so its local address is
    // looked up from the new socket.
    object->path = nullptr;
    object->flags |= PMV_FLAG_IS_STREAM;
    pmv_private_init_local_addr(object);
    pmv_private_watch_reading(object);
}

PMV* pmv_new_tcp(PMV* caller, const char* local_address, std::uint16_t local_port,
                 PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read, PMV_EVENT_CLOSED closed) {
    PMV_SOCKADDR address;
    pmv_construct_address(&address, local_address, local_port);
    return pmv_new_internal(caller, &address, nullptr, PMV_FLAG_IS_STREAM, connected, read, closed);
}

PMV* pmv_new_pipe(PMV* caller, const char* path, PMV_EVENT_CONNECTED connected, PMV_EVENT_READ read,
                  PMV_EVENT_CLOSED closed) {
    const std::uint32_t caller_id = caller != nullptr ? caller->id : PMV_LOG_NO_ID;
    PMV_ASSERT(path != nullptr, caller_id, "pmv_new_pipe: path pointer is NULL");
    const std::size_t length = std::strlen(path);
    // Too long a path is fatal instead of being shortened, since a cut path would name a different
    // file.
    if (length >= PIPE_PATH_MAX) {
        PMV_FATAL(caller_id,
                  "Unix domain socket path length is %u but must be less than %u characters",
                  static_cast<unsigned>(length), static_cast<unsigned>(PIPE_PATH_MAX));
    }
    const PMV_SOCKADDR address = empty_address();
    return pmv_new_internal(caller, &address, path, PMV_FLAG_IS_STREAM, connected, read, closed);
}

// The object takes one end of the pair, and the caller gets the other through other_fd and must
// close it. The connected handler is not called from here but from the deferred event, so the
// caller already has the returned pointer when it runs.
PMV* pmv_new_socketpair(PMV* caller, int* other_fd, PMV_EVENT_CONNECTED connected,
                        PMV_EVENT_READ read, PMV_EVENT_CLOSED closed) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        PMV_FATAL(caller != nullptr ? caller->id : PMV_LOG_NO_ID, "socketpair() failed: (%d) %s",
                  errno, pmv_socket_get_last_error_as_str());
    }
    const PMV_SOCKADDR address = empty_address();
    PMV* object =
        pmv_new_internal(caller, &address, nullptr, PMV_FLAG_IS_STREAM, connected, read, closed);
    // No object means no owner for either end, so both are closed and other_fd is left untouched.
    if (object == nullptr) {
        mock_close(pair[0]);
        mock_close(pair[1]);
        return nullptr;
    }
    *other_fd = pair[1];
    object->socket = pair[0];
    object->socket_as_fd = pair[0];
    // Only the object's end is made non-blocking; the end given to the caller still blocks.
    pmv_socket_set_nonblock(pair[0], true);
    pmv_private_set_watch_events(object, pmv_io_cb_read, EV_READ, false, false);
    pmv_pool_defer_event(pmv_array, object->id, pmv_socketpair_connected_cb);
    return object;
}

void pmv_socketpair_connected_cb(void* pool, std::uint32_t id) {
    // The element goes back to the used state before the handler runs, so the handler sees an
    // ordinary object.
    pmv_pool_set_indexed_element_state(pool, id, PMV_STATE_DEFERRED, PMV_STATE_USED);
    PMV* object = pmv_from_id(id);
    if (object->in_event_connected != nullptr) {
        object->in_event_connected(object);
    }
    // The handler may have closed the object or started the watcher itself; reading is started
    // only if neither has happened.
    if (object->socket >= 0 && ev_is_active(&object->io) == 0) {
        ev_io_start(pmv_loop_sock, &object->io);
    }
}

// Accepts until the queue is empty, because one wakeup can stand for several waiting clients. A
// normal listener gets a new object per client, while a oneshot listener turns into the connection
// itself and stops after the first.
void pmv_io_cb_accept(struct ev_loop*, ev_io* watcher, int) {
    auto* listener = static_cast<PMV*>(watcher->data);
    for (;;) {
        PMV_SOCKADDR peer;
        socklen_t peer_length = sizeof peer;
        const int fd = mock_accept(listener->socket, &peer.sa, &peer_length);
        if (fd < 0) {
            const int error = errno;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                PMVL(2, listener->id, "Error accepting on socket=%d: (%d) %s", listener->socket,
                     error, pmv_socket_error_as_str(error));
            }
            return;
        }
        // Remembered in a local because the flag is cleared below but still decides at the end
        // whether to leave the loop.
        const bool oneshot = (listener->flags & PMV_FLAG_IS_ONESHOT) != 0;
        PMV* connection = listener;
        if (oneshot) {
            // The listening socket is given up first, since the same object is about to hold the
            // accepted descriptor.
            ev_io_stop(pmv_loop_sock, &listener->io);
            mock_close(listener->socket);
            listener->flags &= ~PMV_FLAG_IS_ONESHOT;
        } else {
            // The new object takes the listener's address, path and handlers; user_data is copied
            // separately below.
            connection = pmv_new_internal(listener, &listener->local_addr, listener->path,
                                          PMV_FLAG_IS_STREAM, listener->in_event_connected,
                                          listener->in_event_read, listener->in_event_closed);
            if (connection == nullptr) {
                PMVL(3, listener->id,
                     "Warning: failed to allocate a connection from socket=%d: out of connections",
                     listener->socket);
                // Without an object nothing would own the accepted descriptor. Returning leaves
                // further clients in the kernel's queue for a later wakeup.
                mock_close(fd);
                return;
            }
            connection->user_data = listener->user_data;
        }
        pmv_set_socket_options(connection, fd, 0, 0);
        connection->socket = fd;
        connection->socket_as_fd = fd;
        // A listener on a wildcard address does not know which local address the client reached;
        // the accepted socket does. Pipes have no such address and are skipped.
        if (connection->path == nullptr) {
            pmv_private_init_local_addr(connection);
        }
        std::memcpy(&connection->peer_addr, &peer, sizeof peer);
        format_stream_address(&connection->peer_addr, connection->peer_addr_string);
        pmv_private_set_watch_events(connection, pmv_io_cb_read, EV_READ, false, true);
        ++pmv_stat_total_accept;
        // With oneshot, listener and connection are the same object, so setting the flag again
        // changes nothing.
        if ((listener->flags & PMV_FLAG_IS_SSL) != 0) {
            connection->flags |= PMV_FLAG_IS_SSL;
            start_tls(connection, pmv_ssl_hooks.start_server);
        } else if (connection->in_event_connected != nullptr) {
            connection->in_event_connected(connection);
        }
        // Another round would call accept on the connected socket, which is what listener->socket
        // now holds.
        if (oneshot) {
            return;
        }
    }
}

// Starts a connect and returns without waiting. OK means only that it is under way; the outcome
// reaches pmv_io_cb_connect(), which then runs the connected or closed handler or starts TLS. The
// object must be allocated and hold no socket.
int pmv_connect_plus(PMV* object, const char* peer_address, std::uint16_t peer_port,
                     std::uint32_t receive_size, std::uint32_t send_size) {
    if (object == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "%s: connection pointer is NULL", "pmv_connect_plus");
    }
    if (pmv_pool_index_to_state(pmv_array, object->id) == PMV_STATE_FREE) {
        PMV_FATAL(object->id, "%s: connection has not been allocated (state=FREE)",
                  "pmv_connect_plus");
    }
    if (object->socket >= 0) {
        PMVL(2, object->id, "Connection is already in use (socket=%d)", object->socket);
        return PMV_RETURN_ERROR_ALREADY_CONNECTED;
    }
    // The path alone decides the kind of socket. For a pipe peer_address and peer_port are
    // ignored, which is why pmv_connect_pipe() can pass null and 0.
    const bool pipe = object->path != nullptr;
    if (pipe) {
        pmv_private_unix_address(&object->peer_addr, object->path);
        object->peer_addr_string[0] = '\0';
    } else {
        pmv_construct_address(&object->peer_addr, peer_address, peer_port);
        format_stream_address(&object->peer_addr, object->peer_addr_string);
    }
    const int fd = mock_socket(object->peer_addr.sa.sa_family, SOCK_STREAM, pipe ? 0 : IPPROTO_TCP);
    if (fd < 0) {
        PMVL(2, object->id, "error creating socket: (%d) %s", errno,
             pmv_socket_get_last_error_as_str());
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // Binding happens only if a local address or port was asked for; otherwise the kernel picks
    // both during the connect.
    if (!pipe && !is_wildcard_any_port(&object->local_addr) &&
        mock_bind(fd, &object->local_addr.sa, pmv_sockaddr_len(&object->local_addr)) != 0) {
        // Saved at once because closing the descriptor may change errno, and the choice between
        // the two results depends on it.
        const int error = errno;
        mock_close(fd);
        if (error == EADDRINUSE) {
            PMVL(3, object->id, "Can't bind to TCP addr: [%s]:%hu (%d) %s",
                 object->local_addr_string, pmv_sockaddr_port(&object->local_addr), error,
                 pmv_socket_error_as_str(error));
            return PMV_RETURN_ERROR_ADDRESS_IN_USE;
        }
        PMVL(2, object->id, "Unexpected error calling bind: (%d) %s", error,
             pmv_socket_error_as_str(error));
        return PMV_RETURN_ERROR_INTERNAL;
    }
    pmv_set_socket_options(object, fd, receive_size, send_size);
    object->socket = fd;
    object->socket_as_fd = fd;
    if (!pipe) {
        pmv_private_init_local_addr(object);
    }
    // The write watch is set before connecting, as a socket becomes writable when the attempt
    // ends, whether it worked or not. An immediate success takes the same route, so handlers do
    // not run inside this call.
    pmv_private_set_watch_events(object, pmv_io_cb_connect, EV_WRITE, false, true);
    const socklen_t length = pipe ? sizeof(sockaddr_un) : pmv_sockaddr_len(&object->peer_addr);
    // EINPROGRESS is the normal answer for a non-blocking TCP connect, so it is not treated as a
    // failure.
    if (mock_connect(fd, &object->peer_addr.sa, length) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        PMVL(2, object->id, "connect failed: (%d) %s", errno, pmv_socket_get_last_error_as_str());
        ev_io_stop(pmv_loop_sock, &object->io);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    return PMV_RETURN_OK;
}

int pmv_connect_pipe(PMV* object) {
    return pmv_connect_plus(object, nullptr, 0, 0, 0);
}

void pmv_io_cb_connect(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    int error = 0;
    socklen_t length = sizeof error;
    bool failed = false;
    // Writability alone does not mean success. SO_ERROR holds the result of the attempt: 0 if
    // connected, otherwise an error number such as ECONNREFUSED.
    if (mock_getsockopt(object->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        PMVL(2, object->id, "Failed to get error indication (socket=%d): %s", object->socket,
             pmv_socket_get_last_error_as_str());
        failed = true;
    } else if (error != 0) {
        PMVL(5, object->id, "Failed to connect to [%s]:%hu: %s", object->peer_addr_string,
             pmv_sockaddr_port(&object->peer_addr), pmv_socket_error_as_str(error));
        failed = true;
    }
    if (failed) {
        // The handler runs before pmv_close(), so it can still read the peer address and other
        // fields of the object.
        if (object->in_event_closed != nullptr) {
            object->in_event_closed(object);
        }
        pmv_close(object);
        return;
    }
    start_connection(object);
}

// Sending side of pmv_private_pipe_receive(). The receiver gets its own duplicate of fd, so the
// caller's copy stays open and remains the caller's to close. On Linux a stream socket needs at
// least one byte of real data to carry a descriptor, so length must not be 0.
int pmv_write_pipe(PMV* object, const void* data, std::uint32_t length, int fd) {
    iovec part{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // The two lengths differ on purpose: msg_controllen covers the padded space, 24 bytes on
    // 64-bit Linux, while cmsg_len below is the unpadded 20 that take_control_message() insists
    // on.
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (sendmsg(object->socket, &message, MSG_NOSIGNAL) < 0) {
        PMVL(2, object->id, "pmv_write_pipe(): Error writing to socket=%d: (%d) %s", object->socket,
             errno, pmv_socket_get_last_error_as_str());
        return PMV_RETURN_ERROR_INTERNAL;
    }
    return PMV_RETURN_OK;
}
