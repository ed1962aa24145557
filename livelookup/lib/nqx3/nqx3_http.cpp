// The HTTP transport of the lookup service: the HTTP configuration and instance renewal, the
// request prefix, lookups packed into batches and sent as GETs, the answers split one line per
// lookup, and the hold-back of further requests while a single lookup waits. Service thread
// only, except the attribute validators, which only raise marks.

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Gathers the names the engine produces into the URL of a batch, sends it as one GET and hands
// each line of the answer to the lookup at the same position. A batch record goes from free to
// filling to sent and back to free; nqx3_send_http fills it, nqx3_flush_http sends it and
// nqx3_event_http finishes it. HTTP instances move from current to retired, so that requests under
// way can end before nqx3_http_delete_idle_retired removes the instance. Validators raise marks
// that nqx3_check_use_http_config and nqx3_http_rebuild_prefix_if_marked act on later. The
// configuration check and the prefix have to come before the first send.
NQX3_SERVICE& http_service = nqx3_service;
NQX3_HTTP_STATE& http = nqx3_service.http;

constexpr char USER_AGENT[] = "NQX/3.1";
constexpr char KEEP_ALIVE[] = "Connection: Keep-Alive";
// Space that has to remain behind a name when further names of the same request follow; see the
// test for a full batch in nqx3_send_http.
constexpr std::uint32_t URL_RESERVE_AFTER_NAME = 257;
constexpr std::uint32_t DOMAIN_MAXIMUM = 239;
// Must equal the length of the text that ends the prefix, because nqx3_flush_http finds the two
// count digits by stepping back this far from the prefix's end.
constexpr std::uint32_t PLACEHOLDER_LENGTH = 3; // "xx/"

// The validators that were in place before ours, called first by our own and put back by
// nqx3_http_fini. Null means there was none to chain.
NQX2_ATTRIBUTE_VALIDATOR engine_domain_validator = nullptr;
NQX2_ATTRIBUTE_VALIDATOR engine_unique_id_validator = nullptr;
NQX2_ATTRIBUTE_VALIDATOR engine_proxy_validator = nullptr;

// With no earlier validator the value counts as accepted.
std::uint32_t run_engine_validator(NQX2_ATTRIBUTE_VALIDATOR validator,
                                   NQX2_ATTRIBUTE_RECORD* record) {
    return validator != nullptr ? validator(record) : NQX2_ENUM_RETURN_TYPE_STATUS_OK;
}

// The marks are raised only for an accepted value; a refused one leaves URL and instance as they
// are. A new domain needs both a new prefix and a new instance.
std::uint32_t validate_domain(NQX2_ATTRIBUTE_RECORD* record) {
    const std::uint32_t result = run_engine_validator(engine_domain_validator, record);
    if (result == NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
        http.prefix_rebuild = true;
        http.renew = true;
    }
    return result;
}

// The unique id appears only in the URL path, so the prefix is rebuilt while the HTTP instance
// stays.
std::uint32_t validate_unique_id(NQX2_ATTRIBUTE_RECORD* record) {
    const std::uint32_t result = run_engine_validator(engine_unique_id_validator, record);
    if (result == NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
        http.prefix_rebuild = true;
    }
    return result;
}

// The address is copied on the service thread at its next configuration check, never here on
// the setter's thread while the service may read the buffer.
std::uint32_t validate_proxy_address(NQX2_ATTRIBUTE_RECORD* record) {
    const std::uint32_t result = run_engine_validator(engine_proxy_validator, record);
    if (result == NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
        http.proxy_address_changed = true;
        http.renew = true;
    }
    return result;
}

// "a:port,b:port" of the configured local DNS servers: the lookup host resolves where the DNS
// lookups go.
std::string name_servers() {
    static const std::uint32_t attributes[] = {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1,
                                               NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2,
                                               NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3};
    std::string servers;
    for (std::uint32_t server = 0; server < 3; ++server) {
        char text[64];
        // Slots without a usable address are skipped completely, so the list has no empty items,
        // and it is an empty string when no server is set.
        if (!nqx2_local_dns_is_set(server) ||
            nqx3_read_text(attributes[server], text, sizeof text) == 0) {
            continue;
        }
        // Only IPv6 texts contain a colon. They are put in brackets so that the port's colon
        // cannot be read as part of the address.
        const bool ipv6 = std::strchr(text, ':') != nullptr;
        servers += servers.empty() ? "" : ",";
        servers += ipv6 ? "[" + std::string(text) + "]" : std::string(text);
        servers += ":" + std::to_string(nqx3_private_dns_server_port);
    }
    return servers;
}

// Replaces the current instance, or creates the first one. The old instance is only retired here,
// since deleting it would end the requests it still carries.
void renew_instance() {
    if (http.current != NQX3_NO_REQUEST) {
        pmv_pool_set_indexed_element_state(http.instances, http.current, NQX3_INSTANCE_CURRENT,
                                           NQX3_INSTANCE_RETIRED);
        http.current = NQX3_NO_REQUEST;
    }
    std::uint32_t slot = pmv_pool_set_oldest_element_state(http.instances, NQX3_INSTANCE_FREE,
                                                           NQX3_INSTANCE_CURRENT);
    // With the current instance retired above, a slot that is not free is a retired one. The
    // oldest of these is given up, even if it still has requests, to make room for the new
    // instance.
    if (slot == PMV_POOL_NO_INDEX) {
        slot = pmv_pool_set_oldest_element_state(http.instances, NQX3_INSTANCE_RETIRED,
                                                 NQX3_INSTANCE_CURRENT);
        tavrel_http_instance_delete(http.instances[slot]);
        http.instances[slot] = nullptr;
    }
    // Limits the requests to one more than the users, and to at least 1: with 10 requests and 1
    // user the limit is 2, with 0 requests it is 1.
    const std::uint32_t requests = std::min(http_service.max_requests, http_service.max_users + 1);
    http.instances[slot] = tavrel_http_instance_new(http_service.max_users, std::max(requests, 1u));
    PMV_ASSERT(http.instances[slot] != nullptr, PMV_LOG_NO_ID,
               "Failed to create a Tavrel HTTP library instance");
    // The server list is read when an instance is created, so the instance keeps the servers
    // configured at that moment.
    tavrel_http_set_dns_servers(http.instances[slot], name_servers().c_str());
    http.current = slot;
}

// The user data is the batch index that nqx3_flush_http passed with the request, which is how an
// event finds its batch.
void on_http_event(std::uint64_t user_data, void*, std::uint32_t event, long status,
                   const void* data, std::size_t length) {
    nqx3_event_http(static_cast<std::uint32_t>(user_data), event, status, data, length);
}

// Does no work of its own; it only nudges the service.
void on_http_wake(void*) {
    nqx3_service_kick();
}

// Returns the batch being filled, or starts a free one with the prefix already in its URL. The
// caller has to make sure that one of the two exists, because running out is an assertion failure.
std::uint32_t open_batch() {
    std::uint32_t batch = pmv_pool_get_oldest_element_index(http.batches, NQX3_BATCH_FILLING);
    if (batch != PMV_POOL_NO_INDEX) {
        return batch;
    }
    batch = pmv_pool_set_oldest_element_state(http.batches, NQX3_BATCH_FREE, NQX3_BATCH_FILLING);
    PMV_ASSERT(batch != PMV_POOL_NO_INDEX, PMV_LOG_NO_ID,
               "NQX3: internal error: ran out of HTTP queries!");
    NQX3_HTTP_BATCH& record = http.batches[batch];
    record.token = nullptr;
    record.timeout = 0;
    record.request_count = 0;
    record.response_length = 0;
    // The prefix still contains the "xx/" placeholder here; the count is known only when the batch
    // is sent.
    std::memcpy(record.url, http.prefix, http.prefix_length);
    record.url_length = http.prefix_length;
    record.url[record.url_length] = '\0';
    return batch;
}

// Splits the body into one line per lookup; false when it ends before a line starts. A line
// runs to the next CR or LF and the next one starts after that line end (CR LF, CR or LF).
bool split_lines(const char* body, std::uint32_t length, std::uint32_t count,
                 std::uint32_t starts[], std::uint32_t lengths[], std::uint32_t* consumed) {
    std::uint32_t at = 0;
    for (std::uint32_t line = 0; line < count; ++line) {
        // The first line may be empty, but a later one needs at least one byte left, even if only
        // a line end. For two lookups, "a" CR LF "b" gives starts 0 and 3 with length 1 each,
        // while "a" CR LF alone fails at the second line.
        if (at > length || (line > 0 && at == length)) {
            return false;
        }
        std::uint32_t end = at;
        while (end < length && body[end] != '\r' && body[end] != '\n') {
            ++end;
        }
        starts[line] = at;
        lengths[line] = end - at;
        at = end;
        // CR and LF are each optional but tested in this order, so CR LF is one line end, whereas
        // LF CR ends the current line and then an empty one.
        if (at < length && body[at] == '\r') {
            ++at;
        }
        if (at < length && body[at] == '\n') {
            ++at;
        }
    }
    *consumed = at;
    return true;
}

// Called for statuses other than 200. What lies outside 300 to 599, such as 204, counts as a bad
// response.
void count_status(long status) {
    if (status >= 500 && status < 600) {
        nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_5XX_ERRORS);
    } else if (status >= 400 && status < 500) {
        nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_4XX_ERRORS);
    } else if (status >= 300 && status < 400) {
        nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_3XX_ERRORS);
    } else {
        nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES);
    }
}

// A chunk is stored whole or not at all, so the response buffer is never written past
// NQX3_HTTP_RESPONSE_SIZE.
bool append_response(NQX3_HTTP_BATCH& batch, const void* data, std::size_t length) {
    if (batch.response_length + length > NQX3_HTTP_RESPONSE_SIZE) {
        PMVL(4, PMV_LOG_NO_ID,
             "Not enough space left in response buffer, discarded %u bytes of data",
             static_cast<unsigned>(length));
        return false;
    }
    std::memcpy(batch.response + batch.response_length, data, length);
    batch.response_length += static_cast<std::uint32_t>(length);
    return true;
}

// Hands the outcome of a batch to one of its lookups. PMV_RETURN_IN_PROGRESS means that line holds
// an answer; any other value is the error the whole batch ended with, and line is then null.
void finish_lookup(const NQX3_HTTP_BATCH_ENTRY& entry, int batch_result, const char* line,
                   std::uint32_t line_length) {
    PMV_ASSERT(entry.request < pmv_pool_get_number(http_service.requests), PMV_LOG_NO_ID,
               "Batch response[%u] refers to invalid NQX3 request index %u", entry.context_dns,
               entry.request);
    // Lifted before the state test, so even a lookup whose request is already finished lets
    // further requests go out.
    http.hold_back = false;
    // A lookup whose request an earlier line of this batch already finished has nothing to do.
    if (pmv_pool_index_to_state(http_service.requests, entry.request) !=
        NQX3_REQUEST_STATE_SERVICE_PROCESSING) {
        return;
    }
    NQX3_REQUEST& slot = http_service.requests[entry.request];
    nqx2_params params = nqx3_engine_params(slot, entry.context_dns, NQX2_TRANSPORT_OPTION_HTTP);
    if (batch_result == PMV_RETURN_IN_PROGRESS) {
        params.udp_data_in = reinterpret_cast<const std::uint8_t*>(line);
        params.udp_data_in_length = line_length;
        const std::uint32_t result = nqx2_push_data_nqx_response(&params);
        if (result == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION) {
            nqx3_set_snooze_status(false);
        }
        nqx3_handle_nqx2_result(result, &params, entry.request, "nqx2_push_data_nqx_response");
        return;
    }
    // The engine knows no HTTP errors, so a failed batch is reported to it as a time-out. The
    // request is completed with the batch's error code only if the engine then has a final result;
    // otherwise it is not completed here.
    if (nqx2_push_data_nqx_timeout(&params) == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION) {
        slot.answer_length = params.description_length;
        nqx3_complete_response(entry.request, static_cast<std::uint32_t>(batch_result));
    }
}

} // namespace

namespace {

// Puts `ours` in front of the validator an attribute has; a validator of ours left from an
// earlier start is not chained to itself.
NQX2_ATTRIBUTE_VALIDATOR install_in_front(std::uint32_t id, NQX2_ATTRIBUTE_VALIDATOR ours) {
    const NQX2_ATTRIBUTE_VALIDATOR previous = nqx2_attribute_set_validator(id, ours);
    return previous == ours ? nullptr : previous;
}

} // namespace

// Must be paired with nqx3_http_fini, which puts the saved validators back. The prefix is marked
// at once because values set before the validators were in place raised no mark.
void nqx3_http_install_validators() {
    http.prefix_rebuild = true;
    engine_domain_validator =
        install_in_front(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, validate_domain);
    engine_unique_id_validator =
        install_in_front(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, validate_unique_id);
    engine_proxy_validator = install_in_front(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS,
                                              validate_proxy_address);
}

// Brings the HTTP settings and the instance in line with the attributes, and can be called
// repeatedly: it renews the instance only when there is none or when something that affects it has
// changed.
void nqx3_check_use_http_config() {
    if (http.instances == nullptr) {
        http.instances = static_cast<TAVREL_HTTP_INSTANCE**>(
            pmv_pool_new("nqx3-http-instance-pool", NQX3_HTTP_INSTANCE_COUNT,
                         // NOLINTNEXTLINE(bugprone-sizeof-expression): elements are pointers
                         sizeof(TAVREL_HTTP_INSTANCE*), 3, 0));
        for (std::uint32_t slot = 0; slot < NQX3_HTTP_INSTANCE_COUNT; ++slot) {
            http.instances[slot] = nullptr;
        }
        http.current = NQX3_NO_REQUEST;
    }
    http.use_http = nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 0);
    // While HTTP is off, the other switches are not read and a pending renewal mark stays raised,
    // so it takes effect once HTTP is switched on.
    if (http.use_http == 0) {
        return;
    }
    http.use_batching = nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, 0);
    const std::uint32_t use_proxy = nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 1);
    // Before the first pass there is no earlier value to compare with, and a difference from the
    // initial one must not count as a change.
    if (http.switches_read && use_proxy != http.use_proxy) {
        http.renew = true;
    }
    http.use_proxy = use_proxy;
    std::int32_t proxy_mode = TAVREL_HTTP_PROXY_NONE;
    if (use_proxy != 0) {
        // Read only while a proxy is in use, so a change made in the meantime is noticed when the
        // proxy is switched on again.
        const std::uint32_t auto_detect =
            nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT, 1);
        if (http.switches_read && auto_detect != http.proxy_auto_detect) {
            http.renew = true;
        }
        http.proxy_auto_detect = auto_detect;
        if (auto_detect != 0) {
            proxy_mode = TAVREL_HTTP_PROXY_AUTOMATIC;
        } else {
            proxy_mode = TAVREL_HTTP_PROXY_EXPLICIT;
            // An empty buffer is filled regardless of the mark. The exchange clears the mark
            // before the read, so a change arriving during the read raises it again and is picked
            // up by the next check.
            if (http.proxy_address[0] == '\0' || http.proxy_address_changed.exchange(false)) {
                nqx3_read_text(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS,
                               http.proxy_address, sizeof http.proxy_address);
            }
        }
    }
    http.switches_read = true;
    // The settings get their defaults and callbacks only along with the first instance after a
    // start. A later renewal keeps them, including the IPv6 choice made here.
    if (http.current == NQX3_NO_REQUEST) {
        renew_instance();
        tavrel_http_connection_default_settings(&http.settings);
        http.settings.caller_hook = on_http_wake;
        http.settings.event_callback = on_http_event;
        http.settings.user_agent = USER_AGENT;
        http.settings.use_ipv6 = static_cast<std::int32_t>(http_service.enable_ipv6);
    } else if (http.renew) {
        renew_instance();
    }
    http.renew = false;
    // Written on each pass and after the branch above, because loading the default settings would
    // otherwise overwrite the proxy choice.
    http.settings.proxy_mode = proxy_mode;
    http.settings.proxy_address = http.proxy_address;
}

// Must not run while a batch is filling: that batch holds a copy of the old prefix, and
// nqx3_flush_http finds its placeholder through the current prefix_length. nqx3_http_batch_filling
// tells whether there is one.
void nqx3_http_rebuild_prefix_if_marked() {
    // The mark is cleared before the attributes are read, so a value set during the rebuild leads
    // to another one.
    if (!http.prefix_rebuild.exchange(false)) {
        return;
    }
    char domain[DOMAIN_MAXIMUM + 1];
    nqx3_read_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, domain, sizeof domain);
    int length = 0;
    if (nqx3_private_http_port_string != nullptr) {
        length = std::snprintf(http.prefix, sizeof http.prefix, "http://%s%s", domain,
                               nqx3_private_http_port_string);
    } else {
        length = std::snprintf(http.prefix, sizeof http.prefix, "http://http.00.%s", domain);
    }
    const auto append = [&length](const char* text) {
        // snprintf returns the length it would have needed, so after a truncation length can
        // exceed the buffer. This test then skips further pieces and keeps the subtraction below
        // from wrapping.
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof http.prefix) {
            const int added =
                std::snprintf(http.prefix + length, sizeof http.prefix - length, "%s", text);
            length += added;
        }
    };
    // The path tells the two forms apart: "/V3.1/" is followed by the unique id, "/V3/" is not.
    if (nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_SEND_UNIQUE_ID_WITH_HTTP_LOOKUPS, 0) != 0) {
        char unique_id[72];
        nqx3_read_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, unique_id, sizeof unique_id);
        append("/V3.1/");
        append(unique_id);
        append("/");
    } else {
        append("/V3/");
    }
    // Has to stay the last piece, since nqx3_flush_http overwrites the two letters by counting
    // back from the prefix's end.
    append("xx/");
    // Clamps a negative or truncated length to what the buffer really holds, leaving out the
    // terminator.
    http.prefix_length = static_cast<std::uint32_t>(std::min<std::size_t>(
        static_cast<std::size_t>(std::max(length, 0)), sizeof http.prefix - 1));
}

// Also answers before the batch pool exists, with false.
bool nqx3_http_batch_filling() {
    return http.batches != nullptr &&
           pmv_pool_get_number_in_state(http.batches, NQX3_BATCH_FILLING) > 0;
}

// Adds the lookups of one request to the filling batch, moving on to another batch when it is
// full. Without batching the batch is sent at once; with it, a batch that is not full stays until
// nqx3_flush_http is called. Success is PMV_RETURN_IN_PROGRESS, since answers arrive through
// nqx3_event_http.
int nqx3_send_http(std::uint32_t index) {
    NQX3_REQUEST& slot = http_service.requests[index];
    std::uint32_t batch = open_batch();
    const std::uint32_t free_batches = pmv_pool_get_number_in_state(http.batches, NQX3_BATCH_FREE);
    // One request may fill the open batch and need another, so there must be a free one in reserve
    // unless the open batch is still empty.
    PMV_ASSERT(free_batches > 0 || http.batches[batch].request_count == 0, PMV_LOG_NO_ID,
               "nqx3_send_http() called with no free batches (%u) and the pending batch is not "
               "empty (contains %u requests)",
               free_batches, http.batches[batch].request_count);
    for (;;) {
        nqx2_params params = nqx3_engine_params(slot, NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS,
                                                NQX2_TRANSPORT_OPTION_HTTP);
        const std::uint32_t pulled = nqx2_pull_data_nqx_request(&params);
        PMV_ASSERT(pulled == NQX2_ENUM_RETURN_TYPE_STATUS_OK ||
                       pulled == NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY,
                   index,
                   "nqx3_send_http: Failed nqx2_pull_data_nqx_request(): didn't we pass nqx2 "
                   "exactly what it wants?");
        const bool more = pulled == NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY;
        const std::uint32_t name_length = params.udp_data_out_length;
        NQX3_HTTP_BATCH* record = &http.batches[batch];
        std::uint32_t room = NQX3_HTTP_URL_SIZE - record->url_length;
        // Full means 20 lookups, a name that does not fit, or too little space behind it for names
        // still to come. With room for 300 bytes and a name of 50, the 250 left are too few if
        // more follow, but a last name still goes in. The second test also keeps room -
        // name_length from wrapping.
        const bool full = record->request_count >= NQX3_HTTP_BATCH_MAXIMUM || name_length >= room ||
                          (more && room - name_length <= URL_RESERVE_AFTER_NAME);
        // An empty batch is never sent; a name too long even for that one is caught by the next
        // test.
        if (full && record->request_count > 0) {
            nqx3_flush_http();
            batch = open_batch();
            record = &http.batches[batch];
            room = NQX3_HTTP_URL_SIZE - record->url_length;
        }
        // The name needs two more bytes, for the slash and the terminator. With room for 10 bytes,
        // a name of 8 fits and one of 9 does not.
        if (name_length + 1 >= room) {
            // A name that cannot fit even an empty batch: the engine never builds one.
            PMVL(1, index, "NQX request %u: name of %u bytes does not fit a URL", index,
                 name_length);
            nqx2_close_context(&params);
            return PMV_RETURN_ERROR_INVALID_URI;
        }
        std::memcpy(record->url + record->url_length, params.udp_data_out, name_length);
        record->url_length += name_length;
        record->url[record->url_length++] = '/';
        record->url[record->url_length] = '\0';
        // The position of an entry is also the line number of its answer, so entries must stay in
        // the order of the names in the URL.
        record->entries[record->request_count++] = {index, params.context_dns};
        // A batch carries one token for all its lookups, that of the request which opened it.
        if (record->token == nullptr) {
            record->token = slot.user_token;
        }
        // The batch waits as long as its most patient lookup: 500 ms and 2000 ms together give 2.0
        // seconds.
        record->timeout = std::max(record->timeout, params.timeout_ms / 1000.0);
        if (!more) {
            break;
        }
    }
    if (http.use_batching == 0) {
        nqx3_flush_http();
        // The HTTP side of a race is exempt, so it does not keep other requests waiting.
        if (index != http_service.race.http_horse) {
            http.hold_back = true;
        }
    }
    // Stops further requests before the assertion at the top of this function could fail for lack
    // of a free batch. finish_lookup lifts the hold when an answer or error comes in.
    if (pmv_pool_get_number_in_state(http.batches, NQX3_BATCH_FREE) == 0) {
        http.hold_back = true;
    }
    return PMV_RETURN_IN_PROGRESS;
}

// Sends the filling batches, oldest first, until none is left or one fails. Having nothing to send
// is fine, but a filling batch without lookups is an assertion failure.
void nqx3_flush_http() {
    for (;;) {
        const std::uint32_t batch =
            pmv_pool_get_oldest_element_index(http.batches, NQX3_BATCH_FILLING);
        if (batch == PMV_POOL_NO_INDEX) {
            return;
        }
        NQX3_HTTP_BATCH& record = http.batches[batch];
        PMV_ASSERT(record.request_count > 0, PMV_LOG_NO_ID,
                   "Nothing should ever attempt to send an empty batch");
        // At most 20 lookups: always two digits.
        char* placeholder = record.url + http.prefix_length - PLACEHOLDER_LENGTH;
        // Writes the number of lookups over the two letters: 7 becomes "07" and 20 becomes "20".
        placeholder[0] = static_cast<char>('0' + record.request_count / 10 % 10);
        placeholder[1] = static_cast<char>('0' + record.request_count % 10);
        // The settings are shared by all sends, so the time-outs and the token have to be set anew
        // for each batch just before it goes out.
        http.settings.connect_timeout = record.timeout;
        http.settings.transfer_timeout = record.timeout;
        http.settings.reserved = reinterpret_cast<std::uint64_t>(record.token);
        // Marked as sent before the call, because nqx3_event_http ignores events for a batch in
        // any other state.
        pmv_pool_set_indexed_element_state(http.batches, batch, NQX3_BATCH_FILLING,
                                           NQX3_BATCH_SENT);
        const int sent = tavrel_http_send_request(http.instances[http.current], &http.settings,
                                                  "GET", record.url, nullptr, 0, KEEP_ALIVE,
                                                  sizeof KEEP_ALIVE - 1, batch);
        if (sent != TAVREL_HTTP_RESULT_OK) {
            PMVL(3, PMV_LOG_NO_ID,
                 "Failed to send NQX request via HTTP: server_request_url='%s', error=%s",
                 record.url, tavrel_http_result_to_string(sent));
            // Back to filling, so a later flush tries the batch again with its lookups intact.
            // Returning matters: another round of this loop could pick the same batch again and
            // again while sending fails.
            pmv_pool_set_indexed_element_state(http.batches, batch, NQX3_BATCH_SENT,
                                               NQX3_BATCH_FILLING);
            return;
        }
    }
}

// Collects the pieces of an answer and, on the final event, finishes the batch's lookups and frees
// the batch. A closed connection or a last piece is final; RESPONSE_MORE only stores data and
// returns.
void nqx3_event_http(std::uint32_t batch, std::uint32_t event, long status, const void* data,
                     std::size_t length) {
    // An event for a batch that is not out (a late event after its final one) has no lookups.
    if (batch >= pmv_pool_get_number(http.batches) ||
        pmv_pool_index_to_state(http.batches, batch) != NQX3_BATCH_SENT) {
        PMVL(3, PMV_LOG_NO_ID, "Ignoring HTTP event %u for batch %u, which is not sent", event,
             batch);
        return;
    }
    NQX3_HTTP_BATCH& record = http.batches[batch];
    // PMV_RETURN_IN_PROGRESS stands for no error so far; finish_lookup takes it as the sign that
    // there is a line to use.
    int result = PMV_RETURN_IN_PROGRESS;
    const char* body = nullptr;
    std::uint32_t body_length = 0;
    if (event == TAVREL_HTTP_EVENT_CLOSED) {
        nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_DISCONNECTS);
        result = PMV_RETURN_ERROR_TIMED_OUT;
    } else if (event == TAVREL_HTTP_EVENT_RESPONSE_MORE) {
        // Pieces of an answer with another status are dropped here; that status is counted once,
        // with the last piece.
        if (status == 200 && data != nullptr && length > 0) {
            append_response(record, data, length);
        }
        return;
    } else if (event == TAVREL_HTTP_EVENT_RESPONSE_LAST) {
        if (status != 200) {
            PMVL(4, PMV_LOG_NO_ID, "Warning: Received HTTP status code: %u",
                 static_cast<unsigned>(status));
            count_status(status);
            result = PMV_RETURN_ERROR_BAD_MESSAGE;
        } else if (record.response_length == 0 && (data == nullptr || length == 0)) {
            PMVL(3, PMV_LOG_NO_ID, "Warning: Received a response with no content");
            nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES);
            result = PMV_RETURN_ERROR_BAD_MESSAGE;
        } else {
            // Once earlier pieces are stored, the last one has to join them. An answer that came
            // in one piece is read directly from the library's data without a copy, which works
            // because its lines are used up before this function returns.
            if (record.response_length > 0) {
                if (data != nullptr && length > 0) {
                    append_response(record, data, length);
                }
                body = record.response;
                body_length = record.response_length;
            } else {
                body = static_cast<const char*>(data);
                // Held to the same limit as a collected answer, so the cast to 32 bits loses
                // nothing.
                body_length = static_cast<std::uint32_t>(
                    std::min<std::size_t>(length, NQX3_HTTP_RESPONSE_SIZE));
            }
        }
    } else {
        PMV_FATAL(PMV_LOG_NO_ID, "ERROR: unexcepted http event %u", event);
    }

    // Zeroed because a failed batch still passes lengths to finish_lookup.
    std::uint32_t starts[NQX3_HTTP_BATCH_MAXIMUM] = {};
    std::uint32_t lengths[NQX3_HTTP_BATCH_MAXIMUM] = {};
    if (result == PMV_RETURN_IN_PROGRESS) {
        std::uint32_t consumed = 0;
        // Lines belong to lookups only by position, so a short answer fails the whole batch: with
        // 3 lookups and 2 lines, all three get PMV_RETURN_ERROR_BAD_MESSAGE.
        if (!split_lines(body, body_length, record.request_count, starts, lengths, &consumed)) {
            nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES);
            result = PMV_RETURN_ERROR_BAD_MESSAGE;
        } else if (consumed < body_length) {
            PMVL(4, PMV_LOG_NO_ID, "Found extra response data, discarding: '%.*s'",
                 static_cast<int>(body_length - consumed), body + consumed);
        }
    }
    // The batch stays in the sent state until its last lookup is handled, so open_batch cannot
    // hand out the record while its entries and response are still being read.
    for (std::uint32_t at = 0; at < record.request_count; ++at) {
        finish_lookup(record.entries[at], result,
                      result == PMV_RETURN_IN_PROGRESS ? body + starts[at] : nullptr, lengths[at]);
    }
    record.request_count = 0;
    record.response_length = 0;
    pmv_pool_set_indexed_element_state(http.batches, batch, NQX3_BATCH_SENT, NQX3_BATCH_FREE);
}

// Does the deletion that renew_instance puts off. An instance that is still busy keeps its slot
// and is looked at again on the next call.
void nqx3_http_delete_idle_retired() {
    if (http.instances == nullptr) {
        return;
    }
    for (std::uint32_t slot = 0; slot < NQX3_HTTP_INSTANCE_COUNT; ++slot) {
        if (pmv_pool_index_to_state(http.instances, slot) != NQX3_INSTANCE_RETIRED) {
            continue;
        }
        TAVREL_HTTP_INSTANCE* instance = http.instances[slot];
        // Both counts have to be zero, since a queued request has not started yet but still
        // belongs to this instance.
        if (tavrel_http_active_requests(instance) == 0 &&
            tavrel_http_queued_requests(instance) == 0) {
            tavrel_http_instance_delete(instance);
            http.instances[slot] = nullptr;
            pmv_pool_set_indexed_element_state(http.instances, slot, NQX3_INSTANCE_RETIRED,
                                               NQX3_INSTANCE_FREE);
        }
    }
}

// Deletes the instances whether or not they are idle, and sets the state so that a new start
// begins afresh. The batch pool is not touched here.
void nqx3_http_fini() {
    if (http.instances != nullptr) {
        for (std::uint32_t slot = 0; slot < NQX3_HTTP_INSTANCE_COUNT; ++slot) {
            tavrel_http_instance_delete(http.instances[slot]);
            http.instances[slot] = nullptr;
        }
        pmv_pool_delete(http.instances);
        http.instances = nullptr;
    }
    http.current = NQX3_NO_REQUEST;
    http.hold_back = false;
    // Makes the first configuration check after a restart take the switches as they are, without
    // comparing them to values from the previous run.
    http.switches_read = false;
    // An empty address makes the next check that uses an explicit proxy read the attribute again.
    http.proxy_address[0] = '\0';
    http.renew = false;
    http.prefix_rebuild = true;
    // Gives the attributes back the validators saved by nqx3_http_install_validators, so it must
    // have run before this.
    nqx2_attribute_set_validator(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN,
                                 engine_domain_validator);
    nqx2_attribute_set_validator(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID,
                                 engine_unique_id_validator);
    nqx2_attribute_set_validator(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS,
                                 engine_proxy_validator);
}

// Covers the current instance only; requests still running on retired instances are not included.
std::uint32_t nqx3_private_debug_count_http_requests_in_state_processing() {
    return http.current == NQX3_NO_REQUEST
               ? 0
               : tavrel_http_active_requests(http.instances[http.current]);
}

// Like the count above, this leaves out retired instances and is 0 while there is no current one.
std::uint32_t nqx3_private_debug_count_http_requests_in_state_waiting() {
    return http.current == NQX3_NO_REQUEST
               ? 0
               : tavrel_http_queued_requests(http.instances[http.current]);
}
