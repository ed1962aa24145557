// Attribute class 1 of the lookup service and the four public attribute calls, which accept ids
// of both classes and pass them to the engine's attribute store.

#include "livelookup/lib/nqx2/nqx2_attribute_list.h"
#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <cstring>
#include <mutex>

namespace {

// Keeps the defaults and text storage of the class 1 attributes and registers them with the engine
// under a mutex. The four public calls first run the registration, then wrap the caller's value in
// a record and translate the engine's result into a PMV code. The nqx3_read helpers go straight to
// the engine without registering, and turn a failure into a fallback or an empty text. The
// registered flag and the engine's own view of class 1 together decide whether registration runs
// again.
constexpr std::uint32_t DIRECTORY_MAXIMUM = 1024;
constexpr std::uint32_t PROXY_ADDRESS_MAXIMUM = 255;

// A statistic starts at zero and carries NQX2_FLAG_REPORT_NON_ZERO besides the number flag. The
// enumerator is stringified into the entry's name, so renaming one also renames the attribute.
#define NQX3_STAT(name)                                                                            \
    {                                                                                              \
        NQX2_FLAG_NUMBER | NQX2_FLAG_REPORT_NON_ZERO, NQX2_ACCESS_ANY_TIME, 0, #name, 0, {0}, 1,   \
            {0}, nullptr                                                                           \
    }
#define NQX3_NUMBER(name, value)                                                                   \
    { NQX2_FLAG_NUMBER, NQX2_ACCESS_ANY_TIME, 0, #name, 0, {0}, 1, {value}, nullptr }
// The maximum is the entry's share of the string space, so it takes part in the size check below
// the table.
#define NQX3_TEXT(name, access, maximum)                                                           \
    { NQX2_FLAG_STRING, access, maximum, #name, 0, {0}, 0, {0}, nullptr }

// clang-format off
NQX2_ATTRIBUTE_ENTRY service_table[NQX3_ATTRIBUTE_COUNT] = {
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_DISCONNECTS),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_3XX_ERRORS),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_4XX_ERRORS),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_5XX_ERRORS),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_HITTING_CACHE_WHILE_SNOOZED),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_MISSING_CACHE_WHILE_SNOOZED),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_DNS),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_HTTP),
    NQX3_STAT(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_FAILED),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS, 0u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 0u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS, 1u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST, 2000u),
    NQX3_TEXT(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY, NQX2_ACCESS_BEFORE_INIT, DIRECTORY_MAXIMUM),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS, 1u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, 0u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 1u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT, 1u),
    NQX3_TEXT(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS, NQX2_ACCESS_ANY_TIME, PROXY_ADDRESS_MAXIMUM),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_SEND_UNIQUE_ID_WITH_HTTP_LOOKUPS, 0u),
    NQX3_NUMBER(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6, 0u),
};
// clang-format on
static_assert(DIRECTORY_MAXIMUM + PROXY_ADDRESS_MAXIMUM == NQX3_STRING_SPACE_SIZE);

// Backs the two text entries: 1024 bytes for the directory and 255 for the proxy address, 1279 in
// all. Raising a maximum means raising NQX3_STRING_SPACE_SIZE too, or the static_assert stops the
// build.
char service_string_space[NQX3_STRING_SPACE_SIZE];
std::mutex registration_mutex;
bool registered = false;

// Every engine failure collapses into one code, so callers of the functions using it cannot tell
// the causes apart.
int engine_code(std::uint32_t result) {
    return result == NQX2_OK ? PMV_RETURN_OK : PMV_RETURN_ERROR_INTERNAL;
}

} // namespace

void nqx3_attributes_register_once() {
    std::lock_guard<std::mutex> guard(registration_mutex);
    // The flag alone is not enough: when the engine no longer reports class 1 as initialized,
    // registration has to run again.
    if (registered && nqx2_attribute_class_is_initialized(1)) {
        return;
    }
    // Class 0 is set up only when it is not there yet, so an engine that was initialized earlier
    // is not initialized a second time.
    if (!nqx2_attribute_class_is_initialized(0)) {
        nqx2_initialize_attributes();
    }
    nqx2_initialize_attribute_class(1, service_table, NQX3_ATTRIBUTE_COUNT, service_string_space,
                                    sizeof service_string_space, NQX3_STATISTICS_COUNT);
    registered = true;
}

// Makes the next nqx3_attributes_register_once register class 1 again, even if the engine still
// reports it as initialized.
void nqx3_attributes_mark_unregistered() {
    std::lock_guard<std::mutex> guard(registration_mutex);
    registered = false;
}

std::uint32_t nqx3_read_u32(std::uint32_t id, std::uint32_t fallback) {
    std::uint32_t value = fallback;
    NQX2_ATTRIBUTE_RECORD record{id, &value, sizeof value, 0, nullptr};
    // The fallback is returned explicitly on failure, so the result does not depend on what the
    // engine left in value.
    return nqx2_get_attribute(&record) == NQX2_OK ? value : fallback;
}

// The capacity must be at least 1, because one byte is kept back for the terminator: a buffer of
// 64 offers the engine 63. A failed read and an empty text both return 0 with an empty buffer.
std::uint32_t nqx3_read_text(std::uint32_t id, char* buffer, std::uint32_t capacity) {
    NQX2_ATTRIBUTE_RECORD record{id, buffer, capacity - 1, 0, nullptr};
    if (nqx2_get_attribute(&record) != NQX2_OK) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[record.value_length] = '\0';
    return record.value_length;
}

void nqx3_statistic_increment(std::uint32_t id) {
    nqx2_statistic_increment(id);
}

int nqx3_get_attribute_unsigned(std::uint32_t id, std::uint32_t* value) {
    PMVE5(PMV_LOG_NO_ID, "(id=%u)", id);
    nqx3_attributes_register_once();
    NQX2_ATTRIBUTE_RECORD record{id, value, sizeof *value, 0, nullptr};
    return engine_code(nqx2_get_attribute(&record));
}

// The length goes both ways: the buffer's capacity on entry, the text's length on success,
// untouched on failure. Unlike nqx3_read_text, this function adds no terminator.
int nqx3_get_attribute_string(std::uint32_t id, char* buffer, std::uint32_t* length) {
    PMVE5(PMV_LOG_NO_ID, "(id=%u, length=%u)", id, *length);
    nqx3_attributes_register_once();
    NQX2_ATTRIBUTE_RECORD record{id, buffer, *length, 0, nullptr};
    const std::uint32_t result = nqx2_get_attribute(&record);
    // A short buffer gets its own code, so a caller can tell it from other failures and come back
    // with a larger one.
    if (result == NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT) {
        return PMV_RETURN_ERROR_NO_SPACE;
    }
    if (result != NQX2_OK) {
        return PMV_RETURN_ERROR_INTERNAL;
    }
    *length = record.value_length;
    return PMV_RETURN_OK;
}

int nqx3_set_attribute_unsigned(std::uint32_t id, std::uint32_t value) {
    PMVE5(PMV_LOG_NO_ID, "(id=%u, value=%u)", id, value);
    nqx3_attributes_register_once();
    NQX2_ATTRIBUTE_RECORD record{id, &value, sizeof value, 0, nullptr};
    return engine_code(nqx2_set_attribute(&record));
}

int nqx3_set_attribute_string(std::uint32_t id, const char* text) {
    PMVE5(PMV_LOG_NO_ID, "(id=%u, text='%s')", id, text != nullptr ? text : "");
    nqx3_attributes_register_once();
    // A null text is passed as a null pointer with length 0. The length leaves out the terminator,
    // so "abc" is sent as 3 bytes. The cast is needed because the same record type also serves
    // reads, where the engine writes through the pointer.
    NQX2_ATTRIBUTE_RECORD record{
        id, const_cast<char*>(text),
        text != nullptr ? static_cast<std::uint32_t>(std::strlen(text)) : 0, 0, nullptr};
    return engine_code(nqx2_set_attribute(&record));
}
