// The protocol engine's internal records and operations, shared by its source files and its
// tests: the arena and contexts, server selection, clocks, caller table, cache and log lines.
// Not a public interface: the lookup service calls only nqx2.h.
//
// Threads: as nqx2.h; each record says which lock guards it.
#pragma once

#include "livelookup/lib/nqx2/nqx2.h"

#include <atomic>
#include <cstdint>

// Locks by number.
enum NQX2_LOCK : std::uint32_t {
    NQX2_LOCK_LOG_INDENT = 0,
    NQX2_LOCK_CALLERS = 1,
    NQX2_LOCK_ATTRIBUTES = 2,
    NQX2_LOCK_CACHE = 3,
    NQX2_LOCK_CONTEXTS = 4,
    NQX2_LOCK_COUNTERS = 5,
    NQX2_LOCK_FEEDBACK = 6,
    NQX2_LOCK_SELECTION = 7,
    NQX2_LOCK_COUNT = 8,
};

// Takes an engine lock for a scope, but only once memory is initialised (set-up is single
// threaded and runs before the locks exist).
class Nqx2LockGuard {
  public:
    explicit Nqx2LockGuard(std::uint32_t lock);
    ~Nqx2LockGuard();
    Nqx2LockGuard(const Nqx2LockGuard&) = delete;
    Nqx2LockGuard& operator=(const Nqx2LockGuard&) = delete;

  private:
    std::uint32_t lock_;
    bool taken_;
};

// --- Arena and contexts ---------------------------------------------------------------------

struct NQX2_REQUEST_CONTEXT {
    std::uint32_t in_use;
    std::uint32_t next_free; // NQX2_CONTEXT_LIST_END ends the list
    std::uint32_t transport_options;
};
static_assert(sizeof(NQX2_REQUEST_CONTEXT) == 12);
inline constexpr std::uint32_t NQX2_CONTEXT_LIST_END = 0x7FFFFFFF;

inline constexpr std::uint32_t NQX2_QUERY_NAME_SIZE = 256;
inline constexpr std::uint32_t NQX2_PACKET_SIZE = 512;

// A cache key: word 0 is the high half of the 64-bit hash, word 1 the low half.
struct NQX2_KEY {
    std::uint32_t word[2];
};

struct NQX2_QUERY_CONTEXT {
    NQX2_KEY host_key;
    NQX2_KEY full_key;
    NQX2_KEY stale_key;
    char query_name[NQX2_QUERY_NAME_SIZE];
    std::uint32_t query_name_length; // 0: no query pending
    std::uint8_t packet[NQX2_PACKET_SIZE];
    std::uint32_t request_type;
    std::uint32_t retries_done;
    std::uint32_t dns_server_index;
    std::uint32_t timeout_ms;
    std::uint32_t in_flight;
    std::uint32_t deadline_ms;
    std::uint32_t sent_at_ms;
    char server_id[2];
    std::uint32_t has_full_key;
    std::uint32_t has_stale_key;
};
static_assert(sizeof(NQX2_QUERY_CONTEXT) == 836);

inline constexpr std::uint32_t NQX2_SERVER_MAXIMUM = 50;
inline constexpr std::uint32_t NQX2_PING_CONTEXT_COUNT = NQX2_SERVER_MAXIMUM;
inline constexpr std::uint64_t NQX2_CONTEXT_BYTES_PER_REQUEST =
    sizeof(NQX2_REQUEST_CONTEXT) + sizeof(NQX2_QUERY_CONTEXT);
inline constexpr std::uint64_t NQX2_CONTEXT_BYTES_FIXED =
    sizeof(NQX2_QUERY_CONTEXT) * NQX2_PING_CONTEXT_COUNT;
static_assert(NQX2_CONTEXT_BYTES_PER_REQUEST == 848 && NQX2_CONTEXT_BYTES_FIXED == 41800);

void nqx2_internal_memory_initialize(void* arena, std::uint64_t length);
std::uint32_t nqx2_internal_memory_allocate(std::uint64_t size, void** pointer);
std::uint64_t nqx2_internal_memory_remaining();

std::uint32_t nqx2_internal_context_nqx_init(std::uint32_t count);
std::uint64_t nqx2_internal_context_get_memory_size(std::uint32_t count);
std::uint32_t nqx2_internal_context_nqx_new(nqx2_params* params);
std::uint32_t nqx2_internal_context_nqx_free(nqx2_params* params);
std::uint32_t nqx2_internal_context_nqx_check(const nqx2_params* params);
std::uint32_t nqx2_internal_context_nqx_get_options(std::uint32_t index);
NQX2_QUERY_CONTEXT* nqx2_internal_context_dns_get(std::uint32_t index);
std::uint32_t nqx2_internal_context_dns_check(const nqx2_params* params);
bool nqx2_internal_is_server_selection_context(const nqx2_params* params);
std::uint32_t nqx2_internal_dns_context_for_server_selection(std::uint32_t server);
std::uint32_t nqx2_internal_context_count();

// --- Server selection -----------------------------------------------------------------------

enum NQX2_SELECTION_STATE : std::uint32_t {
    NQX2_SELECTION_IDLE = 0,
    NQX2_SELECTION_STARTING = 1,
    NQX2_SELECTION_SENDING_PINGS = 2,
    NQX2_SELECTION_PINGS_SENT = 3,
    NQX2_SELECTION_ANSWER_SAVED = 4,
};

struct NQX2_SELECT_SERVER_RECORD {
    std::uint32_t context_nqx;  // in
    std::uint32_t ping;         // out: 1 when this pull sends a ping
    char server_id[2];          // out
    std::uint32_t ping_context; // out: the ping's query context
};

void nqx2_internal_set_server_list(const char* ids, std::uint32_t length);
void nqx2_internal_set_server_selection_required();
std::uint32_t nqx2_internal_get_server_count();
std::uint32_t nqx2_internal_get_selection_state();
void nqx2_internal_get_best_server_id(char id[2]);
void nqx2_internal_select_server(NQX2_SELECT_SERVER_RECORD* record);
std::uint32_t nqx2_internal_server_analyse(nqx2_params* params, NQX2_QUERY_CONTEXT* query,
                                           std::uint32_t description_capacity, bool timeout);
void nqx2_internal_cancel_server_selection(const nqx2_params* params);
std::uint32_t nqx2_internal_get_next_local_dns_server_index(std::uint32_t current);
void nqx2_internal_selection_reset();

// --- Callers and clocks ---------------------------------------------------------------------

inline constexpr std::uint32_t NQX2_CONSTANT_CALLER_CORES_MAXIMUM = 32;
std::uint32_t nqx2_internal_cpu_id_as_cpu_index(std::uint32_t caller_id, std::uint32_t* index);
void nqx2_internal_callers_reset();
void nqx2_internal_initialize_time();
std::uint32_t nqx2_internal_get_time();
std::uint32_t nqx2_internal_get_uptime_ms();
// The platform time function in force (the platform's, or the engine's own).
void nqx2_internal_read_clock(std::uint32_t* seconds, std::uint32_t* microseconds);
bool nqx2_internal_clock_is_default();

// --- Attributes and statistics --------------------------------------------------------------

std::uint32_t nqx2_internal_set_attribute(NQX2_ATTRIBUTE_RECORD* record, bool apply_access);
std::uint32_t nqx2_internal_get_attribute(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_internal_get_u32(std::uint32_t id, std::uint32_t* value);
// A class-0 string attribute's text: copies at most capacity - 1 bytes, NUL-terminated.
std::uint32_t nqx2_internal_get_text(std::uint32_t id, char* text, std::uint32_t capacity,
                                     std::uint32_t* length);
std::uint32_t nqx2_internal_statistic_increment(std::uint32_t id);
void nqx2_internal_count_latency(std::uint32_t latency_ms, bool http);
std::uint32_t nqx2_internal_statistics_report(char* buffer, std::uint32_t space,
                                              std::uint32_t* length);
void nqx2_internal_attribute_registry_clear();
bool nqx2_internal_class_initialized(std::uint32_t class_number);
bool nqx2_internal_local_dns_is_set(std::uint32_t server);
bool nqx2_internal_new_ttl_list();
// Class-0 values read without the attribute lock, for the lookup path and for code that holds
// that lock: a number (0 while it has no value) and a string's length (0 likewise).
std::uint32_t nqx2_internal_class0_number(std::uint32_t id);
std::uint32_t nqx2_internal_class0_text_length(std::uint32_t id);
// Attribute 102, read as above, so that code holding the attribute lock may log.
std::uint32_t nqx2_internal_log_level();
void nqx2_internal_clear_new_ttl_list();

// Validators of class 0 (named in the attribute list).
std::uint32_t nqx2_validate_timing_reset_interval(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_top_level_domain(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_server_list(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_cache_ttl_list(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_cache_description_length(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_local_dns_ip(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_validate_latency_ranges(NQX2_ATTRIBUTE_RECORD* record);

// Reads request_type_extended into request_type and transport_options (see
// NQX2_REQUEST_TYPE_EXTENDED_AS_GIVEN), at every entry that takes a request.
inline void nqx2_internal_apply_extended_type(nqx2_params* params) {
    if (params->request_type_extended != NQX2_REQUEST_TYPE_EXTENDED_AS_GIVEN) {
        params->request_type = params->request_type_extended;
        params->transport_options = 0;
    }
}

// --- Engine state ---------------------------------------------------------------------------

bool nqx2_internal_memory_initialized();
// The statistics feedback is due at the first pull after start.
void nqx2_internal_feedback_reset();

// --- Log lines ------------------------------------------------------------------------------

inline constexpr std::size_t NQX2_LOG_LINE_SIZE = 256;
inline constexpr std::size_t NQX2_LOG_CALLER_PREFIX_LENGTH = 13;
inline constexpr std::uint32_t NQX2_LOG_DEPTH_MAXIMUM = 64;

enum class Nqx2LogKind { line, entry, exit };
// Builds one line into `line` (NQX2_LOG_LINE_SIZE bytes): prefix, indentation, marker and text.
void nqx2_internal_log_build_line(char* line, std::uint32_t caller_index, bool memory_ready,
                                  std::uint32_t caller_id, std::uint32_t depth, Nqx2LogKind kind,
                                  const char* message, const char* file, std::uint32_t source_line);
void nqx2_log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void nqx2_log_entry(std::uint32_t level, const char* file, std::uint32_t line, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));
void nqx2_log_return(std::uint32_t level, const char* file, std::uint32_t line, std::uint32_t code);
void nqx2_internal_log_reset();

// --- Cache ----------------------------------------------------------------------------------

inline constexpr std::uint32_t NQX2_CACHE_TEXT_PART = 20;
inline constexpr std::uint32_t NQX2_CACHE_SET_WAYS = 8;
inline constexpr std::uint32_t NQX2_CACHE_HEADER_SIZE = 12;
inline constexpr const char* NQX2_CACHE_FILE_NAME = "nqx3_cache.dat";

// One cache entry, memory and disk alike (little-endian on disk; this platform is).
struct NQX2_CACHE_ENTRY {
    std::uint32_t key[2];
    std::uint32_t expiry;
    std::uint32_t stored_at;
    char text[NQX2_CACHE_TEXT_PART];
};
static_assert(sizeof(NQX2_CACHE_ENTRY) == 36);

inline constexpr std::uint32_t NQX2_CACHE_FLAG_FOUND = 1;
inline constexpr std::uint32_t NQX2_CACHE_FLAG_EXPIRED = 2;
inline constexpr std::uint32_t NQX2_CACHE_FLAG_GRACE = 4;
inline constexpr std::uint32_t NQX2_CACHE_FLAG_NO_HIT_COUNT = 8;

struct NQX2_CACHE_LOOKUP {
    NQX2_KEY key;
    char* text;                  // output buffer
    std::uint32_t text_capacity; // bytes, including the terminating NUL
    std::uint32_t now;           // seconds; 0 counts as 1
    std::uint32_t flags_in;
    std::uint32_t flags_out;
    std::uint32_t expiry;
    std::uint32_t text_length;
};

// Hash state of a key: kind 2 (FNV-1a 64 with fmix64) or 1 (SHA-1 XOR).
struct NQX2_HASH_STATE {
    std::uint32_t kind;
    std::uint64_t value;
};
void nqx2_internal_key_start(NQX2_HASH_STATE* state, const char* zone_label, NQX2_KEY* key);
void nqx2_internal_key_feed(NQX2_HASH_STATE* state, const void* data, std::size_t length,
                            NQX2_KEY* key);
// The zone label of a request type 0-5 ("u", "x", "ip", "i", "w", "m"), or null.
const char* nqx2_internal_zone_label(std::uint32_t type);
std::uint32_t nqx2_internal_hash32(const void* data, std::size_t length);
std::uint32_t nqx2_internal_hash_kind();

std::uint32_t nqx2_internal_cache_init();
void nqx2_internal_cache_shutdown();
std::uint32_t nqx2_internal_cache_get(NQX2_CACHE_LOOKUP* lookup);
// Looks the keys up in turn under one take of the cache lock and stops at the first with an
// answer (a non-zero expiry): its index, or `count` when none has one.
std::uint32_t nqx2_internal_cache_get_first(NQX2_CACHE_LOOKUP* lookups, std::uint32_t count);
void nqx2_internal_cache_put(const NQX2_KEY* key, std::uint32_t expiry, std::uint32_t stored_at,
                             const char* text, std::uint32_t length);
void nqx2_internal_mem_cache_clear();
std::uint64_t nqx2_internal_cache_get_memory_size(std::uint32_t entries);
bool nqx2_internal_cache_disk_is_open();

std::uint32_t nqx2_internal_cache_ttl_get(std::int32_t type, char answer_class,
                                          std::uint32_t* exists, std::uint32_t* ttl);
std::uint32_t nqx2_internal_cache_ttl_set(std::int32_t type, char answer_class, std::uint32_t ttl);
std::uint32_t nqx2_internal_cache_ttl_maximum_get();
inline constexpr std::uint32_t NQX2_TTL_LIST_ENTRIES = 16;
std::uint32_t nqx2_internal_parse_ttls(const char* text, std::uint32_t length,
                                       std::uint32_t values[NQX2_TTL_LIST_ENTRIES]);
std::uint32_t nqx2_local_update_cache_ttls();
void nqx2_internal_cache_ttl_reset();

// The optional platform table in force (a copy; functions may be null).
const NQX2_OEM_OPTIONAL& nqx2_internal_oem_optional();
