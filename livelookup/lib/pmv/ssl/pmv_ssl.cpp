/*
 * Drives non-blocking OpenSSL sessions as a state machine whose state is the pool state of the
 * session's slot, found through the object's ssl_id. setup_ssl_socket claims a slot and starts the
 * handshake; after that the libev callbacks look at the state and call the handshake, read, send
 * or close step again until it finishes. Handshake, read and send steps share handle_io_error,
 * which either waits for the socket or tears everything down. User callbacks can close the object
 * in the middle of a step, so ssl_id is tested again after them. Sessions need pmv_ssl_init first,
 * which in turn needs pmv_ssl_register.
 */
#include "livelookup/lib/pmv/ssl/pmv_ssl.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>

std::uint32_t pmv_ssl_total = 0;
void* pmv_ssl_array = nullptr;
SSL_CTX* pmv_ssl_ctx = nullptr;

namespace {

using WatchCallback = void (*)(struct ev_loop*, ev_io*, int);

// The pool pointer doubles as the "initialised" mark, since pmv_ssl_init sets it and pmv_ssl_fini
// clears it.
void require_init(const char* operation) {
    if (pmv_ssl_array == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "SSL: cannot call %s() before pmv_ssl_init()", operation);
    }
}

// Finds the slot by byte offset, using the element size the pool reports and not sizeof(PMV_SSL):
// with a size of 200, ssl_id 3 lies 600 bytes in. The code after each PMV_FATAL counts on it not
// returning; here a negative id would point before the pool.
PMV_SSL* session_of(const PMV* object, const char* operation) {
    require_init(operation);
    if (object->ssl_id < 0) {
        PMV_FATAL(object->id, "%s() called on non-SSL PMV", operation);
    }
    const std::uint64_t size = pmv_pool_get_element_size(pmv_ssl_array);
    return reinterpret_cast<PMV_SSL*>(static_cast<char*>(pmv_ssl_array) +
                                      static_cast<std::uint64_t>(object->ssl_id) * size);
}

// Does no check of its own, so callers must know that ssl_id is not negative. An id of -1 would be
// cast to index 4294967295.
std::uint32_t state_of(const PMV* object) {
    return pmv_pool_index_to_state(pmv_ssl_array, static_cast<std::uint32_t>(object->ssl_id));
}

// Gives "?" for a state without a name, because the result is printed with %s, which must not get
// a null pointer.
const char* state_name(std::uint32_t state) {
    const char* name = pmv_ssl_state_to_string(state);
    return name != nullptr ? name : "?";
}

// Staying in the same state is normal, for example when an ESTABLISHED session runs out of input
// again, and then the pool is not touched.
void move_to(const PMV* object, std::uint32_t state) {
    const std::uint32_t current = state_of(object);
    if (current != state) {
        pmv_pool_set_indexed_element_state(
            pmv_ssl_array, static_cast<std::uint32_t>(object->ssl_id), current, state);
    }
}

void watch(PMV* object, WatchCallback callback, int events) {
    pmv_private_set_watch_events(object, callback, events, true, true);
}

// A paused session is not watched: its unread bytes would keep the socket readable, and libev
// would call back again and again with nowhere to put the data.
void watch_reading(PMV* object) {
    if (!session_of(object, "watch_reading")->stopped) {
        watch(object, pmv_ssl_io_cb_read, EV_READ);
    }
}

// Ends the session but leaves the socket open, because SSL_set_fd does not hand the descriptor
// over to OpenSSL. Callers follow up with pmv_close.
void free_session(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_free");
    if (session->conn == nullptr) {
        PMV_FATAL(object->id, "Attempt to free an already-free SSL socket");
    }
    SSL_free(session->conn);
    // Drops the reference that handshake took with SSL_get1_peer_certificate. On server sessions
    // the pointer is null, which X509_free accepts.
    X509_free(session->peer_certificate);
    session->conn = nullptr;
    session->peer_certificate = nullptr;
    // The state must change before ssl_id is reset, since move_to finds the slot through ssl_id.
    move_to(object, PMV_SSL_STATE_FREE);
    object->ssl_id = -1;
}

// Only peeks, so the error stays queued until someone clears it. The view covers the caller's
// buffer, which ERR_error_string_n ends with a NUL, so its data() can go straight to %s.
std::string_view first_error_text(char* text, std::size_t size) {
    ERR_error_string_n(ERR_peek_error(), text, size);
    return text;
}

// Turns an OpenSSL result into a wait (IN_PROGRESS, watching the wanted direction in the given
// state) or a failure that ends the session and closes the object.
int handle_io_error(PMV* object, int returned, const char* operation, const char* call,
                    std::uint32_t read_wait_state, std::uint32_t write_wait_state) {
    PMV_SSL* session = session_of(object, operation);
    // SSL_get_error also looks at this thread's error queue, so callers clear the queue just
    // before their SSL call and come here right after it. A leftover entry could turn a plain wait
    // into a fatal error.
    const int error = SSL_get_error(session->conn, returned);
    // The direction OpenSSL wants need not match the operation. pmv_ssl_read passes ESTABLISHED
    // and READING: wanting input is its idle state, while wanting to write parks it in READING
    // until the write callback repeats the read.
    if (error == SSL_ERROR_WANT_READ) {
        move_to(object, read_wait_state);
        watch(object, pmv_ssl_io_cb_read, EV_READ);
        return PMV_RETURN_IN_PROGRESS;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        move_to(object, write_wait_state);
        watch(object, pmv_ssl_io_cb_write, EV_WRITE);
        return PMV_RETURN_IN_PROGRESS;
    }
    char text[256];
    int result = PMV_RETURN_ERROR_INTERNAL;
    // The peer sent its close notification, so this is an orderly end of the stream and nothing is
    // logged.
    if (error == SSL_ERROR_ZERO_RETURN) {
        result = PMV_RETURN_END_OF_FILE;
    } else if (error == SSL_ERROR_SYSCALL) {
        result = PMV_RETURN_ERROR_WRITE_FAILED;
        // An empty queue means the failure came from the socket itself, so OpenSSL has no text to
        // log.
        if (ERR_peek_error() != 0) {
            PMVL(3, object->id, "%s(): %s(): SSL error %s", operation, call,
                 first_error_text(text, sizeof text).data());
        }
    } else if (error == SSL_ERROR_SSL) {
        PMVL(3, object->id, "%s(): %s() error: %s", operation, call,
             first_error_text(text, sizeof text).data());
    } else {
        PMVL(3, object->id, "%s(): %s(): returned unknown SSL error", operation, call);
    }
    ERR_clear_error();
    free_session(object);
    // The callback is copied before pmv_close, so the call below does not depend on what the
    // object holds afterwards. The session is freed earlier still, so pmv_close sees ssl_id -1.
    const PMV_EVENT_CLOSED closed = object->in_event_closed;
    pmv_close(object);
    if (closed != nullptr) {
        closed(object);
    }
    return result;
}

// Cuts long names to 41 characters plus the NUL, and stores an empty string for null.
void copy_name(char* into, const char* name) {
    std::snprintf(into, PMV_SSL_NAME_SIZE, "%s", name != nullptr ? name : "");
}

// Runs once from setup_ssl_socket and again from either I/O callback until SSL_do_handshake
// returns 1. Both wait states are CONNECTED, so each retry passes the state check.
int handshake(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_handshake");
    const std::uint32_t state = state_of(object);
    if (state != PMV_SSL_STATE_CONNECTED) {
        PMV_FATAL(object->id, "%s: SSL is in unexpected state '%s'", "pmv_ssl_handshake",
                  state_name(state));
    }
    ERR_clear_error();
    const int returned = SSL_do_handshake(session->conn);
    if (returned != 1) {
        return handle_io_error(object, returned, "pmv_ssl_handshake", "SSL_do_handshake",
                               PMV_SSL_STATE_CONNECTED, PMV_SSL_STATE_CONNECTED);
    }
    move_to(object, PMV_SSL_STATE_ESTABLISHED);
    // Only client sessions fill these fields. On a server they keep the zeroes from
    // setup_ssl_socket, so verified stays 0 and the certificate queries return 0.
    if (session->mode == PMV_SSL_MODE_CLIENT) {
        session->verified = SSL_get_verify_result(session->conn) == X509_V_OK ? 1 : 0;
        session->peer_certificate = SSL_get1_peer_certificate(session->conn);
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(session->conn);
    copy_name(session->cipher, SSL_CIPHER_get_name(cipher));
    int bits = 0;
    SSL_CIPHER_get_bits(cipher, &bits);
    session->cipher_bits = static_cast<std::uint32_t>(bits);
    copy_name(session->version, SSL_get_version(session->conn));
    // The last handshake step may have been waiting for writability, so the read watcher is put in
    // place before the user hears of the connection.
    watch_reading(object);
    // This callback may close the object or start a send that has to wait. The condition below
    // therefore tests ssl_id first, then the state, before it touches the session again.
    if (object->in_event_connected != nullptr) {
        object->in_event_connected(object);
    }
    // Data that came with the last handshake flight sits in the session, not on the socket.
    if (object->ssl_id >= 0 && state_of(object) == PMV_SSL_STATE_ESTABLISHED &&
        SSL_has_pending(session->conn) != 0) {
        pmv_ssl_read(object);
    }
    return PMV_RETURN_OK;
}

// Returns PMV_RETURN_OK if the handshake finished at once, PMV_RETURN_IN_PROGRESS if the callbacks
// will finish it, PMV_RETURN_NO_UNUSED_ELEMENTS if no slot was free, or the error with which the
// handshake closed the object.
int setup_ssl_socket(PMV* object, std::uint32_t mode, const char* operation) {
    require_init(operation);
    if ((object->flags & PMV_FLAG_IS_STREAM) == 0) {
        PMV_FATAL(object->id, "PMV is not a stream: cannot enable SSL");
    }
    object->flags |= PMV_FLAG_IS_SSL;
    // Finding a FREE slot and marking it CONNECTED is one pool call. An id at or above
    // pmv_ssl_total means that no slot was free; with a total of 150, valid ids are 0 to 149.
    const std::uint32_t id = pmv_pool_set_oldest_element_state(pmv_ssl_array, PMV_SSL_STATE_FREE,
                                                               PMV_SSL_STATE_CONNECTED);
    if (id >= pmv_ssl_total) {
        PMVL(3, object->id,
             "setup_ssl_socket: Warning: ran out of SSL connections; SSL concurrency too high");
        object->flags &= ~PMV_FLAG_IS_SSL; // stays open without TLS; the caller decides
        return PMV_RETURN_NO_UNUSED_ELEMENTS;
    }
    object->ssl_id = static_cast<std::int32_t>(id);
    PMV_SSL* session = session_of(object, operation);
    // The slot may have served an earlier session, whose stopped flag, verified result and names
    // must not show up in this one.
    std::memset(session, 0, sizeof *session);
    session->conn = SSL_new(pmv_ssl_ctx);
    if (session->conn == nullptr) {
        PMV_FATAL(object->id, "Failed to create new SSL connection: %lu", ERR_get_error());
    }
    if (SSL_set_fd(session->conn, object->socket) != 1) {
        PMV_FATAL(object->id, "Failed to set SSL file descriptor: %lu", ERR_get_error());
    }
    session->mode = mode;
    if (mode == PMV_SSL_MODE_CLIENT) {
        // The server must prove it is the address we connected to, with a chain we trust.
        SSL_set_verify(session->conn, SSL_VERIFY_PEER, nullptr);
        // Has to be set before the handshake, because OpenSSL compares the address while it
        // verifies the chain. It looks at the IP entries in the certificate's alternative names,
        // not at the common name.
        if (object->peer_addr_string[0] != '\0') {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->conn), object->peer_addr_string);
        }
        SSL_set_connect_state(session->conn);
    } else {
        SSL_set_accept_state(session->conn);
    }
    watch(object, pmv_ssl_io_cb_read, EV_READ);
    return handshake(object);
}

// Resumes a queue that had to wait, then reports its completion. If the send failed,
// handle_io_error has already closed the object and ssl_id is negative, so out_event_written is
// not called.
void continue_sending(PMV* object) {
    const int result = pmv_ssl_send_buffers(object);
    if (result != PMV_RETURN_IN_PROGRESS && object->ssl_id >= 0) {
        const PMV_EVENT_WRITTEN written = object->out_event_written;
        // Cleared before the call, so the callback can start another send and set a new
        // out_event_written without losing it here.
        object->out_event_written = nullptr;
        if (written != nullptr) {
            written(object, result);
        }
    }
}

// Without a session there is no slot to read a state from, so a negative ssl_id is reported as
// FREE.
void unhandled(const PMV* object, const char* callback) {
    PMV_FATAL(object->id, "Unhandled %s() in state %s", callback,
              state_name(object->ssl_id >= 0 ? state_of(object) : PMV_SSL_STATE_FREE));
}

int start_client(PMV* object) {
    return pmv_ssl_connect(object);
}
int start_server(PMV* object) {
    return pmv_ssl_accept(object);
}

} // namespace

const char* pmv_ssl_state_to_string(std::uint32_t state) {
    switch (state) {
    case PMV_SSL_STATE_FREE:
        return "FREE";
    case PMV_SSL_STATE_CONNECTED:
        return "CONNECTED";
    case PMV_SSL_STATE_ESTABLISHED:
        return "ESTABLISHED";
    case PMV_SSL_STATE_READING:
        return "READING";
    case PMV_SSL_STATE_WRITING:
        return "WRITING";
    default:
        return nullptr;
    }
}

// Counts add up: calls with 100 and 50 give a pool of 150 sessions. Register before pmv_ssl_init,
// which sizes the pool once.
void pmv_ssl_register(std::uint32_t count) {
    pmv_ssl_total += count;
}

void pmv_ssl_instrument_memory_functions() {
    if (pmv_ssl_array != nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "%s() called after pmv_ssl_init() -- too late!",
                  "pmv_ssl_instrument_memory_functions");
    }
}

// Set-up failures go to PMV_FATAL and are not returned. A second call changes nothing, even with
// other files, and returns PMV_RETURN_WARN_ALREADY_INITIALIZED.
int pmv_ssl_init(const char* certificate_file, const char* key_file, const char* ca_file,
                 const char* ca_directory) {
    if (pmv_ssl_array != nullptr) {
        return PMV_RETURN_WARN_ALREADY_INITIALIZED;
    }
    PMV_ASSERT(pmv_ssl_total > 0, PMV_LOG_NO_ID,
               "pmv_ssl_init: pmv_ssl_register() must be called before pmv_ssl_init()");
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    static_cast<void>(
        std::signal(SIGPIPE, SIG_IGN)); // OpenSSL writes to the socket without MSG_NOSIGNAL

    pmv_ssl_array = pmv_pool_new("pmv_ssl_pool", pmv_ssl_total, sizeof(PMV_SSL), 6, 0);
    pmv_pool_set_state_to_string(pmv_ssl_array, pmv_ssl_state_to_string);

    pmv_ssl_ctx = SSL_CTX_new(TLS_method());
    if (pmv_ssl_ctx == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "Failed to create SSL context: %lu", ERR_get_error());
    }
    SSL_CTX_set_min_proto_version(pmv_ssl_ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(pmv_ssl_ctx, SSL_OP_NO_COMPRESSION);
    // With partial writes on, SSL_write may accept just part of a buffer, which the loop in
    // pmv_ssl_send_buffers is built for. Releasing buffers saves memory on idle sessions.
    SSL_CTX_set_mode(pmv_ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);

    char text[256];
    if (certificate_file != nullptr &&
        SSL_CTX_use_certificate_chain_file(pmv_ssl_ctx, certificate_file) != 1) {
        PMV_FATAL(PMV_LOG_NO_ID, "Failed to set SSL context's certificate file '%s': %s",
                  certificate_file, first_error_text(text, sizeof text).data());
    }
    // Loaded after the certificate, so OpenSSL can compare the two and refuse a key that does not
    // belong to it.
    if (key_file != nullptr &&
        SSL_CTX_use_PrivateKey_file(pmv_ssl_ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        PMV_FATAL(PMV_LOG_NO_ID, "Failed to set SSL context's PrivateKey file '%s': %s", key_file,
                  first_error_text(text, sizeof text).data());
    }
    // One of the two is enough: a ca_file with a null ca_directory goes to
    // SSL_CTX_load_verify_locations as it is. Only when both are null are the default paths used.
    const bool loaded = ca_file != nullptr || ca_directory != nullptr
                            ? SSL_CTX_load_verify_locations(pmv_ssl_ctx, ca_file, ca_directory) == 1
                            : SSL_CTX_set_default_verify_paths(pmv_ssl_ctx) == 1;
    if (!loaded) {
        PMV_FATAL(PMV_LOG_NO_ID,
                  "Failed to set SSL context's verify locations dir='%s' file='%s': %s",
                  ca_directory != nullptr ? ca_directory : "", ca_file != nullptr ? ca_file : "",
                  first_error_text(text, sizeof text).data());
    }
    // Servers ask for no client certificate; client sessions turn verification on for themselves.
    SSL_CTX_set_verify(pmv_ssl_ctx, SSL_VERIFY_NONE, nullptr);
    PMVL(5, PMV_LOG_NO_ID, "OpenSSL version %s", OpenSSL_version(OPENSSL_VERSION));

    // Filled in last, because the functions behind these hooks need both the pool and the context.
    pmv_ssl_hooks.start_client = start_client;
    pmv_ssl_hooks.start_server = start_server;
    pmv_ssl_hooks.send_buffers = pmv_ssl_send_buffers;
    pmv_ssl_hooks.close = pmv_ssl_close;
    pmv_ssl_hooks.reading_stopped = pmv_ssl_private_stop_reading_buffer_full;
    pmv_ssl_hooks.restart_reading = pmv_ssl_private_restart_reading_buffer_drained;
    return PMV_RETURN_OK;
}

void pmv_ssl_fini() {
    SSL_CTX_free(pmv_ssl_ctx);
    pmv_ssl_ctx = nullptr;
    // The pool goes too, so set-up can run again; sessions must all be closed by now.
    if (pmv_ssl_array != nullptr) {
        pmv_pool_delete(pmv_ssl_array);
        pmv_ssl_array = nullptr;
    }
    // A later pmv_ssl_init needs new pmv_ssl_register calls first, since it asserts that the total
    // is above zero.
    pmv_ssl_total = 0;
    pmv_ssl_hooks = PMV_SSL_HOOKS{};
}

// Only marks the object. The slot is claimed later, in setup_ssl_socket, which sets the same flag
// itself.
void pmv_ssl_enable(PMV* object) {
    if ((object->flags & PMV_FLAG_IS_STREAM) == 0) {
        PMV_FATAL(object->id, "PMV is not a stream: cannot enable SSL");
    }
    object->flags |= PMV_FLAG_IS_SSL;
}

int pmv_ssl_connect(PMV* object) {
    return setup_ssl_socket(object, PMV_SSL_MODE_CLIENT, "pmv_ssl_connect");
}

int pmv_ssl_accept(PMV* object) {
    return setup_ssl_socket(object, PMV_SSL_MODE_SERVER, "pmv_ssl_accept");
}

// Reads until OpenSSL has nothing more, so the usual result is PMV_RETURN_IN_PROGRESS from
// handle_io_error. PMV_RETURN_OK means that the loop stopped early: reading is paused, or the
// reader closed the object or changed the session's state.
int pmv_ssl_read(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_read");
    const std::uint32_t state = state_of(object);
    if (state != PMV_SSL_STATE_ESTABLISHED && state != PMV_SSL_STATE_READING) {
        PMV_FATAL(object->id, "%s() in unexpected state %s", "pmv_ssl_read", state_name(state));
    }
    while (!session->stopped) {
        // Relies on in_total never exceeding PMV_BUF_SIZE, as the subtraction is unsigned. With a
        // 4096-byte buffer holding 4000 bytes, 96 are asked for.
        const std::uint32_t room = PMV_BUF_SIZE - object->in_total;
        // SSL_read with a length of 0 could not make progress, so reading pauses until
        // pmv_event_deferred_ssl_restart_reading clears the flag.
        if (room == 0) {
            ev_io_stop(pmv_loop_sock, &object->io);
            session->stopped = 1;
            break;
        }
        ERR_clear_error();
        const int got =
            SSL_read(session->conn, object->in_buf + object->in_total, static_cast<int>(room));
        if (got <= 0) {
            return handle_io_error(object, got, "pmv_ssl_read", "SSL_read",
                                   PMV_SSL_STATE_ESTABLISHED, PMV_SSL_STATE_READING);
        }
        // The read that waited for writability has succeeded. Without going back to the read
        // watcher, the write callback would fire in ESTABLISHED, a state it treats as fatal.
        if (state_of(object) == PMV_SSL_STATE_READING) {
            move_to(object, PMV_SSL_STATE_ESTABLISHED);
            watch_reading(object);
        }
        std::uint32_t unlimited = UINT_MAX;
        pmv_private_handle_read_data(object, static_cast<std::uint32_t>(got), &unlimited);
        // The reader may have closed the object or started a send that owns the watcher now.
        if (object->ssl_id < 0 || state_of(object) != PMV_SSL_STATE_ESTABLISHED) {
            break;
        }
    }
    return PMV_RETURN_OK;
}

// Sends from the head of the list until it is empty or OpenSSL has to wait. On a wait the
// unfinished buffer stays at the head, so the retry from continue_sending offers the same data
// again.
int pmv_ssl_send_buffers(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_send_buffers");
    const std::uint32_t state = state_of(object);
    if (state != PMV_SSL_STATE_ESTABLISHED && state != PMV_SSL_STATE_WRITING) {
        PMV_FATAL(object->id, "pmv_ssl_send_buffers() in unexpected state %s", state_name(state));
    }
    while (auto* buffer = static_cast<PMV_BUFFER*>(pmv_list_peek_head(&object->send_list))) {
        const auto left = static_cast<int>(pmv_buffer_length(buffer));
        ERR_clear_error();
        const int written = SSL_write(session->conn, pmv_buffer_get_data(buffer), left);
        if (written <= 0) {
            return handle_io_error(object, written, "pmv_ssl_send_buffers", "SSL_write",
                                   PMV_SSL_STATE_WRITING, PMV_SSL_STATE_WRITING);
        }
        // A finished buffer leaves the list before it is consumed, because consuming can run its
        // owner's code, which may even close the object. After a partial write, say 16384 of 40000
        // bytes, it stays at the head and the next pass sends the remaining 23616.
        if (written == left) {
            pmv_list_remove(&object->send_list, buffer);
        }
        pmv_buffer_consume(buffer, static_cast<std::uint32_t>(written));
        if (object->ssl_id < 0) {
            return PMV_RETURN_OK; // the buffer's owner closed the object
        }
    }
    if (state_of(object) == PMV_SSL_STATE_WRITING) {
        move_to(object, PMV_SSL_STATE_ESTABLISHED);
    }
    watch_reading(object);
    // Bytes already inside OpenSSL cause no socket event, so a deferred event has to fetch them.
    // The stopped flag is set because that event asserts it, and it also keeps pmv_ssl_read from
    // running before then.
    if (SSL_has_pending(session->conn) != 0 && !session->stopped) {
        pmv_pool_defer_event(pmv_array, object->id, pmv_event_deferred_ssl_restart_reading);
        session->stopped = 1;
    }
    return PMV_RETURN_OK;
}

// May run several times for one close: while the notification cannot go out, the session waits in
// SHUTDOWN and the I/O callbacks call back in here. The object stays open until the last pass
// reaches pmv_close.
int pmv_ssl_close(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_close");
    const std::uint32_t state = state_of(object);
    if (state == PMV_SSL_STATE_ESTABLISHED || state == PMV_SSL_STATE_SHUTDOWN) {
        ERR_clear_error();
        const int returned = SSL_shutdown(session->conn);
        // A result of 0 means that our close notification is sent but the peer's has not arrived.
        // That counts as done, so closing does not wait for the peer.
        if (returned < 0) {
            const int error = SSL_get_error(session->conn, returned);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                move_to(object, PMV_SSL_STATE_SHUTDOWN);
                const bool wants_read = error == SSL_ERROR_WANT_READ;
                watch(object, wants_read ? pmv_ssl_io_cb_read : pmv_ssl_io_cb_write,
                      wants_read ? EV_READ : EV_WRITE);
                return PMV_RETURN_IN_PROGRESS;
            }
        }
        ERR_clear_error();
    } else {
        PMVL(3, object->id, "SSL shutdown: cannot shutdown in state %s; doing an unclean shutdown",
             state_name(state));
    }
    // Freeing sets ssl_id to -1, so pmv_close gets an object that no longer has a session.
    free_session(object);
    return pmv_close(object);
}

// Hands out pointers into the pool slot, not copies. The values are zero or empty until the
// handshake completes, and once the session ends the slot may be cleared and reused by another
// one.
void pmv_ssl_get_info(PMV* object, std::uint32_t** verified, char** cipher, std::uint32_t** bits,
                      char** version) {
    PMV_SSL* session = session_of(object, "pmv_ssl_get_info");
    *verified = &session->verified;
    *cipher = session->cipher;
    *bits = &session->cipher_bits;
    *version = session->version;
}

namespace {

// Returns the length without the NUL, or 0 if the entry is missing or empty. Long values are cut
// to fit: "example.com" with a size of 8 gives "example" and returns 7.
std::size_t name_entry(X509_NAME* name, int nid, char* buffer, std::size_t size) {
    if (name == nullptr || size == 0) {
        return 0;
    }
    const int length = X509_NAME_get_text_by_NID(name, nid, buffer, static_cast<int>(size));
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

} // namespace

// Returns 0 on server sessions and before the handshake completes, as no certificate is stored
// then. The buffer is left unwritten in that case.
std::size_t pmv_ssl_get_peer_CN(PMV* object, char* buffer, std::size_t size) {
    PMV_SSL* session = session_of(object, "pmv_ssl_get_peer_CN");
    if (session->peer_certificate == nullptr) {
        return 0;
    }
    return name_entry(X509_get_subject_name(session->peer_certificate), NID_commonName, buffer,
                      size);
}

std::size_t pmv_ssl_get_peer_issuer(PMV* object, char* buffer, std::size_t size) {
    PMV_SSL* session = session_of(object, "pmv_ssl_get_peer_issuer");
    if (session->peer_certificate == nullptr) {
        return 0;
    }
    X509_NAME* issuer = X509_get_issuer_name(session->peer_certificate);
    // Takes the first name that is present, so an issuer with only an organisation name is found
    // on the third try.
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        if (const std::size_t length = name_entry(issuer, nid, buffer, size); length > 0) {
            return length;
        }
    }
    return 0;
}

// Gives 0 before pmv_ssl_init too, so 0 alone does not prove that all sessions are in use.
std::uint32_t pmv_ssl_diag_get_free_count() {
    return pmv_ssl_array == nullptr
               ? 0
               : pmv_pool_get_number_in_state(pmv_ssl_array, PMV_SSL_STATE_FREE);
}

// Sets only the flag and leaves the watcher alone. The loop in pmv_ssl_read tests the flag before
// each further read.
void pmv_ssl_private_stop_reading_buffer_full(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_private_stop_reading_buffer_full");
    PMV_ASSERT(!session->stopped, object->id, "SSL reading stopped twice");
    session->stopped = 1;
}

// The stopped flag stays set until the deferred event runs, so a second call before that finds the
// object already deferred and adds no other event.
void pmv_ssl_private_restart_reading_buffer_drained(PMV* object) {
    PMV_SSL* session = session_of(object, "pmv_ssl_private_restart_reading_buffer_drained");
    if (session->stopped && !pmv_pool_deferred(pmv_array, object->id)) {
        pmv_pool_defer_event(pmv_array, object->id, pmv_event_deferred_ssl_restart_reading);
    }
}

void pmv_event_deferred_ssl_restart_reading(void* pool, std::uint32_t id) {
    // Takes the object out of the deferred state first, so that the read below can lead to a new
    // deferral.
    pmv_pool_set_indexed_element_state(pool, id, PMV_STATE_DEFERRED, PMV_STATE_USED);
    PMV* object = pmv_from_id(id);
    // The session may have ended between the deferral and this event; then there is nothing to
    // restart.
    if (object->ssl_id < 0) {
        return;
    }
    PMV_SSL* session = session_of(object, "pmv_event_deferred_ssl_restart_reading");
    PMV_ASSERT(session->stopped, object->id, "SSL reading restarted while not stopped");
    session->stopped = 0;
    const std::uint32_t state = state_of(object);
    // In WRITING, clearing the flag is enough: pmv_ssl_send_buffers goes back to reading once the
    // queue is empty.
    if (state == PMV_SSL_STATE_ESTABLISHED || state == PMV_SSL_STATE_READING) {
        watch_reading(object);
        // Reads at once instead of waiting for the watcher, since the remaining data may already
        // be inside OpenSSL, where libev cannot see it.
        pmv_ssl_read(object);
    }
}

void pmv_ssl_io_cb_read(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    if (object->ssl_id < 0) {
        unhandled(object, "pmv_ssl_io_cb_read");
    }
    switch (state_of(object)) {
    case PMV_SSL_STATE_CONNECTED:
        handshake(object);
        return;
    case PMV_SSL_STATE_ESTABLISHED:
    case PMV_SSL_STATE_READING:
        pmv_ssl_read(object);
        return;
    // SSL_write can need input from the peer before it goes on, so a readable socket may be what
    // the send queue waits for.
    case PMV_SSL_STATE_WRITING:
        continue_sending(object);
        return;
    case PMV_SSL_STATE_SHUTDOWN:
        pmv_ssl_close(object);
        return;
    default:
        unhandled(object, "pmv_ssl_io_cb_read");
    }
}

// ESTABLISHED has no case here, because writability is watched only while a step waits for it.
// Every step that completes must therefore leave the write watcher behind.
void pmv_ssl_io_cb_write(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    if (object->ssl_id < 0) {
        unhandled(object, "pmv_ssl_io_cb_write");
    }
    switch (state_of(object)) {
    case PMV_SSL_STATE_CONNECTED:
        handshake(object);
        return;
    case PMV_SSL_STATE_READING:
        pmv_ssl_read(object);
        return;
    case PMV_SSL_STATE_WRITING:
        continue_sending(object);
        return;
    case PMV_SSL_STATE_SHUTDOWN:
        pmv_ssl_close(object);
        return;
    default:
        unhandled(object, "pmv_ssl_io_cb_write");
    }
}
