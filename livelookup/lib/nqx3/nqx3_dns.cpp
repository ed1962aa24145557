// The DNS transport of the lookup service: query ids (perfect_hash16 over a sequence and a seed
// from the kernel's random source), sending a request's datagrams to the local DNS servers,
// taking answers only from the address and port each id was sent to, DNS time-outs and the
// release of ids. Service thread only; the id table needs no lock.

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <cstring>
#include <sys/random.h>

namespace {

// Sends the datagrams the engine produces for a request and routes answers and time-outs back to
// it. Two structures work together: the table dns_ids leads from a 16-bit id to the request, its
// engine context and a pool element, and the pool dns_queries keeps the id and destination, with
// the owning request encoded in the element's state. nqx3_send_dns fills both, nqx3_dns_receive
// looks up by id, and nqx3_dns_timeout and nqx3_dns_release_all look up by owner. The id seed is
// replaced only when no query is in flight.
NQX3_SERVICE& dns_service = nqx3_service;

// Two odd 16-bit multipliers: odd, so each multiplication permutes the 16-bit values.
constexpr std::uint16_t HASH_P = 0x9E37;
constexpr std::uint16_t HASH_Q = 0x6A0B;
// A DNS message begins with a fixed header of 12 bytes, the first two of which are the id, so
// anything shorter cannot be an answer.
constexpr std::uint32_t DNS_HEADER_LENGTH = 12;
constexpr std::uint32_t DNS_SERVER_COUNT = 3;
constexpr std::uint32_t DNS_ADDRESS_MAXIMUM = 45;

// Ordered by server number: the engine's dns_server_index picks the entry, so the order must match
// the numbering used by nqx2_local_dns_is_set.
const std::uint32_t server_attributes[DNS_SERVER_COUNT] = {
    NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1,
    NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2,
    NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3,
};

std::uint16_t fresh_seed() {
    std::uint16_t seed = 0;
    // GRND_NONBLOCK makes the call fail instead of stalling the service thread. Any return other
    // than 2 bytes leads to the clock.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // Only before the kernel's pool is ready at early boot: the clock's fraction is still
        // unknown to an off-path sender.
        PMVL(3, PMV_LOG_NO_ID, "getrandom failed; seeding DNS ids from the clock");
        // The low 32 bits of the time are the fraction of a second, as the division in
        // nqx3_dns_timeout shows. The shift drops the lowest 8 bits and the cast keeps bits 8 to
        // 23.
        seed = static_cast<std::uint16_t>(pmv_time_get() >> 8);
    }
    return seed;
}

// State 0 marks a free pool element, so owners are shifted by one: request 0 owns state 1, request
// 7 owns state 8. The state thereby serves as a list of the queries each request has out.
std::uint32_t owner_state(std::uint32_t index) {
    return index + 1;
}

// Moves an element of the DNS-id pool, retrying a busy lock (client threads never take it, but
// the pool is locked like the request pool).
std::uint32_t move_query(std::uint32_t from, std::uint32_t to) {
    for (;;) {
        const std::uint32_t element =
            pmv_pool_set_oldest_element_state(dns_service.dns_queries, from, to);
        // Only a busy lock is retried. PMV_POOL_NO_INDEX, when no element is in the wanted state,
        // goes back to the caller, who has to check it.
        if (element != PMV_POOL_LOCK_NOT_TAKEN) {
            return element;
        }
    }
}

void release_query(std::uint32_t element, std::uint32_t owner) {
    // The id is read while the element still belongs to the owner; once the element is free,
    // another query may overwrite it.
    const std::uint32_t id = dns_service.dns_queries[element].query_id;
    dns_service.dns_ids[id].in_use = false;
    // The counter is unsigned, so a decrement at 0 would wrap to a huge value and the reseeding
    // below would not be reached.
    PMV_ASSERT(dns_service.dns_in_flight > 0, PMV_LOG_NO_ID,
               "Error: nqx3_dns_query_in_progress_count (%u) is not bigger than 0",
               dns_service.dns_in_flight);
    --dns_service.dns_in_flight;
    while (pmv_pool_set_indexed_element_state(dns_service.dns_queries, element, owner, 0) ==
           PMV_POOL_LOCK_NOT_TAKEN) {
    }
    // A new seed waits until nothing is in flight. Ids are distinct only among those made from one
    // seed, so a change in between could produce an id that an outstanding query still holds.
    if (dns_service.dns_in_flight == 0) {
        dns_service.id_seed = fresh_seed();
    }
}

// Compares family, port and address only. The other members of the socket address, such as the
// IPv6 scope and flow label, do not count, and a family other than IPv4 or IPv6 never matches.
bool same_peer(const PMV_SOCKADDR& a, const PMV_SOCKADDR& b) {
    if (a.sa.sa_family != b.sa.sa_family) {
        return false;
    }
    if (a.sa.sa_family == AF_INET) {
        return a.in.sin_port == b.in.sin_port && a.in.sin_addr.s_addr == b.in.sin_addr.s_addr;
    }
    if (a.sa.sa_family == AF_INET6) {
        return a.in6.sin6_port == b.in6.sin6_port &&
               std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof a.in6.sin6_addr) == 0;
    }
    return false;
}

// The destination of server `server`; false (logged) when it has no usable address.
bool server_destination(std::uint32_t index, std::uint32_t server, PMV_SOCKADDR* destination) {
    char text[DNS_ADDRESS_MAXIMUM + 2];
    // An unset slot and a failed or empty read both give length 0, which becomes family -1 below,
    // so no attempt is made to parse the text.
    const std::uint32_t length = nqx2_local_dns_is_set(server)
                                     ? nqx3_read_text(server_attributes[server], text, sizeof text)
                                     : 0;
    const int family =
        length == 0 ? -1 : pmv_construct_address(destination, text, nqx3_private_dns_server_port);
    if (family == AF_INET || (family == AF_INET6 && dns_service.dns6 != nullptr)) {
        return true;
    }
    // An IPv6 server while IPv6 is off cannot be reached from our sockets: like an empty slot.
    PMVL(1, index, "Failed to send NQX request %u: DNS server %u has no IP configured", index,
         server);
    return false;
}

// Closes the engine context of the lookup that was just pulled, since no datagram will bring an
// answer for it.
int fail_send(nqx2_params* params) {
    nqx2_close_context(params);
    return PMV_RETURN_ERROR_WRITE_FAILED;
}

} // namespace

std::uint16_t perfect_hash16() {
    // The 16-bit sequence wraps from 65535 to 0, so a sequence value comes back only after 65,536
    // calls.
    const std::uint16_t s = dns_service.id_sequence++;
    const std::uint16_t z = dns_service.id_seed;
    std::uint16_t a = static_cast<std::uint16_t>((s * HASH_P) ^ (z * HASH_Q));
    // An xor with the value's own right shift can be undone, so distinct inputs stay distinct
    // while high bits reach the low ones: 0x8000 becomes 0x8004.
    a = static_cast<std::uint16_t>(a ^ (a >> 13));
    a = static_cast<std::uint16_t>(a * HASH_Q);
    return static_cast<std::uint16_t>(a ^ (a >> 15));
}

// Forgets all ids and restarts the sequence under a new seed. The dns_queries pool is not touched,
// so its elements have to be free already or be renewed elsewhere.
void nqx3_dns_reset() {
    std::memset(dns_service.dns_ids, 0, NQX3_DNS_ID_COUNT * sizeof(NQX3_DNS_ID_ENTRY));
    dns_service.dns_in_flight = 0;
    dns_service.id_sequence = 0;
    dns_service.id_seed = fresh_seed();
}

// Pulls one datagram per round until the engine has no more for this request, so one call may send
// several queries, each with its own id and context. Success is PMV_RETURN_IN_PROGRESS, as the
// answers come later through nqx3_dns_receive.
int nqx3_send_dns(std::uint32_t index) {
    NQX3_REQUEST& slot = dns_service.requests[index];
    for (;;) {
        // The context starts undefined; the value found in params after the pull is the one stored
        // with the id and handed back with the answer or time-out.
        nqx2_params params = nqx3_engine_params(slot, NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS, 0);
        const std::uint32_t pulled = nqx2_pull_data_nqx_request(&params);
        PMV_ASSERT(pulled == NQX2_ENUM_RETURN_TYPE_STATUS_OK ||
                       pulled == NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY,
                   index,
                   "nqx3_send_dns: Failed nqx2_pull_data_nqx_request(): didn't we pass nqx2 "
                   "exactly what it wants?");
        // Converts the engine's time-out into service intervals, less one. With 1000 ms and an
        // interval of 0.25 s that is 4 intervals and a count of 3. Below one interval the count is
        // 0, which also keeps the unsigned subtraction from wrapping.
        const double intervals = params.timeout_ms / 1000.0 / dns_service.interval;
        slot.dns_retry_count = intervals >= 1 ? static_cast<std::uint32_t>(intervals) - 1 : 0;
        // Restarts the request's time in the pool, from which nqx3_dns_timeout computes the age it
        // logs.
        pmv_pool_touch_indexed_element(dns_service.requests, index);

        PMV_ASSERT(params.dns_server_index < DNS_SERVER_COUNT, index,
                   "Bad local dns server index (%u)", params.dns_server_index);
        PMV_SOCKADDR destination;
        if (!server_destination(index, params.dns_server_index, &destination)) {
            return fail_send(&params);
        }
        // The engine has already written the id into the datagram, high byte first: 0x12 0x34 is
        // id 0x1234.
        const std::uint16_t id =
            static_cast<std::uint16_t>((params.udp_data_out[0] << 8) | params.udp_data_out[1]);
        const std::uint32_t element = move_query(0, owner_state(index));
        PMV_ASSERT(element != PMV_POOL_NO_INDEX, index,
                   "nqx3_send_dns: Failed to map a query_id back to the request object we "
                   "successfully obtained earlier");
        if (dns_service.dns_ids[id].in_use) {
            // Only after 65,536 ids in flight from one seed; the older query loses its answer.
            PMVL(2, index, "DNS id %u is still in use by request %u", id,
                 dns_service.dns_ids[id].request);
        } else {
            ++dns_service.dns_in_flight;
        }
        // The destination is kept so that nqx3_dns_receive can compare it with the sender of an
        // answer.
        dns_service.dns_queries[element].query_id = id;
        dns_service.dns_queries[element].destination = destination;
        dns_service.dns_ids[id] = NQX3_DNS_ID_ENTRY{true, index, params.context_dns, element};

        // An IPv6 destination gets here only if dns6 exists, because server_destination turns it
        // down otherwise.
        PMV* socket = destination.sa.sa_family == AF_INET6 ? dns_service.dns6 : dns_service.dns4;
        if (pmv_write_to(socket, params.udp_data_out, params.udp_data_out_length, &destination) !=
            PMV_RETURN_OK) {
            // The id and the pool element are already assigned at this point. nqx3_dns_release_all
            // is the function that returns whatever a request still holds.
            PMVL(1, index, "Failed to send NQX request %u: error=%s", index,
                 pmv_socket_get_last_error_as_str());
            return fail_send(&params);
        }
        // NQX2_ENUM_RETURN_TYPE_STATUS_OK marks the last datagram of the request; a ready status
        // means another one is waiting to be pulled.
        if (pulled == NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
            return PMV_RETURN_IN_PROGRESS;
        }
    }
}

void nqx3_dns_receive(const PMV_SOCKADDR& sender, const std::uint8_t* datagram,
                      std::uint32_t length) {
    if (length < DNS_HEADER_LENGTH) {
        PMVL(4, PMV_LOG_NO_ID, "Ignoring a DNS datagram of %u bytes", length);
        return;
    }
    const std::uint16_t id = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
    // Taken by value, so the request and context used below do not change if the table slot does.
    const NQX3_DNS_ID_ENTRY entry = dns_service.dns_ids[id];
    if (!entry.in_use) {
        PMVL(4, PMV_LOG_NO_ID, "Ignoring a DNS answer with unknown id %u", id);
        return;
    }
    // A datagram from elsewhere is dropped without changing any state, so the real server's answer
    // can still be accepted afterwards.
    if (!same_peer(sender, dns_service.dns_queries[entry.query].destination)) {
        char text[PMV_ADDR_STRING_SIZE];
        PMVL(3, entry.request, "Ignoring a DNS answer for id %u from [%s]:%u, not its server", id,
             pmv_sockaddr_ntop(&sender, text, sizeof text), pmv_sockaddr_port(&sender));
        return;
    }
    NQX3_REQUEST& slot = dns_service.requests[entry.request];
    nqx2_params params = nqx3_engine_params(slot, entry.context_dns, 0);
    params.udp_data_in = datagram;
    params.udp_data_in_length = length;
    params.keep_context = 0;
    const std::uint32_t result = nqx2_push_data_nqx_response(&params);
    // A finished result shows that lookups get through again, which ends the snooze.
    if (result == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION) {
        nqx3_set_snooze_status(false);
    }
    nqx3_handle_nqx2_result(result, &params, entry.request, "nqx2_push_data_nqx_response");
}

// Times out a single query, the oldest one the request has out, and lets the engine decide what
// follows. The request must have at least one query outstanding.
int nqx3_dns_timeout(std::uint32_t index) {
    NQX3_REQUEST& slot = dns_service.requests[index];
    const PMV_TIME age =
        pmv_time_get() - pmv_pool_get_element_time_by_index(dns_service.requests, index);
    PMVL(4, index, "timing out request with id %u; age is %f", index,
         static_cast<double>(age) / 4294967296.0);
    const std::uint32_t element =
        pmv_pool_get_oldest_element_index(dns_service.dns_queries, owner_state(index));
    PMV_ASSERT(element != PMV_POOL_NO_INDEX, index,
               "Error: This request_id doesn't have a dns packet associated with it??");
    // Looked up before release_query, after which a new query may take over both the element and
    // the id.
    const std::uint32_t context_dns =
        dns_service.dns_ids[dns_service.dns_queries[element].query_id].context_dns;
    // Released before the engine hears of the time-out, so the element is available again if the
    // engine asks for another datagram. A late answer to this id is then ignored as unknown,
    // unless the id has been taken again.
    release_query(element, owner_state(index));

    nqx2_params params = nqx3_engine_params(slot, context_dns, 0);
    params.keep_context = 0;
    const std::uint32_t result = nqx2_push_data_nqx_timeout(&params);
    // Both outcomes count as a sign that the server does not answer: the engine has settled on a
    // result, or it wants to send again.
    if (result == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION ||
        result == NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY) {
        nqx3_set_snooze_status(true);
    }
    return nqx3_handle_nqx2_result(result, &params, index, "nqx2_push_data_nqx_timeout");
}

// Ends because each release moves an element out of the owner's state. A request without queries
// returns at once, so repeated calls do no harm.
void nqx3_dns_release_all(std::uint32_t index) {
    for (;;) {
        const std::uint32_t element =
            pmv_pool_get_oldest_element_index(dns_service.dns_queries, owner_state(index));
        if (element == PMV_POOL_NO_INDEX) {
            return;
        }
        release_query(element, owner_state(index));
    }
}
