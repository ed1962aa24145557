// libnqx2, the live-lookup protocol engine: attributes and statistics, request and query
// contexts, server selection, the answer cache (memory and disk) and the engine's log lines.
// It does no I/O: no socket, timer or thread; its only file is the disk cache, reached through
// the platform table that the lookup service installs (nqx2_platform_linux.h). All of its
// memory comes from one arena that the caller hands over once.
// Not for building or checking query packets (the query-encoding module of this library) and
// not for driving sockets (the lookup service).
//
// Threads: any thread may call; shared state is guarded by eight numbered locks (0 log
// indentation, 1 caller table, 2 attribute values, 3 cache, 4 request-context free list,
// 5 counters, 6 feedback flag, 7 server selection). No lock is taken before memory
// initialisation, so set-up runs on one thread.
#pragma once

#include "livelookup/lib/nqx2/nqx2_attribute_list.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum NQX2_ENUM_RETURN_TYPE : std::uint32_t {
    NQX2_ENUM_RETURN_TYPE_INTERNAL_ENUM_RANGE_START = 0,
    NQX2_ENUM_RETURN_TYPE_STATUS_OK = 1,
    NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE = 2,
    NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION = 3,
    NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE = 4,
    NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY = 5,
    NQX2_ENUM_RETURN_TYPE_STATUS_NOT_IN_CACHE = 6,
    NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT = 7,
    NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY = 8,
    NQX2_ENUM_RETURN_TYPE_ERROR_MEMORY_ALREADY_INITIALIZED = 9,
    NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER = 10,
    NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE = 11,
    NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE = 12,
    NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES = 13,
    NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_LOCAL_DNS_IP = 14,
    NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_MEMORY = 15,
    NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID = 16,
    NQX2_ENUM_RETURN_TYPE_ERROR_TOO_MANY_UNIQUE_CORE_IDS = 17,
    NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL = 18,
    NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED = 19,
    NQX2_ENUM_RETURN_TYPE_INTERNAL_ENUM_RANGE_END = 20,
};

// Return codes, short.
inline constexpr std::uint32_t NQX2_OK = NQX2_ENUM_RETURN_TYPE_STATUS_OK;

// Class-0 attribute ids (class 0, so the id is the index).
enum NQX2_ENUM_ATTRIBUTE : std::uint32_t {
#define NQX2_ATTRIBUTE_ENUMERATOR(name, ...) name,
    NQX2_CLASS0_ATTRIBUTES(NQX2_ATTRIBUTE_ENUMERATOR)
#undef NQX2_ATTRIBUTE_ENUMERATOR
        NQX2_CLASS0_ATTRIBUTE_COUNT
};
static_assert(NQX2_CLASS0_ATTRIBUTE_COUNT == 118);
static_assert(NQX2_ENUM_ATTRIBUTE_U32_INTERNAL_END_OF_STATS == 70);
static_assert(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS == 94);

inline constexpr std::uint32_t NQX2_CLASS0_STATISTICS_COUNT = 70;
inline constexpr std::uint32_t NQX2_CLASS0_STRING_SPACE_SIZE = 772;
inline constexpr std::uint32_t NQX2_ATTRIBUTE_CLASS_MAXIMUM = 256;
inline constexpr std::uint32_t NQX2_BUCKET_MAXIMUM_COUNT = 20;
inline constexpr std::uint32_t NQX2_LARGEST_STATS_LATENCY_VALUE = 3600000;

inline constexpr std::uint32_t nqx2_attribute_id(std::uint32_t class_number, std::uint32_t index) {
    return (class_number << 24) | (index & 0xFFFFFFu);
}

struct NQX2_ATTRIBUTE_RECORD;
using NQX2_ATTRIBUTE_VALIDATOR = std::uint32_t (*)(NQX2_ATTRIBUTE_RECORD* record);

// One attribute of a class table (a static array of the library that owns the class).
struct NQX2_ATTRIBUTE_ENTRY {
    std::uint32_t flags;
    std::uint32_t access;
    std::uint32_t maximum_length; // strings only
    const char* name;
    std::uint32_t length; // current string length
    union {
        std::uint32_t number;
        char* text; // into the class's string space
    } value;
    std::uint32_t has_default;
    union {
        std::uint32_t number; // for statistics: the value last reported
        const char* text;
    } default_value;
    NQX2_ATTRIBUTE_VALIDATOR validator;
};
static_assert(sizeof(NQX2_ATTRIBUTE_ENTRY) == 64);

// Record of the public get and set operations.
struct NQX2_ATTRIBUTE_RECORD {
    std::uint32_t id;
    void* value;
    std::uint32_t value_length;   // set: length given; get: capacity in, length out
    std::uint32_t maximum_length; // out: string maximum, or 4
    const char* name;             // out
};

// The record that every request operation takes; the caller owns it.
inline constexpr std::uint32_t NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX = 0x7FFFFFFF;
inline constexpr std::uint32_t NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS = 0x7FFFFFFE;
inline constexpr std::uint32_t NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS = 0xFFFFFFFF;
inline constexpr std::uint32_t NQX2_TRANSPORT_OPTION_HTTP = 0x1;
// The request_type_extended that leaves request_type and transport_options as the caller set
// them; any other value is itself the request type, and the request goes over DNS.
inline constexpr std::uint32_t NQX2_REQUEST_TYPE_EXTENDED_AS_GIVEN = 7;

struct nqx2_params {
    std::uint32_t context_nqx;
    std::uint32_t request_type_extended;
    const char* request_data;
    std::uint32_t request_data_length;
    const char* request_data_extra;
    std::uint32_t request_data_extra_length;
    std::uint32_t context_dns;
    std::uint8_t* udp_data_out;
    std::uint32_t udp_data_out_length;
    std::uint32_t dns_server_index;
    std::uint32_t timeout_ms;
    const std::uint8_t* udp_data_in;
    std::uint32_t udp_data_in_length;
    char* description;
    std::uint32_t description_length;
    std::uint32_t keep_context;
    std::uint32_t request_type;
    std::uint32_t transport_options;
};

// Set-up, attributes and statistics.
std::uint32_t nqx2_initialize_attributes();
std::uint32_t nqx2_initialize_attribute_class(std::uint32_t class_number,
                                              NQX2_ATTRIBUTE_ENTRY* table,
                                              std::uint32_t attribute_count, char* string_space,
                                              std::uint32_t string_space_size,
                                              std::uint32_t statistics_count);
NQX2_ATTRIBUTE_VALIDATOR nqx2_attribute_set_validator(std::uint32_t id,
                                                      NQX2_ATTRIBUTE_VALIDATOR validator);
std::uint32_t nqx2_set_attribute(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_get_attribute(NQX2_ATTRIBUTE_RECORD* record);
std::uint32_t nqx2_statistic_increment(std::uint32_t id); // the new value, or 0
std::uint32_t nqx2_get_local_dns_server_count();
// Whether local DNS server slot 0-2 holds an address (false for any other slot).
bool nqx2_local_dns_is_set(std::uint32_t server);
// Whether an attribute class has been registered (class 0 by nqx2_initialize_attributes).
bool nqx2_attribute_class_is_initialized(std::uint32_t class_number);

// Memory: arena bytes for n request contexts and that many cache entries.
std::uint64_t nqx2_get_memory_size(std::uint32_t request_contexts, std::uint32_t cache_entries);
std::uint32_t nqx2_initialize_memory(void* arena, std::uint64_t size);
std::uint32_t nqx2_shutdown();
// Empties the memory cache; the disk cache file is left as it is.
void nqx2_flush_memory_cache();

// Request contexts.
std::uint32_t nqx2_create_context(nqx2_params* params);
std::uint32_t nqx2_close_context(nqx2_params* params);

// Stores an answer under the key of (type, host) or, with a path, (type, host "/" path).
// Returns 1, or 10 for a type outside 0-5 or a missing host or answer.
std::uint32_t nqx2_cache_add_entry(std::uint32_t type, const char* host, const char* path,
                                   const char* answer, std::uint32_t stored_at,
                                   std::uint32_t expiry);

// Debugging.
const char* nqx2_debug_map_enum_return_type_to_string(std::uint32_t code);
std::uint32_t nqx2_debug_is_debug_build();
std::uint32_t nqx2_debug_get_log_level();
std::uint32_t nqx2_debug_get_log_indent(std::uint32_t caller_index);

// The optional platform table (copied at start-up). File handles are the platform's own.
struct NQX2_OEM_FILE;
struct NQX2_OEM_OPTIONAL {
    std::uint32_t version; // 1
    void (*time)(std::uint32_t* seconds, std::uint32_t* microseconds);
    NQX2_OEM_FILE* (*file_open)(const char* name, std::uint32_t size);
    std::uint32_t (*file_read)(NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length,
                               void* buffer);
    std::uint32_t (*file_write)(NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length,
                                const void* buffer);
    void (*file_close)(NQX2_OEM_FILE* file);
    std::uint64_t (*file_size)(NQX2_OEM_FILE* file);
    std::uint32_t (*hash32_init)();
    std::uint32_t (*hash32_update)(std::uint32_t state, const void* data, std::size_t length);
    std::uint64_t (*hash64_init)();
    std::uint64_t (*hash64_update)(std::uint64_t state, const void* data, std::size_t length);
};
inline constexpr std::uint32_t NQX2_OEM_OPTIONAL_VERSION = 1;

std::uint32_t nqx2_initialize_oem_optional(const NQX2_OEM_OPTIONAL* table);
const NQX2_OEM_OPTIONAL* nqx2_oem_get_oem_optional();

// Platform hooks of the engine.
std::uint32_t nqx2_oem_spinlock_init(std::uint32_t lock);
std::uint32_t nqx2_oem_spinlock_lock(std::uint32_t lock);
std::uint32_t nqx2_oem_spinlock_unlock(std::uint32_t lock);
std::uint32_t nqx2_oem_spinlock_destroy(std::uint32_t lock);
void nqx2_oem_getmicrouptime(std::uint32_t* seconds, std::uint32_t* microseconds);
std::uint32_t nqx2_oem_cpu_id();
using NQX2_OEM_RANDOM = std::uint16_t (*)();
void nqx2_oem_random_hook(NQX2_OEM_RANDOM generator);
std::uint16_t nqx2_oem_random();
void nqx2_oem_log(std::uint32_t level, const char* line);
unsigned char* nqx2_oem_sha1(const void* data, std::size_t length, unsigned char output[20]);
int nqx2_oem_snprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int nqx2_oem_vsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments);
