// The client side of a request: making it (cache answer at once, saved expired answer, snooze),
// checking its result and copying it out, the request pool's guarded state changes, and the
// debug queries.

#include "livelookup/lib/nqx2/nqx2_lookup.h"
#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <algorithm>
#include <cstring>

namespace {

// A request id holds the slot's generation in its upper 16 bits and the slot's index in its lower
// 16, so an index must stay below 65536. Generation 3 of slot 5 gives 0x00030005.
constexpr std::uint32_t INDEX_BITS = 16;
constexpr std::uint32_t INDEX_MASK = 0xFFFF;

// The lock calls take the pool's header, while the service keeps only the pointer to the first
// element.
PMV_POOL_HEADER* request_pool_base() {
    return pmv_pool_to_base(nqx3_service.requests);
}

// Takes the request pool's lock for the service thread, which must not give up: the holder is
// a client thread inside a state change of a few instructions, even when it is descheduled.
void lock_request_pool_retrying() {
    // Limits the message to one per wait, however many attempts the lock takes.
    bool logged = false;
    while (pmv_pool_lock(request_pool_base()) != 0) {
        if (!logged) {
            PMVL(1, PMV_LOG_NO_ID, "nqx3: request pool lock busy; retrying");
            logged = true;
        }
    }
}

// Indexed by state value, so the order must follow the NQX3_REQUEST_STATE_ constants.
const char* const state_names[] = {
    "UNUSED",         "UNUSED_HORSERACE",   "CLIENT_WRITING",
    "CLIENT_WRITTEN", "SERVICE_PROCESSING", "SERVICE_PROCESSED",
    "CLIENT_READING",
};

bool request_pool_ready(const char* operation) {
    if (nqx3_service.requests == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "%s: NQX3 is not initialized", operation);
    }
    return true;
}

// Returns the length to report. An empty answer reports 1, because nqx3_response_check leaves 0
// when there is no text to give. The capacity must be at least 1, or the subtraction below wraps.
std::uint32_t copy_out(const char* text, std::uint32_t length, char* description,
                       std::uint32_t capacity) {
    if (length == 0) {
        description[0] = '\0';
        return 1;
    }
    // Leaves room for the terminator: with a capacity of 64, a text of 80 bytes is cut to 63.
    const std::uint32_t copied = std::min(length, capacity - 1);
    std::memcpy(description, text, copied);
    description[copied] = '\0';
    return copied;
}

} // namespace

// Gives an empty string, not null, for values past the count, so the result can go straight into a
// %s format.
const char* nqx3_request_state_to_string(std::uint32_t state) {
    if (state < NQX3_REQUEST_STATE_NUMBER_OF_STATES) {
        return state_names[state];
    }
    return state == NQX3_REQUEST_STATE_NUMBER_OF_STATES ? "NUMBER_OF_STATES" : "";
}

std::uint32_t nqx3_request_id(std::uint32_t index) {
    // The generation is widened before the shift; as a promoted int, one of 0x8000 or more would
    // run into the sign bit.
    return (std::uint32_t{nqx3_service.generations[index]} << INDEX_BITS) | index;
}

void nqx3_move_request(std::uint32_t index, std::uint32_t from, std::uint32_t to) {
    lock_request_pool_retrying();
    const bool moved = pmv_pool_set_indexed_element_state_unlocked(
        nqx3_service.requests, index, from, to, PMV_POOL_ON_INCORRECT_STATE_RETURN);
    // Read under the same lock as the attempted move, so the message names the state that refused
    // it. The assertion waits until the lock is released.
    const std::uint32_t current = pmv_pool_index_to_state(nqx3_service.requests, index);
    pmv_pool_unlock(request_pool_base());
    PMV_ASSERT(moved, index, "NQX3 request %u is in state %s (expected %s)", index,
               nqx3_request_state_to_string(current), nqx3_request_state_to_string(from));
}

void nqx3_release_request(std::uint32_t index, std::uint32_t from) {
    lock_request_pool_retrying();
    pmv_pool_set_indexed_element_state_unlocked(nqx3_service.requests, index, from,
                                                NQX3_REQUEST_STATE_UNUSED,
                                                PMV_POOL_ON_INCORRECT_STATE_ABORT);
    // Stepped under the same lock as the state change. Otherwise a client could claim the free
    // slot in between and get an id of the old generation. The counter wraps from 65535 to 0,
    // matching the id's upper half.
    ++nqx3_service.generations[index];
    pmv_pool_unlock(request_pool_base());
}

namespace {

// A client's own release: 19 when the lock cannot be had, as every client-side state change.
int client_release(std::uint32_t index, std::uint32_t from) {
    // Unlike nqx3_release_request this gives up when the lock is busy; the slot then keeps its
    // state and generation.
    if (pmv_pool_lock(request_pool_base()) != 0) {
        return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
    }
    pmv_pool_set_indexed_element_state_unlocked(nqx3_service.requests, index, from,
                                                NQX3_REQUEST_STATE_UNUSED,
                                                PMV_POOL_ON_INCORRECT_STATE_ABORT);
    ++nqx3_service.generations[index];
    pmv_pool_unlock(request_pool_base());
    return PMV_RETURN_OK;
}

// Only a lock that could not be taken is reported; every other pool result becomes PMV_RETURN_OK.
int client_move(std::uint32_t index, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t result =
        pmv_pool_set_indexed_element_state(nqx3_service.requests, index, from, to);
    return result == PMV_POOL_LOCK_NOT_TAKEN ? PMV_RETURN_ERROR_LOCK_NOT_TAKEN : PMV_RETURN_OK;
}

// Turns the category setting into the request type for URLs: 2 gives 5, 1 gives 4, and anything
// else, including an unset attribute, gives 0.
int request_type_of_url() {
    switch (nqx3_read_u32(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS, 0)) {
    case 2:
        return 5;
    case 1:
        return 4;
    default:
        return 0;
    }
}

} // namespace

int nqx3_request_url(std::uint32_t* request_id, const char* domain, std::uint32_t domain_length,
                     const char* path, std::uint32_t path_length, void* user_token,
                     void* user_data) {
    // The text is printed by length, and a null domain is replaced because this runs before the
    // null check.
    PMVE5(PMV_LOG_NO_ID, "(domain='%.*s', path_length=%u)", static_cast<int>(domain_length),
          domain != nullptr ? domain : "", path_length);
    // A domain without a dot within its length is refused before a slot is claimed: "localhost"
    // fails, "example.com" goes on. The caller's request_id is not written in that case.
    if (domain == nullptr || std::memchr(domain, '.', domain_length) == nullptr) {
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    return nqx3_request(request_id, domain, domain_length, path, path_length, user_token, user_data,
                        static_cast<std::uint32_t>(request_type_of_url()));
}

int nqx3_request_ip(std::uint32_t* request_id, const char* address, std::uint32_t address_length,
                    void* user_token, void* user_data) {
    PMVE5(PMV_LOG_NO_ID, "(address='%.*s')", static_cast<int>(address_length),
          address != nullptr ? address : "");
    // The address takes the domain's place, with no path and a fixed type of 2. It skips the dot
    // test, so "::1" is passed on too.
    return nqx3_request(request_id, address, address_length, nullptr, 0, user_token, user_data, 2);
}

// Claims a slot, then ends in one of three ways: answered from the cache, released with an error,
// or queued for the service thread. Even a cached answer is collected through nqx3_response_check,
// so PMV_RETURN_OK means that the id can be checked, not that a lookup succeeded.
int nqx3_request(std::uint32_t* request_id, const char* domain, std::uint32_t domain_length,
                 const char* path, std::uint32_t path_length, void* user_token, void* user_data,
                 std::uint32_t request_type) {
    PMVE5(PMV_LOG_NO_ID, "(type=%u)", request_type);
    request_pool_ready("nqx3_service_make_request");
    // CLIENT_WRITING reserves the slot for this thread, which is why the fields below are filled
    // without the lock.
    const std::uint32_t index = pmv_pool_set_oldest_element_state(
        nqx3_service.requests, NQX3_REQUEST_STATE_UNUSED, NQX3_REQUEST_STATE_CLIENT_WRITING);
    if (index == PMV_POOL_LOCK_NOT_TAKEN) {
        PMVL(
            1, PMV_LOG_NO_ID,
            "nqx3_service_make_request(): Fatal error: failed to acquire lock to allocate request");
        *request_id = NQX3_NO_REQUEST;
        return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
    }
    if (index == PMV_POOL_NO_INDEX) {
        *request_id = PMV_POOL_NO_INDEX;
        PMVL(3, PMV_LOG_NO_ID, "nqx3_service_make_request(): All requests are in use");
        return PMV_RETURN_NO_UNUSED_ELEMENTS;
    }
    *request_id = nqx3_request_id(index);

    // Leading slashes are dropped: "//a/b" becomes "a/b" with length 3. A path of slashes alone
    // ends with length 0 and is then treated as no path.
    while (path != nullptr && path_length > 0 && *path == '/') {
        ++path;
        --path_length;
    }
    if (path_length == 0) {
        path = nullptr;
    }
    NQX3_REQUEST& slot = nqx3_service.requests[index];
    slot.request_type = request_type;
    slot.user_token = user_token;
    slot.user_data = user_data;
    slot.result = PMV_RETURN_IN_PROGRESS;
    slot.answer_length = 0;
    slot.answer[0] = '\0';
    // Absence needs its own marker, because 0 is the valid length of an empty saved answer.
    slot.saved_answer_length = NQX3_SAVED_ANSWER_NONE;
    slot.saved_answer[0] = '\0';
    slot.transport = NQX3_TRANSPORT_DNS;

    // Read once, so the cache check and the branch below agree even if snooze mode changes
    // meanwhile.
    const bool snoozed = nqx3_get_snooze_status();
    nqx2_params params{};
    params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
    params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
    params.request_type = request_type;
    params.request_type_extended = request_type;
    params.request_data = domain;
    params.request_data_length = domain_length;
    params.request_data_extra = path;
    params.request_data_extra_length = path_length;
    params.description = slot.answer;
    // Holds the buffer's capacity going in and the text's length after a hit, so it must be set
    // again before each use.
    params.description_length = NQX3_DESCRIPTION_LENGTH;
    slot.query = nqx2_encoded_query{};
    // The last argument admits expired entries. Outside snooze mode they are left out here and
    // looked up separately below.
    const std::uint32_t found = nqx2_check_cache(&params, &slot.query, snoozed ? 1 : 0);

    const auto answer_now = [&](std::uint32_t result) {
        // Result and length are stored before the move, since SERVICE_PROCESSED lets
        // nqx3_response_check read them. The service thread takes no part and no kick is sent.
        slot.result = result;
        slot.answer_length = params.description_length;
        if (client_move(index, NQX3_REQUEST_STATE_CLIENT_WRITING,
                        NQX3_REQUEST_STATE_SERVICE_PROCESSED) != PMV_RETURN_OK) {
            PMVL(1, index,
                 "nqx3_service_make_request(): Fatal error: failed to acquire lock to return "
                 "cached description");
            return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
        }
        return PMV_RETURN_OK;
    };
    if (found == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION) {
        return answer_now(PMV_RETURN_OK);
    }
    // While snoozed nothing is queued: an expired entry is the answer, and a miss fails at once as
    // a timeout. Releasing the slot also makes the id already handed out stale.
    if (snoozed) {
        if (found == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED) {
            nqx3_statistic_increment(
                NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_HITTING_CACHE_WHILE_SNOOZED);
            return answer_now(PMV_RETURN_EXPIRED_VALUE);
        }
        nqx3_statistic_increment(
            NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_MISSING_CACHE_WHILE_SNOOZED);
        const int released = client_release(index, NQX3_REQUEST_STATE_CLIENT_WRITING);
        return released != PMV_RETURN_OK ? released : PMV_RETURN_ERROR_TIMED_OUT;
    }

    // The second lookup writes to its own buffer, so an expired text can serve as a fallback while
    // the answer field stays free for the reply.
    params.description = slot.saved_answer;
    params.description_length = NQX3_DESCRIPTION_LENGTH;
    if (nqx2_check_cache(&params, &slot.query, 1) ==
        NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED) {
        slot.saved_answer_length = params.description_length;
    } else {
        slot.saved_answer[0] = '\0';
    }
    // Points back at the answer field with its full capacity, so the encoder is not handed the
    // saved answer's buffer.
    params.description = slot.answer;
    params.description_length = NQX3_DESCRIPTION_LENGTH;
    const std::uint32_t encoded = nqx2_encode_data(&params, &slot.query);
    if (encoded != NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
        PMVL(4, index, "nqx3_service_make_request(): Error encoding query: NQX2 returned %u",
             encoded);
        // A failed release takes precedence over the encoding error in what the caller sees.
        const int released = client_release(index, NQX3_REQUEST_STATE_CLIENT_WRITING);
        return released != PMV_RETURN_OK ? released : PMV_RETURN_ERROR_INVALID_URI;
    }
    // Hands the slot to the service thread; it must not be written here after this succeeds.
    if (client_move(index, NQX3_REQUEST_STATE_CLIENT_WRITING, NQX3_REQUEST_STATE_CLIENT_WRITTEN) !=
        PMV_RETURN_OK) {
        PMVL(1, index,
             "nqx3_service_make_request(): Fatal error: failed to acquire lock to enqueue request");
        return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
    }
    // Must follow the move: a pass started earlier could finish without seeing this request,
    // leaving it without a wake-up.
    nqx3_service_kick();
    return PMV_RETURN_OK;
}

// Polls without waiting for the lookup. A finished result is delivered once: the slot goes from
// SERVICE_PROCESSED through CLIENT_READING to UNUSED, and a later check of the same id gets
// PMV_RETURN_ERROR_INCORRECT_STATE.
int nqx3_response_check(std::uint32_t request_id, char* description,
                        std::uint32_t* description_length, std::uint32_t flags) {
    PMVE5(PMV_LOG_NO_ID, "(id=0x%x, flags=%u)", request_id, flags);
    request_pool_ready("nqx3_response_check");
    PMV_ASSERT(*description_length >= NQX3_DESCRIPTION_LENGTH, PMV_LOG_NO_ID,
               "nqx3_response_check: description buffer length %u is less than the minimum %u",
               *description_length, NQX3_DESCRIPTION_LENGTH);
    // Saved before the length is zeroed, so that every early return below reports no text.
    const std::uint32_t capacity = *description_length;
    *description_length = 0;
    const std::uint32_t index = request_id & INDEX_MASK;
    const std::uint16_t generation = static_cast<std::uint16_t>(request_id >> INDEX_BITS);
    // The race's horse slots are the service's own and never answer a client.
    if (index >= pmv_pool_get_number(nqx3_service.requests) ||
        index == nqx3_service.race.dns_horse || index == nqx3_service.race.http_horse) {
        return PMV_RETURN_ERROR_INCORRECT_STATE;
    }

    // Generation, state and move share one hold of the lock, so of two threads checking the same
    // id only one can take the result.
    if (pmv_pool_lock(request_pool_base()) != 0) {
        PMVL(1, index, "FATAL ERROR: nqx3_response_check(): failed to acquire lock (1)");
        return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
    }
    // A slot of another generation belongs to another request (or to none): its id is stale.
    const bool own = nqx3_service.generations[index] == generation;
    const std::uint32_t state = pmv_pool_index_to_state(nqx3_service.requests, index);
    bool moved = false;
    // The state was just read under this lock, so the abort option is not expected to trigger.
    if (own && state == NQX3_REQUEST_STATE_SERVICE_PROCESSED) {
        moved = pmv_pool_set_indexed_element_state_unlocked(
            nqx3_service.requests, index, NQX3_REQUEST_STATE_SERVICE_PROCESSED,
            NQX3_REQUEST_STATE_CLIENT_READING, PMV_POOL_ON_INCORRECT_STATE_ABORT);
    }
    pmv_pool_unlock(request_pool_base());

    const NQX3_REQUEST& slot = nqx3_service.requests[index];
    const bool give_saved = (flags & NQX3_RESPONSE_FLAG_SAVED_ANSWER) != 0;
    // A matching generation is not enough: a free slot already carries the generation its next
    // request will use.
    if (!own || state == NQX3_REQUEST_STATE_UNUSED) {
        return PMV_RETURN_ERROR_INCORRECT_STATE;
    }
    if (!moved) {
        // Still running. The saved answer was written before the request was queued and is
        // not touched again while the slot is in use.
        if (give_saved && slot.saved_answer_length != NQX3_SAVED_ANSWER_NONE) {
            *description_length =
                copy_out(slot.saved_answer, slot.saved_answer_length, description, capacity);
        }
        return PMV_RETURN_IN_PROGRESS;
    }

    // CLIENT_READING keeps the slot from being reused, so its fields are read here without the
    // lock.
    int result = static_cast<int>(slot.result);
    if (result == PMV_RETURN_OK) {
        *description_length = copy_out(slot.answer, slot.answer_length, description, capacity);
    } else if (result == PMV_RETURN_EXPIRED_VALUE) {
        // The expired value stored during snooze reaches the client as a timeout; its text is
        // added only if the flag asks for it.
        result = PMV_RETURN_ERROR_TIMED_OUT;
        if (give_saved) {
            *description_length = copy_out(slot.answer, slot.answer_length, description, capacity);
        }
    } else if (give_saved && slot.saved_answer_length != NQX3_SAVED_ANSWER_NONE) {
        *description_length =
            copy_out(slot.saved_answer, slot.saved_answer_length, description, capacity);
    }
    // Comes after the copying, because a released slot can be claimed and overwritten by another
    // client at once.
    if (client_release(index, NQX3_REQUEST_STATE_CLIENT_READING) != PMV_RETURN_OK) {
        PMVL(1, index, "FATAL ERROR: nqx3_response_check(): failed to acquire lock (2)");
        return PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
    }
    return result;
}

std::uint32_t nqx3_private_debug_count_requests_in_state(std::uint32_t state) {
    return pmv_pool_get_number_in_state(nqx3_service.requests, state);
}
std::uint32_t nqx3_private_debug_count_requests_in_state_unused() {
    return nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_UNUSED);
}
std::uint32_t nqx3_private_debug_count_requests_in_state_waiting() {
    // The two counts are separate calls, so a request that moves from CLIENT_WRITING to
    // CLIENT_WRITTEN between them is counted twice.
    return nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_CLIENT_WRITING) +
           nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_CLIENT_WRITTEN);
}
std::uint32_t nqx3_private_debug_count_requests_in_state_processing() {
    return nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_SERVICE_PROCESSING);
}
std::uint32_t nqx3_private_debug_count_requests_in_state_complete() {
    return nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_SERVICE_PROCESSED) +
           nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_CLIENT_READING);
}
std::uint32_t nqx3_private_debug_count_requests_in_flight() {
    std::uint32_t total = 0;
    // Relies on the states from CLIENT_WRITING to CLIENT_READING being consecutive; both unused
    // states lie below that range. Requests that move during the loop can be missed or counted
    // twice.
    for (std::uint32_t state = NQX3_REQUEST_STATE_CLIENT_WRITING;
         state <= NQX3_REQUEST_STATE_CLIENT_READING; ++state) {
        total += nqx3_private_debug_count_requests_in_state(state);
    }
    return total;
}

// Changes the state alone: the generation stays, so existing ids still match, and the service
// thread is not kicked. The pool's return value is passed on, including its no-index and
// lock-not-taken values.
std::uint32_t nqx3_private_debug_set_oldest_request_state(std::uint32_t from, std::uint32_t to) {
    return pmv_pool_set_oldest_element_state(nqx3_service.requests, from, to);
}
