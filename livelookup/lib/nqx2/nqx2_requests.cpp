/*
 * Drives a lookup from request to answer while the caller does the network traffic. The push
 * checks the parameters, tries the cache and on a miss fills a query context with keys, time-out
 * and query name. Each pull then hands out one packet: a server ping, a statistics feedback or,
 * last, the request's own query. The response call matches, stores and copies the answer; the
 * time-out call prepares a retry or ends the request with an old cache entry or the text "e". A
 * request's own query lives in the DNS context with the same number as its request context.
 */
#include "livelookup/lib/nqx2/nqx2_requests.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr std::uint32_t REQUESTS_INVALID = NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
constexpr std::uint32_t CONTEXT_INVALID = NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
constexpr std::uint32_t READY = NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY;
constexpr std::uint32_t REQUESTS_ANSWER = NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION;
constexpr std::uint32_t REQUESTS_IGNORE = NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
constexpr std::uint32_t FULL_NAME_MAXIMUM = 253;
constexpr std::uint32_t ANSWER_MAXIMUM = 512;

// Counter ids per request type: 0 "u", 1 "x", 2 "ip", 3 "i", 4 "w", 5 "m".
std::uint32_t per_type(std::uint32_t type, std::uint32_t full_uri, std::uint32_t category,
                       std::uint32_t checksum, std::uint32_t ip, std::uint32_t file) {
    // The category argument comes second but serves types 4 and 5, through the default. A caller
    // that swaps two arguments still compiles and reads the wrong attribute.
    switch (type) {
    case 0:
        return full_uri;
    case 1:
        return checksum;
    case 2:
        return ip;
    case 3:
        return file;
    default:
        return category;
    }
}
std::uint32_t timeout_attribute(std::uint32_t type) {
    return per_type(type, NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI,
                    NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI_CATEGORY,
                    NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_CHECKSUM,
                    NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_IP,
                    NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FILE);
}
std::uint32_t request_counter(std::uint32_t type) {
    return per_type(type, NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_CATEGORY,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_CHECKSUM,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_IP,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FILE);
}
std::uint32_t timeout_counter(std::uint32_t type) {
    return per_type(type, NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_TIMEOUT,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_CATEGORY_TIMEOUT,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_CHECKSUM_TIMEOUT,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_IP_TIMEOUT,
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FILE_TIMEOUT);
}

std::uint32_t u32(std::uint32_t id) {
    std::uint32_t value = 0;
    nqx2_internal_get_u32(id, &value);
    return value;
}

// HTTP gets no per-query retries, so its one wait covers them all: 2^(r+1) - 1 times.
std::uint32_t http_timeout(std::uint32_t timeout) {
    // The factor is the sum of waits that double on each retry: with 2 retries and 1000 ms, 1000 +
    // 2000 + 4000 = 7000 ms. The cap of 30 retries keeps the 64-bit product from overflowing, and
    // the result is then limited to 32 bits.
    const std::uint32_t retries =
        std::min<std::uint32_t>(u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES), 30);
    const std::uint64_t scaled = std::uint64_t{timeout} * ((std::uint64_t{1} << (retries + 1)) - 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 0xFFFFFFFFu));
}

std::uint32_t count_error(std::uint32_t result) {
    nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
    return result;
}

std::uint32_t requests_check_ready(const char* operation) {
    if (!nqx2_internal_class_initialized(0)) {
        nqx2_log(1, "ERROR: nqx2_initialize_attributes() needs to be called before %s()",
                 operation);
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES;
    }
    if (!nqx2_internal_memory_initialized()) {
        nqx2_log(1, "ERROR: nqx2_initialize_memory() needs to be called before %s()", operation);
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_MEMORY;
    }
    return NQX2_OK;
}

bool is_http(const nqx2_params* params) {
    return params->context_nqx < nqx2_internal_context_count() &&
           (nqx2_internal_context_nqx_get_options(params->context_nqx) &
            NQX2_TRANSPORT_OPTION_HTTP) != 0;
}

// Copies the answer up to its TAB into the caller's buffer; the copied length.
std::uint32_t copy_answer(nqx2_params* params, const char* text, std::uint32_t length) {
    const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
    std::uint32_t copied = tab != nullptr ? static_cast<std::uint32_t>(tab - text) : length;
    copied = std::min(copied, params->description_length);
    std::memcpy(params->description, text, copied);
    // The terminator is written only if there is room. An answer "abc", TAB, "9" into 3 bytes
    // gives "abc" and 3 with no terminator, so callers must go by the returned length.
    if (copied < params->description_length) {
        params->description[copied] = '\0';
    }
    return copied;
}

// Ends the query after an answer: keeps the request context when asked to.
void finish(nqx2_params* params, NQX2_QUERY_CONTEXT* query) {
    // Emptying the name makes a pull fail until the next push fills the kept context again, and
    // clearing in_flight makes a late time-out call for the old query an error.
    if (params->keep_context == 1) {
        query->query_name_length = 0;
        query->in_flight = 0;
    } else {
        nqx2_internal_context_nqx_free(params);
    }
}

std::atomic<bool> feedback_running{false};
std::atomic<std::uint32_t> last_feedback{0};
// The pull hands out a pointer into this static buffer, so its contents last only until the next
// feedback is built.
char feedback_buffer[NQX2_PACKET_SIZE];

// Builds the statistics feedback into the static buffer: its length, or 0.
std::uint32_t build_feedback(const char server_id[2], bool http, bool* fitted) {
    char name[FULL_NAME_MAXIMUM + 1];
    char unique_id[80];
    char domain[80];
    std::uint32_t unique_length = 0;
    std::uint32_t domain_length = 0;
    nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, unique_id, sizeof unique_id,
                           &unique_length);
    nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, domain,
                           sizeof domain, &domain_length);
    // Space for what follows the report: the unique id, ".g" and, for DNS, the server id between
    // dots and the domain, with one byte spare. An id of 10 and a domain of 12 characters give 10
    // + 3 + 16 = 29, leaving the report 224.
    const std::uint32_t suffix = unique_length + 3 + (http ? 0 : 4 + domain_length);
    if (suffix >= FULL_NAME_MAXIMUM) {
        return 0;
    }
    std::uint32_t length = 0;
    *fitted = nqx2_internal_statistics_report(name, FULL_NAME_MAXIMUM - suffix, &length) == NQX2_OK;
    length = std::min(length, FULL_NAME_MAXIMUM - suffix);
    std::memcpy(name + length, unique_id, unique_length);
    length += unique_length;
    std::memcpy(name + length, ".g", 2);
    length += 2;
    if (!http) {
        name[length++] = '.';
        name[length++] = server_id[0];
        name[length++] = server_id[1];
        name[length++] = '.';
        std::memcpy(name + length, domain, domain_length);
        length += domain_length;
    }
    if (http) {
        std::memcpy(feedback_buffer, name, length);
        return length;
    }
    std::uint32_t packet_length = sizeof feedback_buffer;
    if (nqx2_dns_encode(name, length, reinterpret_cast<std::uint8_t*>(feedback_buffer),
                        &packet_length) != NQX2_OK) {
        return 0;
    }
    return packet_length;
}

// Step 2 of a pull: hands out the feedback query when it is due. True when it did.
bool pull_feedback(nqx2_params* params, const char server_id[2], bool http) {
    const std::uint32_t interval = u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL);
    const std::uint32_t now = nqx2_internal_get_time();
    // With an interval of 600 and the last feedback at 1000, the next is due from 1601. An
    // interval of 0 switches feedback off.
    if (interval == 0 || now <= last_feedback.load() + interval) {
        return false;
    }
    {
        // The buffer is shared, so a thread that finds another one building returns at once and
        // goes on with its own query. The lock covers just the flag, not the build.
        Nqx2LockGuard lock(NQX2_LOCK_FEEDBACK);
        if (feedback_running.exchange(true)) {
            return false;
        }
    }
    bool fitted = true;
    const std::uint32_t length = build_feedback(server_id, http, &fitted);
    // A report that did not fit is followed by another after 60 instead of a whole interval, by
    // moving the recorded time: now 10000 with interval 600 stores 9460, so the next is due after
    // 10060. The minimum keeps the subtraction from wrapping when the interval exceeds now + 60.
    last_feedback = fitted ? now : now + 60 - std::min<std::uint32_t>(interval, now + 60);
    feedback_running = false;
    if (length == 0) {
        return false;
    }
    // No query context is touched here, so the request's own query still waits for a further pull.
    params->context_dns = NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS;
    params->udp_data_out = reinterpret_cast<std::uint8_t*>(feedback_buffer);
    params->udp_data_out_length = length;
    params->dns_server_index = 0;
    const std::uint32_t timeout = u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FEEDBACK);
    params->timeout_ms = http ? http_timeout(timeout) : timeout;
    nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_RETURN_NQX_REQUEST_READY);
    return true;
}

// The query name with server id and lookup domain, packed into the context's buffer.
std::uint32_t pack_full_name(NQX2_QUERY_CONTEXT* query, const char server_id[2],
                             std::uint32_t* packet_length) {
    char name[FULL_NAME_MAXIMUM + 1];
    if (query->query_name_length + 4 > FULL_NAME_MAXIMUM) {
        nqx2_log(3, "Query is too long");
        return REQUESTS_INVALID;
    }
    std::uint32_t length = query->query_name_length;
    std::memcpy(name, query->query_name, length);
    name[length++] = '.';
    name[length++] = server_id[0];
    name[length++] = server_id[1];
    name[length++] = '.';
    std::uint32_t domain_length = 0;
    // Written straight behind the second dot: name "abc", id "s1" and domain "d.test" give
    // "abc.s1.d.test". The length check above leaves at least one byte of capacity.
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, name + length,
                               FULL_NAME_MAXIMUM + 1 - length, &domain_length) != NQX2_OK ||
        length + domain_length > FULL_NAME_MAXIMUM) {
        nqx2_log(3, "Query is too long");
        return REQUESTS_INVALID;
    }
    length += domain_length;
    *packet_length = NQX2_PACKET_SIZE;
    return nqx2_dns_encode(name, length, query->packet, packet_length) == NQX2_OK
               ? NQX2_OK
               : REQUESTS_INVALID;
}

// Shared checks of the response and time-out calls.
std::uint32_t check_answer_call(nqx2_params* params, const char* operation,
                                NQX2_QUERY_CONTEXT** query) {
    const std::uint32_t ready = requests_check_ready(operation);
    if (ready != NQX2_OK) {
        return ready;
    }
    const std::uint32_t dns = nqx2_internal_context_dns_check(params);
    // Tested before the request context, so a packet that is to be dropped returns as ignored and
    // not as a context error, whatever context_nqx holds.
    if (dns == REQUESTS_IGNORE) {
        return REQUESTS_IGNORE;
    }
    if (nqx2_internal_context_nqx_check(params) != NQX2_OK || dns != NQX2_OK) {
        return CONTEXT_INVALID;
    }
    *query = nqx2_internal_context_dns_get(params->context_dns);
    return *query != nullptr ? NQX2_OK : CONTEXT_INVALID;
}

} // namespace

void nqx2_internal_feedback_reset() {
    last_feedback = 0;
    feedback_running = false;
}

// Starts a request. Without encoded data it tries the cache and builds the query name itself; with
// it, both steps are skipped and the record supplies keys, cache outcome and name. A cache hit
// returns the answer at once; otherwise the caller goes on to pull.
std::uint32_t nqx2_push_encoded_data(nqx2_params* params, nqx2_encoded_query* encoded) {
    if (params == nullptr) {
        return count_error(REQUESTS_INVALID);
    }
    nqx2_internal_apply_extended_type(params);
    const std::uint32_t ready = requests_check_ready("nqx2_push_encoded_data");
    if (ready != NQX2_OK) {
        return count_error(ready);
    }
    if (params->description_length == 0) {
        nqx2_log(1, "ERROR: nqx2_params->description_length is 0");
        return count_error(REQUESTS_INVALID);
    }
    if (params->description == nullptr) {
        nqx2_log(1, "ERROR: nqx2_params->description is null");
        return count_error(REQUESTS_INVALID);
    }
    const std::uint32_t type = params->request_type;
    if (type > 5) {
        nqx2_log(1, "ERROR: nqx2_params->request_type_extended (%d) out of range (%d - %d)",
                 static_cast<int>(type), -1, 5);
        return count_error(REQUESTS_INVALID);
    }
    if (params->context_nqx != NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX &&
        nqx2_internal_context_nqx_check(params) != NQX2_OK) {
        return count_error(CONTEXT_INVALID);
    }
    nqx2_encoded_query local{};
    bool want_full_key = false;
    if (encoded == nullptr) {
        if (params->request_data_length == 0) {
            nqx2_log(1, "ERROR: nqx2_params->request_data_length is 0");
            return count_error(REQUESTS_INVALID);
        }
        if (params->request_data == nullptr) {
            nqx2_log(1, "ERROR: nqx2_params->request_data is null");
            return count_error(REQUESTS_INVALID);
        }
        const bool has_path =
            params->request_data_extra != nullptr && params->request_data_extra_length > 0;
        want_full_key = has_path && (type == 0 || type == 4 || type == 5);
        // description_length is the capacity on entry and the answer's length on return. It is
        // saved here and put back after a miss, so that the later calls find the capacity whatever
        // the cache check left in it.
        const std::uint32_t capacity = params->description_length;
        if (nqx2_check_cache(params, &local, 0) == REQUESTS_ANSWER) {
            return REQUESTS_ANSWER;
        }
        params->description_length = capacity;
    } else {
        want_full_key = encoded->has_path != 0 && (type == 0 || type == 4 || type == 5);
    }
    const nqx2_encoded_query& record = encoded != nullptr ? *encoded : local;

    // Done after the cache check so that a cached answer takes no context.
    if (params->context_nqx == NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX &&
        nqx2_internal_context_nqx_new(params) != NQX2_OK) {
        nqx2_log(1, "Unable to allocate context, or context provided (0x%08x) was invalid",
                 params->context_nqx);
        return count_error(NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE);
    }
    NQX2_QUERY_CONTEXT* query = nqx2_internal_context_dns_get(params->context_nqx);
    // The keys are copied into the context so that the response call can store the answer without
    // deriving them again from the host and path.
    query->host_key = NQX2_KEY{{record.host_key[0], record.host_key[1]}};
    query->full_key =
        want_full_key ? NQX2_KEY{{record.full_key[0], record.full_key[1]}} : NQX2_KEY{};
    query->has_full_key = want_full_key ? 1 : 0;
    // Outcomes 2 and 3 mark an entry that nqx2_push_data_nqx_timeout may fall back on: 3 under the
    // full key, 2 under the host key.
    query->has_stale_key = record.cache_outcome == 2 || record.cache_outcome == 3 ? 1 : 0;
    query->stale_key = record.cache_outcome == 3 ? query->full_key : query->host_key;
    query->retries_done = 0;
    query->dns_server_index = 0;
    query->in_flight = 0;
    query->request_type = type;
    const std::uint32_t timeout = u32(timeout_attribute(type));
    // is_http reads the options of context_nqx, so this has to follow the allocation above.
    query->timeout_ms = is_http(params) ? http_timeout(timeout) : timeout;
    nqx2_internal_statistic_increment(request_counter(type));

    if (encoded != nullptr) {
        const std::uint32_t length =
            std::min<std::uint32_t>(encoded->query_name_length, NQX2_QUERY_NAME_CAPACITY);
        std::memcpy(query->query_name, encoded->query_name, length);
        query->query_name[length] = '\0';
        query->query_name_length = length;
    } else {
        nqx2_encoded_query built{};
        const std::uint32_t result =
            nqx2_local_encode_data(params, &built, query->query_name, NQX2_QUERY_NAME_CAPACITY);
        if (result != NQX2_OK) {
            // Undone while the context still belongs to this request: the name is emptied, the
            // context freed and the number reset, so the caller does not go on with a freed
            // context.
            query->query_name_length = 0;
            nqx2_internal_context_nqx_free(params);
            params->context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
            return count_error(result);
        }
        query->query_name_length = built.query_name_length;
    }
    nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_RETURN_NQX_REQUEST_READY);
    return READY;
}

std::uint32_t nqx2_push_data(nqx2_params* params) {
    return nqx2_push_encoded_data(params, nullptr);
}

// Hands out one packet per call. READY means it was a ping or feedback and the caller should pull
// again; NQX2_OK means the request's own query was handed out, so pulling ends until a retry.
std::uint32_t nqx2_pull_data_nqx_request(nqx2_params* params) {
    if (params == nullptr) {
        return count_error(REQUESTS_INVALID);
    }
    nqx2_internal_apply_extended_type(params);
    const std::uint32_t ready = requests_check_ready("nqx2_pull_data_nqx_request");
    if (ready != NQX2_OK) {
        return count_error(ready);
    }
    if (nqx2_internal_context_nqx_check(params) != NQX2_OK) {
        return count_error(CONTEXT_INVALID);
    }
    // Each successful pull fills in context_dns, so the caller has to reset it before the next
    // one; a leftover value is refused.
    if (params->context_dns != NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS) {
        nqx2_log(1,
                 "nqx2_pull_data_request must be called with the undefined DNS context (%u), "
                 "not %u",
                 NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS, params->context_dns);
        return count_error(REQUESTS_INVALID);
    }
    const bool http = is_http(params);
    NQX2_SELECT_SERVER_RECORD selected{};
    selected.context_nqx = params->context_nqx;
    if (!http) {
        nqx2_internal_select_server(&selected);
    } else {
        nqx2_internal_get_best_server_id(selected.server_id);
    }
    NQX2_QUERY_CONTEXT* query = nullptr;
    // A ping goes ahead of feedback and of the request's own query; its name, server index and
    // time-out come from its own context.
    if (selected.ping != 0) {
        params->context_dns = selected.ping_context;
        query = nqx2_internal_context_dns_get(selected.ping_context);
    } else {
        if (pull_feedback(params, selected.server_id, http)) {
            return READY;
        }
        params->context_dns = params->context_nqx;
        query = nqx2_internal_context_dns_get(params->context_nqx);
        // Empty if nothing was pushed or if the previous request ended with keep_context set.
        if (query->query_name_length == 0) {
            nqx2_log(5, "nqx2_push_data() was not called before nqx2_pull_data_nqx_request()");
            nqx2_internal_context_nqx_free(params);
            return count_error(CONTEXT_INVALID);
        }
    }
    // Points into the context, so the packet lasts only until the context is freed or pulled
    // again.
    params->udp_data_out = query->packet;
    params->dns_server_index = query->dns_server_index;
    params->timeout_ms = query->timeout_ms;
    if (http) {
        std::memcpy(query->packet, query->query_name, query->query_name_length);
        params->udp_data_out_length = query->query_name_length;
    } else {
        std::uint32_t packet_length = 0;
        if (pack_full_name(query, selected.server_id, &packet_length) != NQX2_OK) {
            return count_error(REQUESTS_INVALID);
        }
        params->udp_data_out_length = packet_length;
    }
    std::memcpy(query->server_id, selected.server_id, 2);
    query->sent_at_ms = nqx2_internal_get_uptime_ms();
    // May wrap around the 32-bit millisecond clock; the time-out call allows for that by taking a
    // signed difference.
    query->deadline_ms = query->sent_at_ms + query->timeout_ms;
    query->in_flight = 1;
    return selected.ping != 0 ? READY : NQX2_OK;
}

std::uint32_t nqx2_push_data_nqx_response(nqx2_params* params) {
    if (params == nullptr) {
        return count_error(REQUESTS_INVALID);
    }
    NQX2_QUERY_CONTEXT* query = nullptr;
    const std::uint32_t checked = check_answer_call(params, "nqx2_push_data_nqx_response", &query);
    if (checked == REQUESTS_IGNORE) {
        return REQUESTS_IGNORE;
    }
    if (checked != NQX2_OK) {
        return count_error(checked);
    }
    const bool http = is_http(params);
    if (params->udp_data_in == nullptr) {
        nqx2_log(1, "ERROR: nqx2_params->udp_data_in is null");
        return count_error(REQUESTS_INVALID);
    }
    if (!http && params->udp_data_in_length == 0) {
        nqx2_log(1, "ERROR: nqx2_params->udp_data_in_length is 0");
        return count_error(REQUESTS_INVALID);
    }
    if (params->description_length == 0) {
        nqx2_log(1, "ERROR: nqx2_params->description_length is 0");
        return count_error(REQUESTS_INVALID);
    }
    if (params->description == nullptr) {
        nqx2_log(1, "ERROR: nqx2_params->description is null");
        return count_error(REQUESTS_INVALID);
    }
    // Needed early because a ping's answer must not be cached under the request's keys, and an
    // undecodable one must not write an error text.
    const bool ping = nqx2_internal_is_server_selection_context(params);
    char answer[ANSWER_MAXIMUM + 1];
    std::uint32_t length = 0;
    if (http) {
        length = std::min<std::uint32_t>(params->udp_data_in_length, ANSWER_MAXIMUM);
        std::memcpy(answer, params->udp_data_in, length);
        answer[length] = '\0';
    } else {
        // A packet that does not belong to the query sent is dropped without touching the context,
        // so the right answer can still arrive.
        if (nqx2_dns_compare(query->packet, NQX2_PACKET_SIZE, params->udp_data_in,
                             params->udp_data_in_length) != NQX2_OK) {
            return REQUESTS_IGNORE;
        }
        length = sizeof answer;
        if (nqx2_dns_decode(params->udp_data_in, params->udp_data_in_length, answer, &length) !=
            NQX2_OK) {
            // The caller gets "e" as the text but still the ignore status, and the query stays in
            // flight.
            if (!ping) {
                params->description_length = copy_answer(params, "e", 1);
            }
            return REQUESTS_IGNORE;
        }
    }
    // The whole text is stored, including what follows the TAB, which the caller's copy below
    // lacks. The type and keys are those saved by the push.
    if (!ping) {
        nqx2_internal_store_answer(query->request_type, query->host_key, query->full_key,
                                   query->has_full_key, answer, length, nqx2_internal_get_time());
    }
    // The caller's capacity, not the copied length: the last ping's response hands over the
    // answer held for this request, whatever the length of the ping's own answer.
    const std::uint32_t capacity = params->description_length;
    params->description_length = copy_answer(params, answer, length);
    const std::uint32_t analysed = nqx2_internal_server_analyse(params, query, capacity, false);
    // The answer is not to be reported yet, so the length is set to 0 to keep the copied text from
    // being taken as the result.
    if (analysed == REQUESTS_IGNORE) {
        params->description_length = 0;
        return REQUESTS_IGNORE;
    }
    // Looked up by the request context because query may be a ping's context.
    finish(params, nqx2_internal_context_dns_get(params->context_nqx));
    return REQUESTS_ANSWER;
}

// Called when no response came in time. It lets the server analysis judge pings first, then
// retries the request's own query, and once the retries are used up ends with an old cache entry
// or "e", both returned as an answer.
std::uint32_t nqx2_push_data_nqx_timeout(nqx2_params* params) {
    if (params == nullptr) {
        return count_error(REQUESTS_INVALID);
    }
    NQX2_QUERY_CONTEXT* query = nullptr;
    const std::uint32_t checked = check_answer_call(params, "nqx2_push_data_nqx_timeout", &query);
    if (checked == REQUESTS_IGNORE) {
        return REQUESTS_IGNORE;
    }
    if (checked != NQX2_OK) {
        return count_error(checked);
    }
    // Set by the pull and cleared below, so a second time-out for the same packet is refused.
    if (query->in_flight == 0) {
        nqx2_log(4,
                 "Error: nqx2_pull_data_nqx_request() must be called for dns context %d "
                 "before nqx2_push_data_nqx_timeout()",
                 static_cast<int>(params->context_dns));
        return count_error(REQUESTS_INVALID);
    }
    nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_PUSH_DATA_TIMEOUT);
    const std::uint32_t judged = nqx2_internal_server_analyse(
        params, query, params->description != nullptr ? params->description_length : 0, true);
    // These two results mean that the query was a ping. The request ends if the analysis produced
    // its answer; otherwise the length is 0 and the request stays open.
    if (judged == REQUESTS_ANSWER || judged == REQUESTS_IGNORE) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_PING_TIMEOUT);
        query->in_flight = 0;
        if (judged == REQUESTS_ANSWER) {
            finish(params, nqx2_internal_context_dns_get(params->context_nqx));
        } else {
            params->description_length = 0;
        }
        return judged;
    }
    nqx2_internal_statistic_increment(timeout_counter(query->request_type));
    query->in_flight = 0;
    const std::uint32_t now = nqx2_internal_get_uptime_ms();
    // The unsigned subtraction read as signed survives a clock wrap: deadline 5 and now 0xFFFFFFFB
    // give 10, so ten milliseconds early. Being off by more than a quarter of the time-out, over
    // 1000 of 4000 ms, only logs a warning; the time-out is handled the same way.
    const auto early = static_cast<std::int32_t>(query->deadline_ms - now);
    if (early > static_cast<std::int32_t>(query->timeout_ms / 4)) {
        nqx2_log(2, "Warning: EARLY TIMEOUT: dns context %d has %d ms before it should time out",
                 static_cast<int>(params->context_dns), early);
    } else if (-early > static_cast<std::int32_t>(query->timeout_ms / 4)) {
        nqx2_log(2, "Warning: LATE TIMEOUT: dns context %d should have timed out %d ms ago",
                 static_cast<int>(params->context_dns), -early);
    }
    const std::uint32_t allowed =
        is_http(params) ? 0 : u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES);
    if (query->retries_done < allowed) {
        ++query->retries_done;
        const std::uint32_t next =
            nqx2_internal_get_next_local_dns_server_index(query->dns_server_index);
        // An index that does not rise means the server list has started over, so the wait doubles
        // for the next round. With indexes 0, 1, 0 and 1000 ms, the waits are 1000, 1000 and 2000.
        // Above 0x7FFFFFFF the doubling would overflow, so it saturates.
        if (next <= query->dns_server_index) {
            query->timeout_ms =
                query->timeout_ms > 0x7FFFFFFFu ? 0xFFFFFFFFu : query->timeout_ms * 2;
        }
        query->dns_server_index = next;
        nqx2_internal_statistic_increment(
            NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_RETURN_NQX_REQUEST_READY);
        // The caller has to pull again; that packs the name anew and restarts the deadline with
        // the server index and wait set here.
        return READY;
    }
    bool stale = false;
    if (u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT) != 0 && query->has_stale_key &&
        params->description != nullptr && params->description_length > 0) {
        NQX2_CACHE_LOOKUP lookup{};
        lookup.key = query->stale_key;
        lookup.text = params->description;
        lookup.text_capacity = params->description_length;
        lookup.now = nqx2_internal_get_time();
        lookup.flags_in = NQX2_CACHE_FLAG_GRACE | NQX2_CACHE_FLAG_NO_HIT_COUNT;
        nqx2_internal_cache_get(&lookup);
        if (lookup.expiry != 0) {
            stale = true;
            // One byte is kept for the terminator, and the non-zero length tested above keeps the
            // subtraction from wrapping.
            params->description_length =
                std::min(lookup.text_length, params->description_length - 1);
            params->description[params->description_length] = '\0';
            nqx2_internal_statistic_increment(
                NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_USE_CACHE_ON_TIMEOUT);
        }
    }
    if (!stale && params->description != nullptr && params->description_length > 0) {
        params->description_length = copy_answer(params, "e", 1);
    }
    // Freed even if keep_context is 1, unlike after an answer that goes through finish().
    nqx2_internal_context_nqx_free(params);
    nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_MAX_RETRIES_REACHED);
    return REQUESTS_ANSWER;
}
