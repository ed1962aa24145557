// TLS over pmv stream objects, on OpenSSL. Sessions are elements of the pool "pmv_ssl_pool",
// sized by pmv_ssl_register calls before pmv_ssl_init. An object marked with pmv_ssl_enable gets
// a session when its connection is established (client) or accepted (server); from then on its
// reads, send queue and close go through the session. Client sessions verify the server's
// chain against the configured trust locations and its certificate against the address they
// connected to; TLS 1.2 is the oldest version spoken.
// Not here: the socket objects themselves (pmv.h), certificate management.
//
// Threads: like the objects, every session belongs to the thread of the main loop.
#pragma once

#include "livelookup/lib/pmv/socket/pmv.h"

#include <cstdint>
#include <openssl/ssl.h>

inline constexpr std::uint32_t PMV_SSL_STATE_FREE = 0;
inline constexpr std::uint32_t PMV_SSL_STATE_CONNECTED = 1;   // handshake in progress
inline constexpr std::uint32_t PMV_SSL_STATE_ESTABLISHED = 2; // idle or reading
inline constexpr std::uint32_t PMV_SSL_STATE_READING = 3;     // a read waits for writability
inline constexpr std::uint32_t PMV_SSL_STATE_WRITING = 4;     // the send queue waits
inline constexpr std::uint32_t PMV_SSL_STATE_SHUTDOWN = 5;    // close notification waits

inline constexpr std::uint32_t PMV_SSL_MODE_CLIENT = 1;
inline constexpr std::uint32_t PMV_SSL_MODE_SERVER = 2;
inline constexpr std::size_t PMV_SSL_NAME_SIZE = 42;

struct PMV_SSL {
    SSL* conn;
    X509* peer_certificate; // client sessions
    std::uint8_t stopped;   // reading paused: the object's receive buffer is full
    std::uint32_t mode;
    std::uint32_t verified;
    char cipher[PMV_SSL_NAME_SIZE];
    std::uint32_t cipher_bits;
    char version[PMV_SSL_NAME_SIZE];
};

extern std::uint32_t pmv_ssl_total;
extern void* pmv_ssl_array;
extern SSL_CTX* pmv_ssl_ctx;

void pmv_ssl_register(std::uint32_t count);
// certificate and key (PEM) are what a server presents; null for clients only. With neither CA
// file nor CA directory, the system's trust store is used.
int pmv_ssl_init(const char* certificate_file, const char* key_file, const char* ca_file,
                 const char* ca_directory);
void pmv_ssl_fini();
void pmv_ssl_instrument_memory_functions();
void pmv_ssl_enable(PMV* object);
int pmv_ssl_connect(PMV* object);
int pmv_ssl_accept(PMV* object);
int pmv_ssl_read(PMV* object);
int pmv_ssl_send_buffers(PMV* object);
int pmv_ssl_close(PMV* object);
void pmv_ssl_get_info(PMV* object, std::uint32_t** verified, char** cipher, std::uint32_t** bits,
                      char** version);
std::size_t pmv_ssl_get_peer_CN(PMV* object, char* buffer, std::size_t size);
std::size_t pmv_ssl_get_peer_issuer(PMV* object, char* buffer, std::size_t size);
std::uint32_t pmv_ssl_diag_get_free_count();
const char* pmv_ssl_state_to_string(std::uint32_t state);
void pmv_ssl_private_stop_reading_buffer_full(PMV* object);
void pmv_ssl_private_restart_reading_buffer_drained(PMV* object);
void pmv_event_deferred_ssl_restart_reading(void* pool, std::uint32_t id);
void pmv_ssl_io_cb_read(struct ev_loop* loop, ev_io* watcher, int revents);
void pmv_ssl_io_cb_write(struct ev_loop* loop, ev_io* watcher, int revents);
