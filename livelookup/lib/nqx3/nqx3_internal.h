// The lookup service's state shared by its source files: the request slot and HTTP batch
// records, the pools, the DNS id table, the HTTP and race state, and the internal operations
// each file offers the others (client side, service loop, DNS and HTTP transports, snooze).
// Not a public interface: the daemon's facade uses nqx3.h only.
//
// Threads: the request pool and the DNS-id pool are locked (client threads and the service
// thread meet there); the snooze state has its own spinlock; everything else belongs to the
// service thread. Lock order: the request pool's lock is never held while another is taken.
#pragma once

#include "livelookup/lib/http/tavrel_http.h"
#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/nqx3/nqx3.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <atomic>
#include <cstdint>
#include <ev.h>

inline constexpr std::uint32_t NQX3_TRANSPORT_DNS = 0;
inline constexpr std::uint32_t NQX3_TRANSPORT_HTTP = 1;
inline constexpr std::uint32_t NQX3_TRANSPORT_RACE = 2;
inline constexpr std::uint32_t NQX3_SAVED_ANSWER_NONE = 65;

// One request slot (an element of "nqx3-request-pool").
struct NQX3_REQUEST {
    std::uint32_t request_type;
    void* user_token;
    void* user_data;
    nqx2_encoded_query query;
    char saved_answer[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t saved_answer_length;
    std::uint32_t result;
    char answer[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t answer_length;
    std::uint32_t context;
    std::uint32_t dns_retry_count;
    std::uint32_t transport;
};

// An element of "request_to_dns_contexts": one DNS message id a request owns and where its
// datagram went, so that only that address and port may answer it.
struct NQX3_DNS_QUERY {
    std::uint32_t query_id;
    PMV_SOCKADDR destination;
};

// An entry of the DNS id table.
struct NQX3_DNS_ID_ENTRY {
    bool in_use;
    std::uint32_t request;
    std::uint32_t context_dns;
    std::uint32_t query; // index in "request_to_dns_contexts"
};
inline constexpr std::uint32_t NQX3_DNS_ID_COUNT = 65536;

inline constexpr std::uint32_t NQX3_HTTP_BATCH_MAXIMUM = 20;
inline constexpr std::uint32_t NQX3_HTTP_URL_SIZE = 1024;
inline constexpr std::uint32_t NQX3_HTTP_RESPONSE_SIZE = 5160;
inline constexpr std::uint32_t NQX3_HTTP_PREFIX_SIZE = 255;
inline constexpr std::uint32_t NQX3_HTTP_PROXY_ADDRESS_SIZE = 255;
inline constexpr std::uint32_t NQX3_HTTP_INSTANCE_COUNT = 10;

enum NQX3_BATCH_STATE : std::uint32_t {
    NQX3_BATCH_FREE = 0,
    NQX3_BATCH_FILLING = 1,
    NQX3_BATCH_SENT = 2,
};
enum NQX3_INSTANCE_STATE : std::uint32_t {
    NQX3_INSTANCE_FREE = 0,
    NQX3_INSTANCE_CURRENT = 1,
    NQX3_INSTANCE_RETIRED = 2,
};

struct NQX3_HTTP_BATCH_ENTRY {
    std::uint32_t request;
    std::uint32_t context_dns;
};

// An element of "http-batches".
struct NQX3_HTTP_BATCH {
    NQX3_HTTP_BATCH_ENTRY entries[NQX3_HTTP_BATCH_MAXIMUM];
    void* token;
    double timeout;
    char url[NQX3_HTTP_URL_SIZE];
    std::uint32_t url_length;
    std::uint32_t request_count;
    char response[NQX3_HTTP_RESPONSE_SIZE];
    std::uint32_t response_length;
};

struct NQX3_RACE {
    bool in_progress;
    bool first_horse_done;
    bool official_answered;
    std::uint32_t official;
    std::uint32_t dns_horse;
    std::uint32_t http_horse;
    bool last_http_succeeded; // NO at start
    bool last_http_failed;    // YES at start
    bool dns_horse_succeeded;
};

struct NQX3_HTTP_STATE {
    char prefix[NQX3_HTTP_PREFIX_SIZE + 1];
    std::uint32_t prefix_length;
    std::atomic<bool> prefix_rebuild{true};
    std::atomic<bool> renew{false};
    std::atomic<bool> proxy_address_changed{false};
    TAVREL_HTTP_INSTANCE** instances; // "nqx3-http-instance-pool"
    std::uint32_t current;            // index of the current instance, or NQX3_NO_REQUEST
    TAVREL_HTTP_CONNECTION_SETTINGS settings;
    char proxy_address[NQX3_HTTP_PROXY_ADDRESS_SIZE + 1];
    std::uint32_t use_http;
    std::uint32_t use_batching;
    std::uint32_t use_proxy;
    std::uint32_t proxy_auto_detect;
    bool switches_read;
    bool hold_back;
    NQX3_HTTP_BATCH* batches; // "http-batches"
};

struct NQX3_SNOOZE {
    std::uint64_t lock;
    bool mode;
    std::uint32_t timeout_count;
    std::uint32_t level;
    PMV_TIME cool_off_deadline;
    PMV_TIME expiry;
    NQX3_SNOOZE_CALLBACK callback;
    void* user_data;
};

struct NQX3_SERVICE {
    NQX3_REQUEST* requests = nullptr;     // "nqx3-request-pool"
    std::uint16_t* generations = nullptr; // per slot, under the request pool's lock
    NQX3_DNS_QUERY* dns_queries = nullptr;
    NQX3_DNS_ID_ENTRY* dns_ids = nullptr;
    std::uint32_t dns_in_flight = 0;
    std::uint16_t id_sequence = 0;
    std::uint16_t id_seed = 0;
    PMV* dns4 = nullptr;
    PMV* dns6 = nullptr;
    // The kick pipe: client threads write one byte to kick_pipe[1], the service thread reads
    // kick_pipe[0]. A local pipe, unlike a datagram to a network address, cannot be lost (a
    // loopback interface that is down drops datagrams, and a lost stop would leave the service
    // thread running for good).
    int kick_pipe[2] = {-1, -1};
    ev_io kick_watcher{};
    // A kick is on its way and the pass it starts has not begun: later clients need not send
    // another, since that pass will take their requests too.
    std::atomic<bool> kick_pending{false};
    // nqx3_stop was called: the next wake-up ends the loop, whatever bytes the pipe holds.
    std::atomic<bool> stop_requested{false};
    void* kick_pool = nullptr;
    PMV_POOL_DEFER kick_defer{};
    ev_timer timer{};
    bool timer_started = false;
    double interval = 2.0;
    std::uint32_t max_requests = 0;
    std::uint32_t max_users = 1;
    std::uint32_t timeout_ms = 2000;
    std::uint32_t using_threads = 1;
    std::uint32_t enable_ipv6 = 0;
    NQX3_RESPONSE_CALLBACK response_callback = nullptr;
    void* engine_memory = nullptr;
    bool registered_with_pmv = false;
    bool pmv_started = false;
    NQX3_RACE race{};
    NQX3_HTTP_STATE http;
    NQX3_SNOOZE snooze{};
    std::uint32_t snooze_timeouts_counted = 0;
    std::uint32_t loops = 0;
    // Passes of the 0.1-s timer begun; read by other threads (tests wait on it).
    std::atomic<std::uint32_t> timer_passes{0};
    // DNS datagrams handled; read by other threads (tests wait on it).
    std::atomic<std::uint32_t> dns_datagrams_handled{0};
    // Times the processing pass found the request pool's lock held past the spinlock's limit.
    std::atomic<std::uint32_t> lock_retries{0};
    std::uint32_t requests_counted = 0;
    std::uint32_t total_requests = 0;
};
extern NQX3_SERVICE nqx3_service;

// Attributes.
void nqx3_attributes_register_once();
void nqx3_attributes_mark_unregistered();
std::uint32_t nqx3_read_u32(std::uint32_t id, std::uint32_t fallback);
std::uint32_t nqx3_read_text(std::uint32_t id, char* buffer, std::uint32_t capacity);
void nqx3_statistic_increment(std::uint32_t id);

// Request pool: the state changes that retry a busy lock (the holder is a live thread that
// keeps it for a few instructions) instead of forcing it open.
void nqx3_move_request(std::uint32_t index, std::uint32_t from, std::uint32_t to);
// Frees a slot and starts its next generation, so ids of its last use go stale.
void nqx3_release_request(std::uint32_t index, std::uint32_t from);
std::uint32_t nqx3_request_id(std::uint32_t index);

// Service loop.
void nqx3_service_kick();
void nqx3_process_all_requests();
void nqx3_complete_response(std::uint32_t index, std::uint32_t result);
int nqx3_handle_nqx2_result(std::uint32_t engine_result, nqx2_params* params, std::uint32_t index,
                            const char* operation);
// The engine's parameters for a step of the request in `slot`: its context, its request type
// over `transport_options`, and its answer field.
nqx2_params nqx3_engine_params(NQX3_REQUEST& slot, std::uint32_t context_dns,
                               std::uint32_t transport_options);
void nqx3_event_timer_tick();

// DNS transport.
std::uint16_t perfect_hash16();
void nqx3_dns_reset(); // the id table empty and a fresh seed
int nqx3_send_dns(std::uint32_t index);
void nqx3_dns_receive(const PMV_SOCKADDR& sender, const std::uint8_t* datagram,
                      std::uint32_t length);
int nqx3_dns_timeout(std::uint32_t index);
void nqx3_dns_release_all(std::uint32_t index);

// HTTP transport.
void nqx3_check_use_http_config();
void nqx3_http_rebuild_prefix_if_marked();
int nqx3_send_http(std::uint32_t index);
void nqx3_flush_http();
bool nqx3_http_batch_filling();
void nqx3_event_http(std::uint32_t batch, std::uint32_t event, long status, const void* data,
                     std::size_t length);
void nqx3_http_delete_idle_retired();
void nqx3_http_install_validators();
void nqx3_http_fini();

// Snooze mode.
void nqx3_set_snooze_status(bool on);
bool nqx3_get_snooze_status();
void nqx3_snooze_reset_all();
