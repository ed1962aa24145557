// The engine's arena, request and query contexts, the lookup-server table with its selection
// passes, the caller table and the engine's clocks.

#include "livelookup/lib/nqx2/nqx2_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Bump allocator over one caller-supplied block. Space is handed out front to back and single
// allocations are never returned; used stays at or below length, which the size check in
// nqx2_internal_memory_allocate relies on.
struct Arena {
    std::uint8_t* start = nullptr;
    std::uint64_t length = 0;
    std::uint64_t used = 0;
};
Arena arena;

// Request context i owns query context i. The queries array runs NQX2_PING_CONTEXT_COUNT entries
// further than requests, and those extra entries carry the server-selection pings. Free requests
// form a linked list through their next_free indexes, starting at free_head.
struct Contexts {
    NQX2_REQUEST_CONTEXT* requests = nullptr;
    NQX2_QUERY_CONTEXT* queries = nullptr;
    std::uint32_t count = 0;
    std::uint32_t free_head = NQX2_CONTEXT_LIST_END;
};
Contexts contexts;

// The average is latency_total divided by sample_count, in milliseconds. The id is two bare
// characters without a terminator, so it is compared and copied with a fixed length of 2.
struct Server {
    std::uint32_t latency_total;
    std::uint32_t sample_count;
    std::uint32_t average;
    char id[2];
};
// Average of a server that has no sample yet; being so large, it loses the ranking to servers with
// ordinary measured latencies.
constexpr std::uint32_t NO_AVERAGE = 0x7FFFFFFF;
// A SHA-1 digest of 20 bytes written as two hex digits per byte.
constexpr std::uint32_t CACHE_BUSTER_LENGTH = 40;
constexpr std::uint32_t SAVED_ANSWER_MAXIMUM = 64;

// Guarded by the selection lock (7).
struct Selection {
    Server servers[NQX2_SERVER_MAXIMUM + 1]; // one more for a vanished best server's id
    std::uint32_t server_count = 0;
    // Index into servers. It equals server_count when the best server is no longer in the list and
    // sits in the extra slot.
    std::uint32_t best = 0;
    // Lowest average known among the other servers. Once it falls below the best server's average,
    // nqx2_internal_server_analyse ranks again.
    std::uint32_t next_best_average = 0;
    bool required = false;
    bool list_loaded = false;
    std::uint32_t state = NQX2_SELECTION_IDLE;
    // The request context that sends this pass's pings; only its own answer is held back, and only
    // it can cancel the pass.
    std::uint32_t owner = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
    std::uint32_t outstanding_pings = 0;
    std::uint32_t cursor = 0;
    char cache_buster[CACHE_BUSTER_LENGTH + 1] = {};
    std::uint32_t rescan_deadline = 0;
    // Holds the owner's answer without a terminator until the last ping is accounted for, so
    // saved_answer_length is needed to read it.
    char saved_answer[SAVED_ANSWER_MAXIMUM] = {};
    std::uint32_t saved_answer_length = 0;
};
Selection selection;

struct Callers {
    // Entries of ids below known are filled and do not change until a reset, which lets readers
    // scan them without the lock.
    std::atomic<std::uint32_t> known{0};
    std::uint32_t ids[NQX2_CONSTANT_CALLER_CORES_MAXIMUM] = {};
};
Callers callers;

std::atomic<std::uint32_t> previous_seconds{0};

bool is_http(std::uint32_t context_nqx) {
    return (nqx2_internal_context_nqx_get_options(context_nqx) & NQX2_TRANSPORT_OPTION_HTTP) != 0;
}

// Holds the selection lock: the server matching a query's id, best first.
std::uint32_t find_server(const char id[2]) {
    const std::uint32_t best = selection.best;
    // The comparison is <= because best may point at the extra slot just past the list, which the
    // loop below does not reach.
    if (best <= selection.server_count && std::memcmp(selection.servers[best].id, id, 2) == 0) {
        return best;
    }
    for (std::uint32_t index = 0; index < selection.server_count; ++index) {
        if (std::memcmp(selection.servers[index].id, id, 2) == 0) {
            return index;
        }
    }
    // Larger than any possible server_count, so the caller's test against server_count rejects it.
    return NQX2_SERVER_MAXIMUM + 1;
}

// Holds the selection lock.
void rank_servers() {
    if (selection.server_count < 2) {
        return;
    }
    const Server* servers = selection.servers;
    // One pass keeps the lowest and second lowest average. For 30, 20, 10 it starts with best 1
    // and next best 30, then index 2 makes best 2 and next best 20. A vanished best server in the
    // extra slot is not looked at, so ranking two or more servers moves best back into the list.
    if (servers[0].average < servers[1].average) {
        selection.best = 0;
        selection.next_best_average = servers[1].average;
    } else {
        selection.best = 1;
        selection.next_best_average = servers[0].average;
    }
    for (std::uint32_t index = 2; index < selection.server_count; ++index) {
        if (servers[index].average < servers[selection.best].average) {
            selection.next_best_average = servers[selection.best].average;
            selection.best = index;
        } else if (servers[index].average < selection.next_best_average) {
            selection.next_best_average = servers[index].average;
        }
    }
}

// Holds the selection lock.
void add_sample(std::uint32_t index, std::uint32_t latency) {
    Server& server = selection.servers[index];
    // Halving the total and the count together keeps the average roughly the same while leaving
    // room for the new value. With total 0x7FFFFFF0, count 4 and latency 0x20, the sum would pass
    // the limit, so they become 0x3FFFFFF8 and 2. The loop ends at the latest when the count
    // reaches 0, and the sample then starts a fresh average.
    while (server.sample_count > 0 &&
           static_cast<std::uint64_t>(server.latency_total) + latency > 0x7FFFFFFFu) {
        server.latency_total /= 2;
        server.sample_count /= 2;
    }
    if (server.sample_count == 0) {
        server.sample_count = 1;
        server.latency_total = latency;
        server.average = latency;
    } else {
        server.sample_count += 1;
        server.latency_total += latency;
        server.average = server.latency_total / server.sample_count;
    }
    // Only lowers the next best value; a rise is picked up when rank_servers next recomputes it.
    if (index != selection.best && server.average < selection.next_best_average) {
        selection.next_best_average = server.average;
    }
}

// Holds the selection lock: state 1 to 2 (or back to 0 with one server).
void start_selection_pass(std::uint32_t context_nqx, std::uint32_t now) {
    char list[101];
    std::uint32_t length = 0;
    // Reloading the list at the start of each pass clears the averages, so a pass judges servers
    // on new samples. If the read fails, the current list stays in use.
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, list, sizeof list,
                               &length) == NQX2_OK) {
        nqx2_internal_set_server_list(list, length);
    }
    std::uint32_t interval = 0;
    nqx2_internal_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMING_RESET_INTERVAL, &interval);
    // Set before the early return below, so a single-server setup also waits out the interval
    // before trying again.
    selection.rescan_deadline = now + interval;
    if (selection.server_count <= 1) {
        selection.state = NQX2_SELECTION_IDLE;
        return;
    }
    selection.cursor = 0;
    selection.state = NQX2_SELECTION_SENDING_PINGS;
    selection.owner = context_nqx;
    // Counts the full set before the first ping goes out, so early answers cannot bring it to zero
    // while others are still to be sent.
    selection.outstanding_pings = selection.server_count;
    char unique_id[65];
    std::uint32_t unique_length = 0;
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, unique_id,
                               sizeof unique_id, &unique_length) != NQX2_OK) {
        unique_length = 0;
    }
    // The seed is the unique id, a dot and the time in seconds, so the ping names change from pass
    // to pass. An id of 64 characters, the dot and up to 11 characters of number come to 76, which
    // fits.
    char seed[96];
    const int seed_length =
        nqx2_oem_snprintf(seed, sizeof seed, "%.*s.%d", static_cast<int>(unique_length), unique_id,
                          static_cast<int>(now));
    unsigned char digest[20];
    if (nqx2_oem_sha1(seed, static_cast<std::size_t>(seed_length), digest) == nullptr) {
        std::memset(digest, 0, sizeof digest);
    }
    for (std::uint32_t at = 0; at < 20; ++at) {
        // The size 3 covers two digits and a terminator. Each step overwrites the previous
        // terminator, and the last one lands at index 40, hence the extra byte in cache_buster.
        std::snprintf(selection.cache_buster + 2 * at, 3, "%02x", digest[at]);
    }
}

// Fills the query context reserved for this server and points the record at it. The fields are
// reset because the same context is reused in every pass. The caller holds the selection lock.
void prepare_ping(std::uint32_t server, NQX2_SELECT_SERVER_RECORD* record) {
    const std::uint32_t index = nqx2_internal_dns_context_for_server_selection(server);
    NQX2_QUERY_CONTEXT* query = nqx2_internal_context_dns_get(index);
    std::memcpy(query->query_name, selection.cache_buster, CACHE_BUSTER_LENGTH);
    std::memcpy(query->query_name + CACHE_BUSTER_LENGTH, ".p", 2);
    // 40 hex digits plus ".p" give 42 characters; no terminator is written, so the length is what
    // delimits the name.
    query->query_name_length = CACHE_BUSTER_LENGTH + 2;
    query->request_type = 0;
    query->retries_done = 0;
    query->dns_server_index = 0;
    query->in_flight = 0;
    std::uint32_t timeout = 0;
    nqx2_internal_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_PING, &timeout);
    query->timeout_ms = timeout;
    query->has_full_key = 0;
    query->has_stale_key = 0;
    // nqx2_internal_server_analyse uses this id to credit the latency to the right server.
    std::memcpy(query->server_id, selection.servers[server].id, 2);
    record->ping = 1;
    record->ping_context = index;
    std::memcpy(record->server_id, selection.servers[server].id, 2);
}

} // namespace

// --- Arena -----------------------------------------------------------------------------------

void nqx2_internal_memory_initialize(void* start, std::uint64_t length) {
    arena.start = static_cast<std::uint8_t*>(start);
    arena.length = length;
    // Starting over makes the whole block available again, so pointers from earlier allocations
    // must no longer be used.
    arena.used = 0;
}

std::uint32_t nqx2_internal_memory_allocate(std::uint64_t size, void** pointer) {
    // Comparing with the space left, instead of adding size to used, avoids overflow for a huge
    // size. On failure the caller's pointer is not written.
    if (size > arena.length - arena.used) {
        nqx2_log(1, "Requested memory (%d) exceeds the available memory (%d)\n",
                 static_cast<int>(size), static_cast<int>(arena.length - arena.used));
        return NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY;
    }
    *pointer = arena.start + arena.used;
    // Sizes are not rounded up, so the alignment of the next block depends on start and on the
    // sizes requested before it.
    arena.used += size;
    return NQX2_OK;
}

std::uint64_t nqx2_internal_memory_remaining() {
    return arena.length - arena.used;
}

// --- Contexts --------------------------------------------------------------------------------

std::uint64_t nqx2_internal_context_get_memory_size(std::uint32_t count) {
    return NQX2_CONTEXT_BYTES_PER_REQUEST * count + NQX2_CONTEXT_BYTES_FIXED;
}

std::uint32_t nqx2_internal_context_nqx_init(std::uint32_t count) {
    void* requests = nullptr;
    void* queries = nullptr;
    // The bound is tested first. It keeps valid indexes below the end marker and count plus the
    // ping contexts within 32 bits.
    if (count >= NQX2_CONTEXT_LIST_END - NQX2_PING_CONTEXT_COUNT ||
        nqx2_internal_memory_allocate(sizeof(NQX2_REQUEST_CONTEXT) * std::uint64_t{count},
                                      &requests) != NQX2_OK) {
        nqx2_log(5, "Insufficient memory (%d) for the number of required nqx contexts (%d)\n",
                 static_cast<int>(nqx2_internal_memory_remaining()), static_cast<int>(count));
        return NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY;
    }
    const std::uint64_t query_count = std::uint64_t{count} + NQX2_PING_CONTEXT_COUNT;
    if (nqx2_internal_memory_allocate(sizeof(NQX2_QUERY_CONTEXT) * query_count, &queries) !=
        NQX2_OK) {
        nqx2_log(5, "Insufficient memory (%d) for the number of required dns contexts (%d)\n",
                 static_cast<int>(nqx2_internal_memory_remaining()), static_cast<int>(query_count));
        return NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY;
    }
    // The globals change only after both allocations have succeeded.
    contexts.requests = static_cast<NQX2_REQUEST_CONTEXT*>(requests);
    contexts.queries = static_cast<NQX2_QUERY_CONTEXT*>(queries);
    contexts.count = count;
    std::memset(queries, 0, sizeof(NQX2_QUERY_CONTEXT) * query_count);
    for (std::uint32_t index = 0; index < count; ++index) {
        // Links the contexts in order: with three of them, 0 leads to 1, 1 to 2, and 2 to the end
        // marker.
        contexts.requests[index] = {0, index + 1 < count ? index + 1 : NQX2_CONTEXT_LIST_END, 0};
    }
    contexts.free_head = count > 0 ? 0 : NQX2_CONTEXT_LIST_END;
    return NQX2_OK;
}

std::uint32_t nqx2_internal_context_count() {
    return contexts.count;
}

// Takes the head of the free list and stores its index in params. A params that still carries a
// context is refused, so that its index is not overwritten.
std::uint32_t nqx2_internal_context_nqx_new(nqx2_params* params) {
    if (params->context_nqx != NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX) {
        nqx2_log(5, "->context_nqx (0x%08x) must be NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX (0x%08x)\n",
                 params->context_nqx, NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // Stays at the end marker when the list is empty, which lets the busy case be counted and
    // logged after the lock is released.
    std::uint32_t index = NQX2_CONTEXT_LIST_END;
    {
        Nqx2LockGuard lock(NQX2_LOCK_CONTEXTS);
        index = contexts.free_head;
        if (index != NQX2_CONTEXT_LIST_END) {
            NQX2_REQUEST_CONTEXT& context = contexts.requests[index];
            contexts.free_head = context.next_free;
            context.in_use = 1;
            context.next_free = NQX2_CONTEXT_LIST_END;
            context.transport_options = params->transport_options;
        }
    }
    if (index == NQX2_CONTEXT_LIST_END) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_RETURN_BUSY);
        nqx2_log(3, "All NQX request contexts are in use\n");
        return NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE;
    }
    params->context_nqx = index;
    return NQX2_OK;
}

std::uint32_t nqx2_internal_context_nqx_check(const nqx2_params* params) {
    // Must come before the in_use test, which indexes the array with this value.
    if (params->context_nqx >= contexts.count) {
        nqx2_log(5, "context_nqx (%d) is out of max context range (%d)\n",
                 static_cast<int>(params->context_nqx), static_cast<int>(contexts.count));
        return NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
    }
    const std::uint32_t in_use =
        std::atomic_ref<std::uint32_t>(contexts.requests[params->context_nqx].in_use).load();
    if (in_use != 1) {
        nqx2_log(5, ".is_used (%d) is not %d\n", static_cast<int>(in_use), 1);
        return NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
    }
    return NQX2_OK;
}

// Puts the context at the head of the free list, so the last one freed is the next one handed out.
// The index in params is left as it is.
std::uint32_t nqx2_internal_context_nqx_free(nqx2_params* params) {
    if (nqx2_internal_context_nqx_check(params) != NQX2_OK) {
        nqx2_log(1, "Check tells us that the context is not valid\n");
        return NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
    }
    const std::uint32_t index = params->context_nqx;
    contexts.queries[index].query_name_length = 0;
    Nqx2LockGuard lock(NQX2_LOCK_CONTEXTS);
    NQX2_REQUEST_CONTEXT& context = contexts.requests[index];
    // Tested again under the lock because two threads may both pass the check above. Linking the
    // same context twice would corrupt the free list, so the later call returns without touching
    // it.
    if (context.in_use == 0) {
        nqx2_log(5, "WARNING: attempt at double free on ->context_nqx (%d)\n",
                 static_cast<int>(index));
        return NQX2_OK;
    }
    context.in_use = 0;
    context.next_free = contexts.free_head;
    contexts.free_head = index;
    return NQX2_OK;
}

std::uint32_t nqx2_internal_context_nqx_get_options(std::uint32_t index) {
    // An index out of range yields no option bits, so is_http treats it as not HTTP.
    return index < contexts.count ? contexts.requests[index].transport_options : 0;
}

NQX2_QUERY_CONTEXT* nqx2_internal_context_dns_get(std::uint32_t index) {
    if (index >= contexts.count + NQX2_PING_CONTEXT_COUNT || contexts.queries == nullptr) {
        return nullptr;
    }
    return &contexts.queries[index];
}

// Decides whether an answer's query context belongs to this request. Its own context does, and so
// do the ping contexts of the current servers, whichever request receives them.
std::uint32_t nqx2_internal_context_dns_check(const nqx2_params* params) {
    const std::uint32_t index = params->context_dns;
    if (index == NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS) {
        return NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
    }
    const std::uint32_t end = contexts.count + NQX2_PING_CONTEXT_COUNT;
    if (index >= end) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
    }
    // Ping contexts are assigned from the end downwards, so with three servers the last three
    // indexes are the ones in use.
    if (index >= end - nqx2_internal_get_server_count()) {
        return NQX2_OK;
    }
    return index == params->context_nqx ? NQX2_OK : NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID;
}

// Covers the whole ping range, whatever the current number of servers.
bool nqx2_internal_is_server_selection_context(const nqx2_params* params) {
    return params->context_dns >= contexts.count &&
           params->context_dns < contexts.count + NQX2_PING_CONTEXT_COUNT;
}

std::uint32_t nqx2_internal_dns_context_for_server_selection(std::uint32_t server) {
    // Server 0 gets the last query context, server 1 the one before it. The server index must be
    // below NQX2_PING_CONTEXT_COUNT, or the result falls among the request contexts.
    return contexts.count + NQX2_PING_CONTEXT_COUNT - 1 - server;
}

// --- Server list and selection ---------------------------------------------------------------

void nqx2_internal_set_server_list(const char* ids, std::uint32_t length) {
    // Two characters make one id and an odd last one is dropped: a length of 5 gives two servers.
    // This function takes no lock itself; start_selection_pass calls it with the selection lock
    // held.
    const std::uint32_t count = std::min<std::uint32_t>(length / 2, NQX2_SERVER_MAXIMUM);
    if (count == 0) {
        return;
    }
    char remembered[2];
    std::uint32_t old_best = selection.best;
    // The best server's id is saved before its slot is overwritten. On the first load there is
    // none, so the first id of the list takes its place.
    if (selection.list_loaded && selection.best <= selection.server_count) {
        std::memcpy(remembered, selection.servers[selection.best].id, 2);
    } else {
        std::memcpy(remembered, ids, 2);
        old_best = 0;
    }
    selection.list_loaded = true;
    selection.server_count = count;
    for (std::uint32_t index = 0; index < count; ++index) {
        selection.servers[index] = {0, 0, NO_AVERAGE, {ids[2 * index], ids[2 * index + 1]}};
    }
    // Zero lies below NO_AVERAGE, so the first unmatched or partial comparison in
    // nqx2_internal_server_analyse after a reload triggers a ranking.
    selection.next_best_average = 0;
    if (count == 1) {
        selection.best = 0;
        return;
    }
    if (old_best < count && std::memcmp(selection.servers[old_best].id, remembered, 2) == 0) {
        selection.best = old_best;
        return;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        if (std::memcmp(selection.servers[index].id, remembered, 2) == 0) {
            selection.best = index;
            return;
        }
    }
    // The previous best is missing from the new list but stays in use until a ranking replaces it.
    // If "bb" was best and the list becomes "aacc", count is 2, "bb" goes to slot 2 and best is 2.
    // The array's extra element makes room for this at the maximum count.
    selection.servers[count] = {0, 0, NO_AVERAGE, {remembered[0], remembered[1]}};
    selection.best = count;
}

void nqx2_internal_set_server_selection_required() {
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    // Takes effect at the next nqx2_internal_select_server call that finds the state idle; during
    // a running pass the flag waits.
    selection.required = true;
}

std::uint32_t nqx2_internal_get_server_count() {
    return selection.server_count;
}

std::uint32_t nqx2_internal_get_selection_state() {
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    return selection.state;
}

void nqx2_internal_get_best_server_id(char id[2]) {
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    std::memcpy(id, selection.servers[selection.best].id, 2);
}

void nqx2_internal_selection_reset() {
    // With list_loaded false again, the next list's first id becomes best, and the zero deadline
    // makes a new pass due as soon as the clock reads above 0.
    selection = Selection{};
}

// Tells a request what to send next: a ping, or its real query to the best server. With three
// servers the owner's first three calls return pings for servers 0, 1 and 2, and its fourth
// returns the best server. Other requests get the best server throughout.
void nqx2_internal_select_server(NQX2_SELECT_SERVER_RECORD* record) {
    record->ping = 0;
    record->ping_context = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
    // Read before the lock is taken, since nqx2_internal_get_time may log and update a statistic.
    const std::uint32_t now = nqx2_internal_get_time();
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    if (selection.rescan_deadline < now) {
        selection.required = true;
    }
    if (selection.required && selection.state == NQX2_SELECTION_IDLE) {
        selection.required = false;
        selection.state = NQX2_SELECTION_STARTING;
        start_selection_pass(record->context_nqx, now);
    }
    if (selection.state == NQX2_SELECTION_SENDING_PINGS && selection.owner == record->context_nqx) {
        const std::uint32_t server = selection.cursor++;
        // The state changes along with the last ping, so the owner's next call falls through to
        // the best server.
        if (selection.cursor >= selection.server_count) {
            selection.state = NQX2_SELECTION_PINGS_SENT;
        }
        prepare_ping(server, record);
        return;
    }
    std::memcpy(record->server_id, selection.servers[selection.best].id, 2);
}

// Feeds the elapsed time into the server's average, then decides whether the caller sees this
// answer. During a pass the owner's answer is held back until the pings are accounted for, which
// keeps the owner listening for them.
std::uint32_t nqx2_internal_server_analyse(nqx2_params* params, NQX2_QUERY_CONTEXT* query,
                                           std::uint32_t description_capacity, bool timeout) {
    // Unsigned subtraction stays right across a counter wrap: sent at 4294967290 and now at 10
    // gives 16 ms. A timeout is sampled too, with the time waited as its latency.
    const std::uint32_t latency = nqx2_internal_get_uptime_ms() - query->sent_at_ms;
    const bool http = is_http(params->context_nqx);
    if (nqx2_internal_get_server_count() <= 1) {
        nqx2_internal_count_latency(latency, http);
        return NQX2_OK;
    }
    {
        Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
        const std::uint32_t server = find_server(query->server_id);
        // The <= admits the extra slot of a vanished best server, while the not-found value lies
        // beyond it.
        if (server <= selection.server_count) {
            add_sample(server, latency);
        }
        if (selection.next_best_average < selection.servers[selection.best].average) {
            rank_servers();
        }
    }
    if (nqx2_internal_is_server_selection_context(params)) {
        Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
        // Keeps the counter from wrapping below zero when a ping is reported after the count has
        // already run out.
        if (selection.outstanding_pings > 0) {
            --selection.outstanding_pings;
        }
        if (selection.outstanding_pings > 0) {
            return NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
        }
        // The last ping releases the saved answer through whichever params reported it, not
        // necessarily the owner's.
        if (selection.state == NQX2_SELECTION_ANSWER_SAVED) {
            std::uint32_t length = selection.saved_answer_length;
            if (params->description == nullptr || description_capacity == 0) {
                length = 0;
            } else {
                // One byte is kept for the terminator: 8 saved characters and a capacity of 5
                // yield 4 characters and the terminator.
                length = std::min(length, description_capacity - 1);
                std::memcpy(params->description, selection.saved_answer, length);
                params->description[length] = '\0';
            }
            params->description_length = length;
            selection.state = NQX2_SELECTION_IDLE;
            return NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION;
        }
        // The pings finished before the owner's answer. Going idle now means that answer will be
        // returned directly instead of being saved with no ping left to release it.
        if (selection.state == NQX2_SELECTION_PINGS_SENT) {
            selection.state = NQX2_SELECTION_IDLE;
        }
        return NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
    }
    nqx2_internal_count_latency(latency, http);
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    // Only the owner's real answer is saved, and only while pings are outstanding. A timeout has
    // no answer to keep and is passed on at once.
    if (selection.state == NQX2_SELECTION_PINGS_SENT && !timeout &&
        params->context_nqx == selection.owner) {
        std::uint32_t length = params->description != nullptr ? params->description_length : 0;
        if (length > SAVED_ANSWER_MAXIMUM) {
            nqx2_log(5,
                     "Result is too big (%d) to save completely, so truncating to %d characters\n",
                     static_cast<int>(length), static_cast<int>(SAVED_ANSWER_MAXIMUM));
            length = SAVED_ANSWER_MAXIMUM;
        }
        if (length > 0) {
            std::memcpy(selection.saved_answer, params->description, length);
        }
        selection.saved_answer_length = length;
        selection.state = NQX2_SELECTION_ANSWER_SAVED;
        return NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
    }
    return NQX2_OK;
}

// Ends a pass when its owner gives up, since otherwise the state could stay busy and block later
// passes. Setting required makes the next idle selection start over; a saved answer is dropped.
// Calls from other requests change nothing.
void nqx2_internal_cancel_server_selection(const nqx2_params* params) {
    Nqx2LockGuard lock(NQX2_LOCK_SELECTION);
    if (selection.state != NQX2_SELECTION_IDLE && selection.owner == params->context_nqx) {
        selection.required = true;
        selection.state = NQX2_SELECTION_IDLE;
        selection.owner = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
    }
}

// Tries the other two of three slots in cyclic order. From 2 it tries 0, then 1, and skips 2
// itself; if neither is set, current comes back unchanged.
std::uint32_t nqx2_internal_get_next_local_dns_server_index(std::uint32_t current) {
    for (std::uint32_t step = 1; step <= 3; ++step) {
        const std::uint32_t candidate = (current + step) % 3;
        if (candidate != current % 3 && nqx2_internal_local_dns_is_set(candidate)) {
            return candidate;
        }
    }
    return current;
}

// --- Callers ---------------------------------------------------------------------------------

std::uint32_t nqx2_internal_cpu_id_as_cpu_index(std::uint32_t caller_id, std::uint32_t* index) {
    // The acquire load pairs with the release store below, so an id is visible once the count that
    // includes it has been read. Known callers are thus found without the lock.
    std::uint32_t known = callers.known.load(std::memory_order_acquire);
    for (std::uint32_t at = 0; at < known; ++at) {
        if (callers.ids[at] == caller_id) {
            *index = at;
            return NQX2_OK;
        }
    }
    bool table_full = false;
    {
        Nqx2LockGuard lock(NQX2_LOCK_CALLERS);
        known = callers.known.load(std::memory_order_relaxed);
        *index = known;
        // Searched again because another thread may have added entries between the scan above and
        // taking the lock. A duplicate would give one caller two indexes.
        for (std::uint32_t at = 0; at < known; ++at) {
            if (callers.ids[at] == caller_id) {
                *index = at;
                return NQX2_OK;
            }
        }
        table_full = known >= NQX2_CONSTANT_CALLER_CORES_MAXIMUM;
        if (!table_full) {
            // The id is written before the count is raised; the reverse order would let a reader
            // see an unfilled entry.
            callers.ids[known] = caller_id;
            callers.known.store(known + 1, std::memory_order_release);
        }
    }
    // The caller gets index 0 along with the error, so the value is still within the table's
    // range.
    if (table_full) {
        *index = 0;
        // Logged outside the caller lock: the log line itself asks for the caller's index.
        nqx2_log(1,
                 "ERROR: Expected NQX2_CONSTANT_CALLER_CORES_MAXIMUM (%d) but detected new cpu id: "
                 "0x%08x\n",
                 static_cast<int>(NQX2_CONSTANT_CALLER_CORES_MAXIMUM), caller_id);
        return NQX2_ENUM_RETURN_TYPE_ERROR_TOO_MANY_UNIQUE_CORE_IDS;
    }
    return NQX2_OK;
}

void nqx2_internal_callers_reset() {
    // The ids stay in memory but are out of reach, as scans stop at known.
    callers.known = 0;
}

// --- Clocks ----------------------------------------------------------------------------------

void nqx2_internal_initialize_time() {
    // Zero keeps the first reading from looking like a step back.
    previous_seconds = 0;
}

std::uint32_t nqx2_internal_get_time() {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    nqx2_internal_read_clock(&seconds, &microseconds);
    // Most reads fall in the same second as the one before: a load spares them the exchange.
    if (previous_seconds.load(std::memory_order_relaxed) == seconds) {
        return seconds;
    }
    // Stores the new second and fetches the old one in one step. If 1000 is followed by 990, the
    // step back is logged and counted, and 990 becomes the new reference, so later reads of 990
    // stay quiet.
    const std::uint32_t previous = previous_seconds.exchange(seconds);
    if (seconds < previous) {
        nqx2_log(2, "nqx2_internal_get_time: The clock was set back from %u to %u", previous,
                 seconds);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_CLOCK_SET_BACK);
    }
    return seconds;
}

// Clock reading in milliseconds: 12 seconds and 345678 microseconds give 12345. The value wraps at
// 32 bits, about every 49.7 days, so only differences between two readings are meaningful.
std::uint32_t nqx2_internal_get_uptime_ms() {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    nqx2_internal_read_clock(&seconds, &microseconds);
    return seconds * 1000u + microseconds / 1000u;
}
