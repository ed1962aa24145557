// libnqx3, the lookup service: client threads make URL and IP lookup requests and check their
// results; the service thread runs the pmv event loop, answers from the protocol engine's cache,
// sends the rest as DNS TXT datagrams or HTTP GETs (or races both), applies time-outs and the
// snooze mode, and finishes requests. It owns a fixed pool of request slots and adds attribute
// class 1 to the engine's attribute store.
// Not for encoding queries, judging answers or caching (the protocol engine, nqx2.h), and not
// for jobs or result dictionaries (the daemon and its facade).
//
// Threads: client threads call nqx3_request*, nqx3_response_check and the attribute functions;
// one service thread calls nqx3_start and runs everything else. nqx3_init, nqx3_fini and the
// module variables below belong to the thread that sets the service up, while no service thread
// runs.
#pragma once

#include "livelookup/lib/nqx2/nqx2.h"
#include "livelookup/lib/pmv/log/pmv_return.h"

#include <cstdint>

// Attribute class 1: id = 16,777,216 + index.
enum NQX3_ENUM_ATTRIBUTE : std::uint32_t {
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_DISCONNECTS = 0x01000000,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_3XX_ERRORS,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_4XX_ERRORS,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_5XX_ERRORS,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_HITTING_CACHE_WHILE_SNOOZED,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_MISSING_CACHE_WHILE_SNOOZED,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_DNS,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_HTTP,
    NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_FAILED,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST,
    NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT,
    NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_SEND_UNIQUE_ID_WITH_HTTP_LOOKUPS,
    NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6,
    NQX3_ENUM_ATTRIBUTE_END
};
inline constexpr std::uint32_t NQX3_ATTRIBUTE_COUNT = 22;
inline constexpr std::uint32_t NQX3_STATISTICS_COUNT = 10;
inline constexpr std::uint32_t NQX3_STRING_SPACE_SIZE = 1279;
static_assert(NQX3_ENUM_ATTRIBUTE_END - 0x01000000 == NQX3_ATTRIBUTE_COUNT);

// Request states of the request pool.
enum NQX3_REQUEST_STATE : std::uint32_t {
    NQX3_REQUEST_STATE_UNUSED = 0,
    NQX3_REQUEST_STATE_UNUSED_HORSERACE = 1,
    NQX3_REQUEST_STATE_CLIENT_WRITING = 2,
    NQX3_REQUEST_STATE_CLIENT_WRITTEN = 3,
    NQX3_REQUEST_STATE_SERVICE_PROCESSING = 4,
    NQX3_REQUEST_STATE_SERVICE_PROCESSED = 5,
    NQX3_REQUEST_STATE_CLIENT_READING = 6,
    NQX3_REQUEST_STATE_NUMBER_OF_STATES = 7,
};
const char* nqx3_request_state_to_string(std::uint32_t state);

// The engine's longest description; the answer buffers and the least a check may pass.
inline constexpr std::uint32_t NQX3_DESCRIPTION_LENGTH = 64;
inline constexpr std::uint32_t NQX3_NO_REQUEST = 0xFFFFFFFF;
inline constexpr std::uint32_t NQX3_RESPONSE_FLAG_SAVED_ANSWER = 1;

// (request id, user data): a request finished by the service.
using NQX3_RESPONSE_CALLBACK = void (*)(std::uint32_t request_id, void* user_data);
// (user data, 1 snooze mode started / 0 reset)
using NQX3_SNOOZE_CALLBACK = void (*)(void* user_data, std::uint32_t on);

// Life of the library. Results are PMV_RETURN codes.
int nqx3_init(std::uint64_t memory_size, NQX3_RESPONSE_CALLBACK response_callback);
int nqx3_register();
int nqx3_start();
int nqx3_stop();
int nqx3_fini();
int nqx3_flush_memory_cache();

// Requests. A request id is the slot's generation in the upper 16 bits and its index in the
// lower 16, so an id outlives neither its slot's release nor the slot's next use.
int nqx3_request_url(std::uint32_t* request_id, const char* domain, std::uint32_t domain_length,
                     const char* path, std::uint32_t path_length, void* user_token,
                     void* user_data);
int nqx3_request_ip(std::uint32_t* request_id, const char* address, std::uint32_t address_length,
                    void* user_token, void* user_data);
int nqx3_request(std::uint32_t* request_id, const char* domain, std::uint32_t domain_length,
                 const char* path, std::uint32_t path_length, void* user_token, void* user_data,
                 std::uint32_t request_type);
// 0 with the answer, 3 while running (with the saved answer under flag bit 0), 20 for an id that
// names no finished request of its own, 21 for a time-out or an expired answer, 19 when the pool
// lock could not be had, or the request's own failure code. `description_length` is the buffer
// size in (at least 64) and the text length out; an empty answer comes back as length 1.
int nqx3_response_check(std::uint32_t request_id, char* description,
                        std::uint32_t* description_length, std::uint32_t flags);

void nqx3_set_snooze_callback(NQX3_SNOOZE_CALLBACK callback, void* user_data);

// Attributes of both classes.
int nqx3_get_attribute_unsigned(std::uint32_t id, std::uint32_t* value);
int nqx3_get_attribute_string(std::uint32_t id, char* buffer, std::uint32_t* length);
int nqx3_set_attribute_unsigned(std::uint32_t id, std::uint32_t value);
int nqx3_set_attribute_string(std::uint32_t id, const char* text);

// Module variables with fixed defaults (tests change them before nqx3_init).
extern std::uint32_t nqx3_private_snooze_mode_enabled;  // 1
extern std::uint16_t nqx3_private_dns_server_port;      // 53
extern std::uint32_t nqx3_private_show_stats;           // 0
extern std::uint32_t nqx3_private_no_kick;              // 0
extern const char* nqx3_private_http_port_string;       // none, e.g. ":8080"
extern const char nqx3_private_service_kick_request[2]; // "r"
extern const char nqx3_private_service_kick_stop[2];    // "s"

// Debug queries.
std::uint32_t nqx3_private_debug_count_requests_in_state(std::uint32_t state);
std::uint32_t nqx3_private_debug_count_requests_in_state_unused();
std::uint32_t nqx3_private_debug_count_requests_in_state_waiting();
std::uint32_t nqx3_private_debug_count_requests_in_state_processing();
std::uint32_t nqx3_private_debug_count_requests_in_state_complete();
std::uint32_t nqx3_private_debug_count_requests_in_flight();
std::uint32_t nqx3_private_debug_count_http_requests_in_state_processing();
std::uint32_t nqx3_private_debug_count_http_requests_in_state_waiting();
bool nqx3_private_debug_is_horserace_in_progress();
bool nqx3_private_debug_is_horserace_required();
bool nqx3_private_debug_is_1st_horse_done();
std::uint32_t nqx3_private_debug_count_snooze_timeouts();
// Passes of the service's 0.1-s timer begun so far (any thread).
std::uint32_t nqx3_private_debug_count_timer_passes();
// DNS datagrams the service has handled so far, answers or not (any thread).
std::uint32_t nqx3_private_debug_count_dns_datagrams_handled();
// Times the service found the request pool's lock held past the spinlock's limit (any thread).
std::uint32_t nqx3_private_debug_count_lock_retries();
// Moves the oldest request in `from` to `to`; its index, or a pool code.
std::uint32_t nqx3_private_debug_set_oldest_request_state(std::uint32_t from, std::uint32_t to);
