/*
 * Works the lookup service by hand on the caller's thread, so that transport input can be fed in
 * without a timer thread or a real server. start() binds a loopback UDP socket that plays the DNS
 * server and configures the service for it. http_batch() and dns_in_flight() queue requests
 * through the service's own call and pass them to the engine with take(). Their ids collect in
 * ids_, which read_results() polls, and settle() ends what still runs so that the next round finds
 * room. The service's state is global, so harnesses must not overlap, and stop() has to come
 * before another start().
 */
#include "livelookup/lib/nqx3/tests/nqx3_harness.h"

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

namespace {

const char kTtlList[] =
    "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258";

} // namespace

bool Nqx3Harness::start(std::uint32_t sessions) {
    dns_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    // The port was left at 0, so bind() takes a free one and getsockname() reads it back for the
    // service's settings. When a step fails the socket stays open until stop(), which the
    // destructor calls too.
    if (dns_socket_ < 0 || bind(dns_socket_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        getsockname(dns_socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return false;
    }
    nqx3_private_dns_server_port = ntohs(bound.sin_port);
    nqx3_private_http_port_string = ":9";
    nqx3_private_no_kick = 1;
    nqx3_set_attribute_unsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 1);
    nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "harness");
    nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00");
    nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST, kTtlList);
    nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "nqx.test");
    nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "127.0.0.1");
    nqx3_set_attribute_unsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, sessions);
    nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS, 0);
    nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 1);
    nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, 1);
    nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 0);
    nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS, sessions);
    // No response callback is passed, so results are fetched by polling in read_results().
    if (nqx3_init(nqx2_get_memory_size(sessions, 1024), nullptr) != PMV_RETURN_OK) {
        return false;
    }
    pmv_log_set_level(1);
    pmv_construct_address(&dns_server, "127.0.0.1", nqx3_private_dns_server_port);
    nqx3_http_rebuild_prefix_if_marked();
    started_ = true;
    // The engine's first pull brings its statistics feedback; take it out of the way so that
    // the batches made next hold their lookups alone.
    std::vector<std::uint32_t> ids;
    http_batch({"warm-up.example"}, &ids);
    settle();
    return true;
}

// Works after a failed start and when called twice, since started_ and dns_socket_ guard the two
// halves. settle() goes first because it still needs the service's pools and engine.
void Nqx3Harness::stop() {
    if (started_) {
        settle();
        nqx3_fini();
        started_ = false;
    }
    if (dns_socket_ >= 0) {
        close(dns_socket_);
        dns_socket_ = -1;
    }
    nqx3_private_no_kick = 0;
    nqx3_private_http_port_string = nullptr;
    nqx3_private_dns_server_port = 53;
}

// The name must be new each time: a repeated one could be answered from the cache and put no query
// in flight.
std::string Nqx3Harness::next_host() {
    return "h" + std::to_string(counter_++) + ".example";
}

namespace {

// Takes one queued request onto `transport` as the processing pass does.
std::uint32_t take(std::uint32_t transport) {
    // With nothing queued the index lies outside the pool, and it is returned before a slot or the
    // engine is touched.
    const std::uint32_t index =
        pmv_pool_set_oldest_element_state(nqx3_service.requests, NQX3_REQUEST_STATE_CLIENT_WRITTEN,
                                          NQX3_REQUEST_STATE_SERVICE_PROCESSING);
    if (index >= pmv_pool_get_number(nqx3_service.requests)) {
        return index;
    }
    NQX3_REQUEST& slot = nqx3_service.requests[index];
    nqx2_params params{};
    // Undefined contexts ask the engine to open a new lookup; it writes the context it chose back
    // into params.
    params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
    params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
    params.request_type_extended = 7;
    params.request_type = slot.request_type;
    params.description = slot.answer;
    params.description_length = NQX3_DESCRIPTION_LENGTH;
    params.transport_options = transport == NQX3_TRANSPORT_HTTP ? NQX2_TRANSPORT_OPTION_HTTP : 0;
    const std::uint32_t engine = nqx2_push_encoded_data(&params, &slot.query);
    // settle() needs this context later to close the lookup in the engine.
    slot.context = params.context_nqx;
    slot.transport = transport;
    nqx3_handle_nqx2_result(engine, &params, index, "nqx2_push_encoded_data");
    return index;
}

} // namespace

// Appends to `ids` without clearing it. A host the service refuses is skipped, so `ids` can end up
// shorter than `hosts`. Returns PMV_POOL_NO_INDEX when no batch is filling afterwards.
std::uint32_t Nqx3Harness::http_batch(const std::vector<std::string>& hosts,
                                      std::vector<std::uint32_t>* ids) {
    for (const std::string& host : hosts) {
        std::uint32_t id = 0;
        if (nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), nullptr, 0,
                             nullptr, nullptr) == PMV_RETURN_OK) {
            ids->push_back(id);
            ids_.push_back(id);
            take(NQX3_TRANSPORT_HTTP);
        }
    }
    const std::uint32_t batch =
        pmv_pool_get_oldest_element_index(nqx3_service.http.batches, NQX3_BATCH_FILLING);
    // The state change takes the place of the real send: the caller can now feed HTTP events to
    // this batch, and the next call does not add its lookups to it.
    if (batch != PMV_POOL_NO_INDEX) {
        pmv_pool_set_indexed_element_state(nqx3_service.http.batches, batch, NQX3_BATCH_FILLING,
                                           NQX3_BATCH_SENT);
    }
    return batch;
}

// Tops up to `count` rather than adding to it: with 3 requests already processing and a count of
// 5, two lookups are made. A refused request ends the loop early, with fewer in flight.
std::vector<std::uint16_t> Nqx3Harness::dns_in_flight(std::uint32_t count) {
    while (nqx3_private_debug_count_requests_in_state_processing() < count) {
        const std::string host = next_host();
        std::uint32_t id = 0;
        if (nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), nullptr, 0,
                             nullptr, nullptr) != PMV_RETURN_OK) {
            break;
        }
        ids_.push_back(id);
        take(NQX3_TRANSPORT_DNS);
    }
    std::uint8_t packet[1500];
    for (;;) {
        const ssize_t got = recv(dns_socket_, packet, sizeof packet, MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        if (got >= 2) {
            // A DNS message opens with its 16-bit id, high byte first, so 0x12 0x34 selects entry
            // 0x1234. The table has 65536 entries, one for each possible id, and a later query
            // with the same id replaces the earlier one.
            queries_[(packet[0] << 8) | packet[1]].assign(packet, packet + got);
        }
    }
    std::vector<std::uint16_t> ids;
    // The ids come from the service's own table, not from the packets just read, so those of
    // earlier calls that are still in use are returned too.
    for (std::uint32_t id = 0; id < NQX3_DNS_ID_COUNT; ++id) {
        if (nqx3_service.dns_ids[id].in_use) {
            ids.push_back(static_cast<std::uint16_t>(id));
        }
    }
    return ids;
}

std::vector<std::uint8_t> Nqx3Harness::query_of(std::uint16_t id) const {
    return queries_[id];
}

// The text is thrown away; the check is made so that the service can release the slot. Ids with a
// final code, failures included, are dropped from the list.
void Nqx3Harness::read_results() {
    std::vector<std::uint32_t> running;
    for (const std::uint32_t id : ids_) {
        char text[NQX3_DESCRIPTION_LENGTH];
        std::uint32_t length = sizeof text;
        if (nqx3_response_check(id, text, &length, NQX3_RESPONSE_FLAG_SAVED_ANSWER) ==
            PMV_RETURN_IN_PROGRESS) {
            running.push_back(id);
        }
    }
    ids_ = running;
}

// Requests are completed before read_results() runs, which would otherwise find them in progress
// and keep their ids. Each batch loop ends because its body moves the oldest match out of the
// state it searches for.
void Nqx3Harness::settle() {
    for (;;) {
        const std::uint32_t index = pmv_pool_get_oldest_element_index(
            nqx3_service.requests, NQX3_REQUEST_STATE_SERVICE_PROCESSING);
        if (index == PMV_POOL_NO_INDEX) {
            break;
        }
        NQX3_REQUEST& slot = nqx3_service.requests[index];
        nqx2_params params{};
        params.context_nqx = slot.context;
        nqx2_close_context(&params);
        nqx3_complete_response(index, PMV_RETURN_ERROR_TIMED_OUT);
    }
    for (;;) {
        const std::uint32_t batch =
            pmv_pool_get_oldest_element_index(nqx3_service.http.batches, NQX3_BATCH_SENT);
        if (batch == PMV_POOL_NO_INDEX) {
            break;
        }
        nqx3_service.http.batches[batch].request_count = 0;
        pmv_pool_set_indexed_element_state(nqx3_service.http.batches, batch, NQX3_BATCH_SENT,
                                           NQX3_BATCH_FREE);
    }
    // http_batch() marks just the oldest filling batch as sent, so another one may still be
    // filling here.
    for (;;) {
        const std::uint32_t batch =
            pmv_pool_get_oldest_element_index(nqx3_service.http.batches, NQX3_BATCH_FILLING);
        if (batch == PMV_POOL_NO_INDEX) {
            break;
        }
        nqx3_service.http.batches[batch].request_count = 0;
        pmv_pool_set_indexed_element_state(nqx3_service.http.batches, batch, NQX3_BATCH_FILLING,
                                           NQX3_BATCH_FREE);
    }
    nqx3_service.http.hold_back = false;
    read_results();
}
