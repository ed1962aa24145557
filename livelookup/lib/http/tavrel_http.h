// libtavrel-http: the live-lookup service's asynchronous HTTP client. libcurl's multi-socket
// interface runs on the pmv loops (socket watchers on the socket loop, timers on the main loop).
// An instance owns a multi handle, a fixed pool of connections (each keeps its kept-alive socket
// from request to request, and runs each request on a fresh copy of its easy handle) and a fixed
// pool of requests, started first in, first out on the next idle connection. Response headers are
// kept per connection; body pieces and the final outcome go to the callback given with each
// request. An emergency timer cancels requests that libcurl fails to end past their deadline.
// Not a general HTTP library: no cookies, no redirects followed, no compressed bodies.
//
// Threads: an instance, its callbacks and its timers belong to the thread that runs the pmv main
// loop. tavrel_http_init and tavrel_http_fini run once per process, before and after every
// instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <ev.h>

inline constexpr std::uint32_t TAVREL_HTTP_EVENT_CLOSED = 1;
inline constexpr std::uint32_t TAVREL_HTTP_EVENT_RESPONSE_MORE = 3;
inline constexpr std::uint32_t TAVREL_HTTP_EVENT_RESPONSE_LAST = 4;

inline constexpr int TAVREL_HTTP_RESULT_OK = 0;
inline constexpr int TAVREL_HTTP_RESULT_OUT_OF_CONNECTIONS = -1;
inline constexpr int TAVREL_HTTP_RESULT_OUT_OF_REQUESTS = -2;
inline constexpr int TAVREL_HTTP_RESULT_OUT_OF_MEMORY = -3;
inline constexpr int TAVREL_HTTP_RESULT_INVALID_PARAMETER = -4;
inline constexpr int TAVREL_HTTP_RESULT_INTERNAL = -5;
inline constexpr int TAVREL_HTTP_RESULT_CANNOT_RESOLVE_HOST = -6;

inline constexpr std::size_t TAVREL_HTTP_HEADER_BLOCK_SIZE = 16384;
inline constexpr std::size_t TAVREL_HTTP_MAX_HEADERS = 256;
inline constexpr std::uint32_t TAVREL_HTTP_NO_REQUEST = 0xFFFFFFFF;
// The forced time-out of tavrel_http_private_enable_fake_test_timeout, in milliseconds.
inline constexpr std::uint32_t TAVREL_HTTP_FAKE_TEST_TIMEOUT_MS = 50;

// (user data, the request for data events or the connection for the final event, event,
// HTTP response code, data, length)
using TAVREL_HTTP_EVENT_CALLBACK = void (*)(std::uint64_t user_data, void* request_or_connection,
                                            std::uint32_t event, long response_code,
                                            const void* data, std::size_t length);

enum TAVREL_HTTP_PROXY_MODE : std::int32_t {
    TAVREL_HTTP_PROXY_NONE = 0,
    TAVREL_HTTP_PROXY_AUTOMATIC = 2, // libcurl's own default (the environment)
    TAVREL_HTTP_PROXY_EXPLICIT = 3,
};

struct TAVREL_HTTP_CONNECTION_SETTINGS {
    std::uint64_t reserved;
    const char* user_agent;
    double connect_timeout;  // seconds
    double transfer_timeout; // seconds
    std::int32_t proxy_mode;
    const char* proxy_address;  // with TAVREL_HTTP_PROXY_EXPLICIT
    void (*caller_hook)(void*); // not read by the client
    TAVREL_HTTP_EVENT_CALLBACK event_callback;
    std::int32_t use_ipv6;
};

// Request states: 0 free, 1 queued, 2 active. Texts and blocks are not copied: they stay valid
// until the request's final event.
struct TAVREL_HTTP_REQUEST {
    TAVREL_HTTP_CONNECTION_SETTINGS settings;
    const char* method;
    const char* url;
    const char* headers;
    std::uint32_t headers_length;
    const void* body;
    std::uint32_t body_length;
    std::uint64_t user_data;
};

struct TAVREL_HTTP_INSTANCE;
struct TAVREL_HTTP_RESOLVER;
inline constexpr std::size_t TAVREL_HTTP_MAX_HOST_LENGTH = 255;

// Connection states: 0 empty (no easy handle), 1 idle, 2 busy, 3 held (finished under a forced
// time-out).
struct TAVREL_HTTP_CONNECTION {
    TAVREL_HTTP_INSTANCE* instance;
    CURL* curl;
    ev_io io;
    std::uint32_t forced_timeout;
    std::uint32_t request_id;
    curl_slist* request_header_list;
    std::uint32_t body_sent;
    std::uint32_t event;
    long response_code;
    char header_block[TAVREL_HTTP_HEADER_BLOCK_SIZE];
    std::uint64_t header_block_used;
    std::uint16_t header_offsets[TAVREL_HTTP_MAX_HEADERS];
    std::uint16_t header_count;
    // Name resolution before the transfer: the host and port libcurl will ask for, the ticket
    // that tells the current resolution from stale ones, and the address handed to libcurl.
    char resolve_host[TAVREL_HTTP_MAX_HOST_LENGTH + 1];
    long resolve_port;
    std::uint32_t resolve_ticket;
    curl_slist* resolve_list;
};

struct TAVREL_HTTP_INSTANCE {
    CURLM* multi;
    struct ev_loop* socket_loop;
    struct ev_loop* main_loop;
    ev_timer timeout_timer;
    ev_timer emergency_timer;
    TAVREL_HTTP_CONNECTION* connection_pool;
    TAVREL_HTTP_REQUEST* request_pool;
    std::uint32_t forced_timeout; // milliseconds for the next request started; 0 = none
    TAVREL_HTTP_RESOLVER* resolver;
};

curl_version_info_data* tavrel_http_init();
void tavrel_http_fini();

TAVREL_HTTP_INSTANCE* tavrel_http_instance_new(std::uint32_t connections, std::uint32_t requests);
void tavrel_http_instance_delete(TAVREL_HTTP_INSTANCE* instance);

// The name servers this instance asks, "address:port,..." ("[v6]:port" for IPv6); by default
// the "nameserver" lines of the machine's resolver configuration. With none, every request to a
// host name ends closed. Returns 0, or -4 for a list that cannot be read (servers unchanged).
int tavrel_http_set_dns_servers(TAVREL_HTTP_INSTANCE* instance, const char* servers);

void tavrel_http_connection_default_settings(TAVREL_HTTP_CONNECTION_SETTINGS* settings);

// Queues a request and starts it when a connection is free. 0, or -2 when no request is free.
int tavrel_http_send_request(TAVREL_HTTP_INSTANCE* instance,
                             const TAVREL_HTTP_CONNECTION_SETTINGS* settings, const char* method,
                             const char* url, const void* body, std::uint32_t body_length,
                             const char* headers, std::uint32_t headers_length,
                             std::uint64_t user_data);
std::uint32_t tavrel_http_queued_requests(TAVREL_HTTP_INSTANCE* instance);
std::uint32_t tavrel_http_active_requests(TAVREL_HTTP_INSTANCE* instance);

// The value of the first stored response header named `name` (letter case ignored), cut to
// `size` bytes and NUL-terminated when shorter. Returns its length + 1, or 0 when none matches.
std::size_t tavrel_http_get_header(const TAVREL_HTTP_CONNECTION* connection, const char* name,
                                   char* buffer, std::size_t size);
void tavrel_http_process_response();
const void* tavrel_http_memmem(const void* haystack, std::size_t haystack_length,
                               const void* needle, std::size_t needle_length);
const char* tavrel_http_result_to_string(int code);

// Test support: the next request started runs under a 50 ms time-out and, when it ends, its
// connection is held without an event until tavrel_http_private_invoke_fake_test_timeout.
void tavrel_http_private_enable_fake_test_timeout(TAVREL_HTTP_INSTANCE* instance);
void tavrel_http_private_invoke_fake_test_timeout(TAVREL_HTTP_INSTANCE* instance);

// Header capture, exposed for the fuzz target: stores one header line as libcurl delivers it.
std::size_t on_http_header(char* data, std::size_t size, std::size_t count, void* connection);
// Splits a request headers block into the connection's header list.
void add_request_headers(TAVREL_HTTP_CONNECTION* connection, const char* headers,
                         std::uint32_t length);
