// The service side of the lookup service: set-up and tear-down, the kick pipe, the processing
// pass and transport choice, engine-result handling, completion with the race of two horse
// slots, and the 0.1-second timer (DNS time-outs by slot age, the clean-up of unread results).
// Everything here but nqx3_service_kick runs on the service thread.

#include "livelookup/lib/nqx2/nqx2_platform_linux.h"
#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "platform/runloop/thread_affinity.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Moves queued lookup requests through the engine and hands results back by way of the response
// callback. A kick or the timer starts a processing pass, which takes requests out of the
// client-written state and sends them over DNS or HTTP. Engine results come together in
// nqx3_handle_nqx2_result, and nqx3_complete_response moves the slot to the processed state before
// the client hears of it. This one object holds the pools, sockets, race state and engine memory.
// The order of calls is nqx3_init, then nqx3_start, which blocks until nqx3_stop ends the loop,
// then nqx3_fini.
NQX3_SERVICE nqx3_service;

std::uint32_t nqx3_private_snooze_mode_enabled = 1;
std::uint16_t nqx3_private_dns_server_port = 53;
// Statistics are logged only when this is non-zero and the log level is above 3.
std::uint32_t nqx3_private_show_stats = 0;
// Non-zero turns nqx3_service_kick into a no-op, so queued requests wait for the pass that ends a
// timer tick.
std::uint32_t nqx3_private_no_kick = 0;
const char* nqx3_private_http_port_string = nullptr;
const char nqx3_private_service_kick_request[2] = "r";
const char nqx3_private_service_kick_stop[2] = "s";

namespace {

constexpr double TIMER_INTERVAL = 0.1;
constexpr std::uint32_t UNREAD_RESULT_SECONDS = 120;
constexpr std::uint32_t PMV_CONNECTIONS = 3;
constexpr std::uint32_t DNS_QUERY_SPARE = 52;
// Request ids carry the slot index in 16 bits.
constexpr std::uint32_t REQUEST_POOL_MAXIMUM = 0xFFFF;

NQX3_SERVICE& service = nqx3_service;

// The thread that set the service up, and from nqx3_start on the service thread; the processing
// pass, the timer and the completions are checked against it.
tavrel::ThreadAffinity service_thread;

// Clients and the service thread change slot states at the same time only in threaded mode, so
// only then is the pool asked for a lock.
std::uint32_t request_states_pool_options() {
    return service.using_threads != 0 ? PMV_POOL_OPTION_LOCKED : 0;
}

// The race's flags that the debug queries read on other threads: stored atomically.
void set_race_flag(bool& flag, bool value) {
    // The service thread reads these flags plainly elsewhere, which works because it is also the
    // thread that sets them while the loop runs.
    std::atomic_ref<bool>(flag).store(value);
}

// The two horse indexes stay fixed from service_init until nqx3_fini, so comparing indexes is
// enough, whatever state the slot is in.
bool is_horse(std::uint32_t index) {
    return index == service.race.dns_horse || index == service.race.http_horse;
}

// A one-byte answer "e" is no real answer: nqx3_handle_nqx2_result reads it as a time-out, or as
// the signal to snooze when the engine says to ignore the response. A longer answer that starts
// with 'e' does not match.
bool answer_is_e(const NQX3_REQUEST& slot, std::uint32_t length) {
    return length == 1 && slot.answer[0] == 'e';
}

// A missing setting is fatal here, so service_init can use the values without checking them again.
void read_required(std::uint32_t id, const char* name, std::uint32_t* value) {
    NQX2_ATTRIBUTE_RECORD record{id, value, sizeof *value, 0, nullptr};
    const std::uint32_t result = nqx2_get_attribute(&record);
    PMV_ASSERT(result == NQX2_OK, PMV_LOG_NO_ID, "Couldn't get attribute %s: %s", name,
               nqx2_debug_map_enum_return_type_to_string(result));
}

// Drains the kick pipe: a stop byte (or a stop asked meanwhile) ends the loop, any other byte
// runs one processing pass for all of them.
void on_kick_ready(struct ev_loop* loop, ev_io*, int) {
    bool stop = false;
    bool process = false;
    char bytes[64];
    // The pipe is non-blocking, so read returns -1 once it is empty and the loop ends. Bytes are
    // merged into two flags: after "rrr" one pass runs, after "rrs" none does.
    for (;;) {
        const ssize_t got = read(service.kick_pipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got; ++at) {
            if (bytes[at] == nqx3_private_service_kick_stop[0]) {
                stop = true;
            } else {
                process = true;
            }
        }
    }
    // Stop wins over pending requests. The mark is tested as well as the byte because the stop
    // byte is lost when the pipe is full.
    if (stop || service.stop_requested.load()) {
        ev_break(loop, EVBREAK_ALL);
        return;
    }
    if (process) {
        nqx3_process_all_requests();
    }
}

// One kick byte into the pipe. A full pipe (EAGAIN) holds unread bytes already, so the service
// thread wakes anyway and sees the stop mark; nothing else can fail while the service holds
// both ends.
void write_kick(const char* byte) {
    while (write(service.kick_pipe[1], byte, 1) < 0 && errno == EINTR) {
    }
}

bool open_kick_pipe() {
    // Non-blocking matters at both ends: the drain loop relies on it to finish, and a kicking
    // client must not hang on a full pipe.
    if (pipe2(service.kick_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        // A descriptor of -1 means there is no pipe; close_kick_pipe and nqx3_stop both test for
        // it.
        service.kick_pipe[0] = -1;
        service.kick_pipe[1] = -1;
        PMVL(1, PMV_LOG_NO_ID, "Failed to listen on our kick PMV");
        return false;
    }
    // Cleared before the watcher starts, or a stop left from an earlier run would end the new loop
    // at its first kick.
    service.stop_requested.store(false);
    ev_io_init(&service.kick_watcher, on_kick_ready, service.kick_pipe[0], EV_READ);
    ev_io_start(pmv_get_main_loop(), &service.kick_watcher);
    return true;
}

void close_kick_pipe() {
    if (service.kick_pipe[0] < 0) {
        return;
    }
    // The watcher has to stop before its descriptor closes; libev would otherwise go on polling a
    // closed or reused number.
    ev_io_stop(pmv_get_main_loop(), &service.kick_watcher);
    close(service.kick_pipe[0]);
    close(service.kick_pipe[1]);
    service.kick_pipe[0] = -1;
    service.kick_pipe[1] = -1;
}

void on_kick_deferred(void* pool, std::uint32_t id) {
    // Element 0 returns to state 0 before the pass rather than after it, so a kick raised during
    // the pass, for instance from a response callback, does not find it still in state 1.
    pmv_pool_set_indexed_element_state(pool, id, 1, 0);
    nqx3_process_all_requests();
}

void on_dns_read(PMV* object, std::uint32_t length) {
    // The newest bytes sit at the end of the buffer. With in_total 120 and length 120 the start is
    // 0, the usual case because the buffer is cleared after each datagram.
    const std::uint32_t start = object->in_total - length;
    nqx3_dns_receive(object->peer_addr,
                     reinterpret_cast<const std::uint8_t*>(object->in_buf) + start, length);
    // Cleared only after nqx3_dns_receive returns, since that call reads straight from this
    // buffer.
    pmv_buf_clear(object);
    // Counted last, so a thread that sees the count rise knows the datagram has been dealt with.
    service.dns_datagrams_handled.fetch_add(1);
}

void on_timer(struct ev_loop*, ev_timer*, int) {
    service.timer_passes.fetch_add(1);
    nqx3_event_timer_tick();
}

// Serves both a failed service_init and nqx3_fini, so it copes with sockets that were never opened
// and with being called twice.
void close_sockets() {
    for (PMV** object : {&service.dns4, &service.dns6}) {
        if (*object != nullptr) {
            pmv_close(*object);
            *object = nullptr;
        }
    }
    close_kick_pipe();
}

// Pointers are cleared after each release, so this can run after a partial set-up and again later
// without deleting twice.
void delete_pools() {
    if (service.requests != nullptr) {
        pmv_pool_delete(service.requests);
        service.requests = nullptr;
    }
    if (service.dns_queries != nullptr) {
        pmv_pool_delete(service.dns_queries);
        service.dns_queries = nullptr;
    }
    if (service.http.batches != nullptr) {
        pmv_pool_delete(service.http.batches);
        service.http.batches = nullptr;
    }
    if (service.kick_pool != nullptr) {
        pmv_pool_delete(service.kick_pool);
        service.kick_pool = nullptr;
    }
    std::free(service.generations);
    service.generations = nullptr;
    std::free(service.dns_ids);
    service.dns_ids = nullptr;
}

// Opens a UDP socket of ours on a system-chosen port; false when it cannot listen.
bool open_udp(PMV** object, const char* address, PMV_EVENT_READ read, const char* failure) {
    *object = pmv_new_udp(nullptr, address, 0, read);
    PMV_ASSERT(*object != nullptr, PMV_LOG_NO_ID, "Failed to create a PMV object for %s", address);
    pmv_set_reader_takes_each_datagram(*object); // on_dns_read clears each one
    // On failure the object stays in *object; service_init then releases it through close_sockets.
    if (pmv_listen_plus(*object, 0, 0, 0) != PMV_RETURN_OK) {
        PMVL(1, PMV_LOG_NO_ID, "%s", failure);
        return false;
    }
    return true;
}

// Reads the settings, then builds timer, pools, sockets and kick path in that order, and last sets
// two request slots aside for races. It needs the engine memory to be initialised already, because
// the settings come through nqx2_get_attribute.
int service_init(NQX3_RESPONSE_CALLBACK response_callback) {
    nqx3_register();
    if (!service.pmv_started) {
        pmv_init();
        service.pmv_started = true;
    }
    tavrel_http_init();
    service.response_callback = response_callback;

    std::uint32_t disk_size = 0;
    read_required(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS,
                  "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS", &service.max_requests);
    read_required(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS,
                  "NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS", &service.max_users);
    read_required(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST,
                  "NQX3_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST", &service.timeout_ms);
    read_required(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK,
                  "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK", &disk_size);
    read_required(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS,
                  "NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS", &service.using_threads);
    read_required(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6,
                  "NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6", &service.enable_ipv6);
    // The 2 stands for the horse slots. 65533 sessions give 65535 slots and pass; 65534 give 65536
    // and are refused, as the last index would come too close to what 16 bits can tell apart.
    if (service.max_requests + 2 > REQUEST_POOL_MAXIMUM) {
        PMVL(1, PMV_LOG_NO_ID,
             "Unable to initialize nqx3 interface: %u sessions do not fit request ids",
             service.max_requests);
        return PMV_RETURN_ERROR_INTERNAL;
    }

    // Gives one time-out to the whole range of per-request-type engine settings. It steps through
    // the ids by number, so the attributes between the two ends must stay contiguous in the enum.
    for (std::uint32_t id = NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI;
         id <= NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_PING; ++id) {
        NQX2_ATTRIBUTE_RECORD record{id, &service.timeout_ms, 4, 0, nullptr};
        nqx2_set_attribute(&record);
    }
    // Milliseconds to seconds for the timer tick: 2500 becomes 2.5.
    service.interval = service.timeout_ms / 1000.0;

    pmv_timer_init(&service.timer, on_timer, TIMER_INTERVAL, TIMER_INTERVAL);
    pmv_timer_start(&service.timer);
    service.timer_started = true;

    const std::uint32_t request_count = service.max_requests + 2;
    service.dns_queries = static_cast<NQX3_DNS_QUERY*>(pmv_pool_new(
        "request_to_dns_contexts", service.max_requests + DNS_QUERY_SPARE, sizeof(NQX3_DNS_QUERY),
        service.max_requests + 3, request_states_pool_options()));
    // One batch per user plus one, but no more than there are sessions, and at least 1. With 100
    // sessions and 10 users this is 11; with 0 sessions it is 1, so the pool is not created empty.
    const std::uint32_t batch_count = std::min(service.max_requests, service.max_users + 1) == 0
                                          ? 1
                                          : std::min(service.max_requests, service.max_users + 1);
    service.http.batches = static_cast<NQX3_HTTP_BATCH*>(
        pmv_pool_new("http-batches", batch_count, sizeof(NQX3_HTTP_BATCH), 3, 0));
    // PMV_POOL_OPTION_TIMED is required: the timer tick finds late requests and unread results by
    // the time kept for each element.
    service.requests = static_cast<NQX3_REQUEST*>(
        pmv_pool_new("nqx3-request-pool", request_count, sizeof(NQX3_REQUEST),
                     NQX3_REQUEST_STATE_NUMBER_OF_STATES,
                     request_states_pool_options() | PMV_POOL_OPTION_TIMED));
    pmv_pool_set_state_to_string(service.requests, nqx3_request_state_to_string);
    // One counter per slot, horse slots included, starting at zero; the timer tick raises it when
    // it frees a slot.
    service.generations =
        static_cast<std::uint16_t*>(std::calloc(request_count, sizeof(std::uint16_t)));
    service.dns_ids =
        static_cast<NQX3_DNS_ID_ENTRY*>(std::calloc(NQX3_DNS_ID_COUNT, sizeof(NQX3_DNS_ID_ENTRY)));
    PMV_ASSERT(service.generations != nullptr && service.dns_ids != nullptr, PMV_LOG_NO_ID,
               "Error allocating the lookup service's tables");
    nqx3_dns_reset();

    // Each step runs only if the one before it succeeded, so a single flag tells whether
    // everything has to be undone.
    bool listening =
        open_udp(&service.dns4, "0.0.0.0", on_dns_read, "Failed to listen on our IPv4 DNS PMV");
    if (listening && service.enable_ipv6 != 0) {
        listening =
            open_udp(&service.dns6, "::", on_dns_read, "Failed to listen on our IPv6 DNS PMV");
    }
    if (listening && service.using_threads != 0) {
        listening = open_kick_pipe();
    } else if (listening) {
        // Without threads there is no pipe; a pool with one element carries the deferred kick on
        // the main loop instead.
        service.kick_pool = pmv_pool_new("kick-pool", 1, 4, 2, 0);
        pmv_pool_defer_allow(service.kick_pool, &service.kick_defer, pmv_get_main_loop(), 1);
    }
    if (!listening) {
        close_sockets();
        delete_pools();
        pmv_timer_stop(&service.timer);
        service.timer_started = false;
        return PMV_RETURN_ERROR_INTERNAL;
    }

    service.race = NQX3_RACE{};
    // Makes nqx3_private_debug_is_horserace_required answer true before any HTTP request has
    // completed.
    service.race.last_http_failed = true;
    // Both horses leave the unused state for one of their own, so code that takes slots from the
    // unused state cannot pick them up. This is why the pool has two slots more than max_requests.
    service.race.dns_horse = pmv_pool_set_oldest_element_state(
        service.requests, NQX3_REQUEST_STATE_UNUSED, NQX3_REQUEST_STATE_UNUSED_HORSERACE);
    service.race.http_horse = pmv_pool_set_oldest_element_state(
        service.requests, NQX3_REQUEST_STATE_UNUSED, NQX3_REQUEST_STATE_UNUSED_HORSERACE);
    service.race.official = NQX3_NO_REQUEST;

    nqx3_check_use_http_config();
    nqx3_http_install_validators();
    nqx3_snooze_reset_all();
    service.snooze_timeouts_counted = 0;
    return PMV_RETURN_OK;
}

void fill_engine_params(nqx2_params* params, NQX3_REQUEST& slot, std::uint32_t transport) {
    *params = nqx3_engine_params(slot, NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS,
                                 transport == NQX3_TRANSPORT_HTTP ? NQX2_TRANSPORT_OPTION_HTTP : 0);
    // The engine is to open a new context, so the one stored in the slot is not passed on.
    // start_transport saves the context found in params after the push.
    params->context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
}

// Hands a taken request to the engine over one transport; `horse` is the horse slot of a race
// or NQX3_NO_REQUEST. The handling's result code.
int start_transport(std::uint32_t index, std::uint32_t transport, std::uint32_t horse) {
    NQX3_REQUEST& slot = service.requests[index];
    nqx2_params params;
    fill_engine_params(&params, slot, transport);
    // The push comes before any copy to a horse, with the taken slot's answer buffer as the
    // engine's output. Whatever the engine wrote there is then carried along by the slot copy
    // below.
    const std::uint32_t engine = nqx2_push_encoded_data(&params, &slot.query);
    std::uint32_t target = index;
    if (horse != NQX3_NO_REQUEST) {
        // A race may start only while this horse is parked; if it is in any other state, an
        // earlier race still owns it and copying over it would destroy that request.
        if (pmv_pool_set_indexed_element_state(service.requests, horse,
                                               NQX3_REQUEST_STATE_UNUSED_HORSERACE,
                                               NQX3_REQUEST_STATE_SERVICE_PROCESSING) != 0) {
            PMV_FATAL(horse, "Error: failed to aquire lock");
        }
        // The copy brings the query, user data and answer, but also the race marker as transport
        // and the old context, so those two are replaced at once.
        service.requests[horse] = slot;
        service.requests[horse].transport = transport;
        service.requests[horse].context = params.context_nqx;
        target = horse;
        // Params still points at the official slot's answer; from here on the horse's own buffer
        // has to be used, or both horses would write into one.
        params.description = service.requests[horse].answer;
    } else {
        slot.context = params.context_nqx;
        slot.transport = transport;
    }
    return nqx3_handle_nqx2_result(engine, &params, target, "nqx2_push_encoded_data");
}

// Takes the oldest queued request, retrying a busy lock; its index or PMV_POOL_NO_INDEX.
// The holder is a client thread inside a state change of a few instructions, alive even when
// descheduled: forcing its lock open would let both threads into the state lists.
std::uint32_t take_queued_request() {
    bool logged = false;
    for (;;) {
        // Taking and marking are one pool operation, so a returned index already belongs to the
        // service thread.
        const std::uint32_t index =
            pmv_pool_set_oldest_element_state(service.requests, NQX3_REQUEST_STATE_CLIENT_WRITTEN,
                                              NQX3_REQUEST_STATE_SERVICE_PROCESSING);
        if (index != PMV_POOL_LOCK_NOT_TAKEN) {
            return index;
        }
        // Counts each failed attempt, while the warning is logged once per call, so a long wait
        // does not flood the log.
        service.lock_retries.fetch_add(1);
        if (!logged) {
            PMVL(1, PMV_LOG_NO_ID,
                 "* WARNING * nqx3_process_all_requests: Failed to acquire lock; retrying");
            logged = true;
        }
    }
}

// Runs from nqx3_complete_response while the horse is in the processed state. It may pass the
// horse's result to the official request, the slot the client is waiting on, and then parks the
// horse again.
void finish_race_horse(std::uint32_t horse, std::uint32_t result) {
    NQX3_RACE& race = service.race;
    if (horse == race.dns_horse) {
        race.dns_horse_succeeded = result == PMV_RETURN_OK;
    }
    const std::uint32_t other = horse == race.dns_horse ? race.http_horse : race.dns_horse;
    const bool other_back =
        pmv_pool_index_to_state(service.requests, other) == NQX3_REQUEST_STATE_UNUSED_HORSERACE;
    // A success answers the client at once; a failure does so only if the other horse is parked.
    // If DNS fails while HTTP is still processing, the client goes on waiting, and HTTP's result
    // answers it either way.
    if (!race.official_answered && (result == PMV_RETURN_OK || other_back)) {
        const std::uint32_t official = race.official;
        PMV_ASSERT(pmv_pool_index_to_state(service.requests, official) ==
                       NQX3_REQUEST_STATE_SERVICE_PROCESSING,
                   official, "Error: Horserace official is in the wrong state");
        // Saved, like the id below, before the slot is moved: once it is processed the client may
        // free it, and the callback must not read it any more.
        void* user_data = service.requests[official].user_data;
        service.requests[official] = service.requests[horse];
        race.official_answered = true;
        const std::uint32_t official_id = nqx3_request_id(official);
        nqx3_move_request(official, NQX3_REQUEST_STATE_SERVICE_PROCESSING,
                          NQX3_REQUEST_STATE_SERVICE_PROCESSED);
        if (service.response_callback != nullptr) {
            service.response_callback(official_id, user_data);
        }
    }
    set_race_flag(race.first_horse_done, true);
    if (other_back) {
        set_race_flag(race.in_progress, false);
        // HTTP is tested first, so with both flags set the race counts for HTTP, even if the DNS
        // horse was the one that answered the client.
        if (race.last_http_succeeded) {
            nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_HTTP);
        } else if (race.dns_horse_succeeded) {
            nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_DNS);
        } else {
            nqx3_statistic_increment(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_FAILED);
        }
    }
    // The horse is parked within the same call that processed it, so the timer tick does not come
    // across it among the unread results and free it to clients.
    nqx3_move_request(horse, NQX3_REQUEST_STATE_SERVICE_PROCESSED,
                      NQX3_REQUEST_STATE_UNUSED_HORSERACE);
}

} // namespace

// The params borrow the slot's answer buffer as engine output, so the slot must stay in place
// while they are in use. description_length goes in as the capacity and comes back as the length
// written.
nqx2_params nqx3_engine_params(NQX3_REQUEST& slot, std::uint32_t context_dns,
                               std::uint32_t transport_options) {
    nqx2_params params{};
    params.context_nqx = slot.context;
    params.context_dns = context_dns;
    params.request_type = slot.request_type;
    params.request_type_extended = NQX2_REQUEST_TYPE_EXTENDED_AS_GIVEN;
    params.transport_options = transport_options;
    params.description = slot.answer;
    params.description_length = NQX3_DESCRIPTION_LENGTH;
    return params;
}

// Turns an engine result into one of two outcomes: the request stays in progress, or it is
// completed here. The return value tells the caller which; after anything but
// PMV_RETURN_IN_PROGRESS the slot may already belong to a client again.
int nqx3_handle_nqx2_result(std::uint32_t engine_result, nqx2_params* params, std::uint32_t index,
                            const char* operation) {
    NQX3_REQUEST& slot = service.requests[index];
    int result = PMV_RETURN_IN_PROGRESS;
    switch (engine_result) {
    case NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION:
        slot.answer_length = params->description_length;
        result = answer_is_e(slot, slot.answer_length) ? PMV_RETURN_ERROR_TIMED_OUT : PMV_RETURN_OK;
        break;
    case NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE:
        // The request stays in progress, because the ignored response settles nothing; only the
        // lone "e" has an effect, switching snooze mode on.
        if (answer_is_e(slot, params->description_length)) {
            nqx3_set_snooze_status(true);
        }
        break;
    case NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY:
        // The engine has written a request to send. If the send function returns anything but in
        // progress, the request is completed below with that code.
        result =
            slot.transport == NQX3_TRANSPORT_HTTP ? nqx3_send_http(index) : nqx3_send_dns(index);
        break;
    default:
        PMVL(2, index, "Unexpected result %u from %s() on request %u", engine_result, operation,
             index);
        // Any other engine result, a refused query included, ends the request as an invalid URI.
        result = PMV_RETURN_ERROR_INVALID_URI;
        break;
    }
    if (result != PMV_RETURN_IN_PROGRESS) {
        nqx3_complete_response(index, static_cast<std::uint32_t>(result));
    }
    return result;
}

// The slot must be in the service-processing state. All its fields are written or copied out
// before the move, since the move is what gives it back to the client.
void nqx3_complete_response(std::uint32_t index, std::uint32_t result) {
    service_thread.check();
    NQX3_REQUEST& slot = service.requests[index];
    slot.result = result;
    const std::uint32_t transport = slot.transport;
    void* user_data = slot.user_data;
    if (transport == NQX3_TRANSPORT_HTTP) {
        // Steers the next pass: after a success new requests go straight to HTTP, after a failure
        // the next one starts a race.
        service.race.last_http_succeeded = result == PMV_RETURN_OK;
        set_race_flag(service.race.last_http_failed, result != PMV_RETURN_OK);
    } else if (transport == NQX3_TRANSPORT_DNS) {
        // The DNS queries are released while the slot is still ours; after the move the same index
        // could already stand for a new request.
        nqx3_dns_release_all(index);
    } else {
        // The official request of a race carries the race marker and would end here; it is
        // completed through finish_race_horse instead.
        PMV_FATAL(index, "Error: Request must be via either DNS or HTTP (found 0x%x)", transport);
    }
    // The id is read before the move: once processed, the client may free and reuse the slot.
    const std::uint32_t id = nqx3_request_id(index);
    nqx3_move_request(index, NQX3_REQUEST_STATE_SERVICE_PROCESSING,
                      NQX3_REQUEST_STATE_SERVICE_PROCESSED);
    // A horse has no client of its own, so its id is not reported; finish_race_horse calls back
    // with the official request's id.
    if (is_horse(index)) {
        finish_race_horse(index, result);
        return;
    }
    if (service.response_callback != nullptr) {
        service.response_callback(id, user_data);
    }
}

void nqx3_process_all_requests() {
    service_thread.check();
    // Must come before the first take. Cleared after the loop, it could wipe the mark of a client
    // that queued just after the last take and so sent no byte, leaving that request to wait for
    // the timer.
    service.kick_pending.store(false);
    nqx3_check_use_http_config();
    nqx3_http_rebuild_prefix_if_marked();
    // While HTTP holds back, requests stay queued in the client-written state and a later pass
    // takes them up.
    while (!service.http.hold_back) {
        const std::uint32_t index = take_queued_request();
        if (index == PMV_POOL_NO_INDEX) {
            break;
        }
        NQX3_REQUEST& slot = service.requests[index];
        int result = PMV_RETURN_IN_PROGRESS;
        // Only one race runs at a time, as there is one pair of horses; requests that arrive while
        // it is undecided go by DNS.
        if (service.http.use_http == 0 || service.race.in_progress) {
            result = start_transport(index, NQX3_TRANSPORT_DNS, NQX3_NO_REQUEST);
        } else if (service.race.last_http_succeeded) {
            result = start_transport(index, NQX3_TRANSPORT_HTTP, NQX3_NO_REQUEST);
        } else {
            NQX3_RACE& race = service.race;
            // The whole race state is set before a horse starts, because an immediate engine
            // answer runs finish_race_horse inside start_transport.
            set_race_flag(race.in_progress, true);
            set_race_flag(race.first_horse_done, false);
            race.official_answered = false;
            race.dns_horse_succeeded = false;
            race.official = index;
            slot.transport = NQX3_TRANSPORT_RACE;
            start_transport(index, NQX3_TRANSPORT_HTTP, race.http_horse);
            result = start_transport(index, NQX3_TRANSPORT_DNS, race.dns_horse);
        }
        // Requests answered or refused on the spot are left out of the counts.
        if (result == PMV_RETURN_IN_PROGRESS) {
            ++service.requests_counted;
            ++service.total_requests;
        }
    }
    // With the queue empty no further request will top up the batch in this pass, so a partly
    // filled one is sent now instead of waiting.
    if (service.http.use_http != 0 && !service.http.hold_back && nqx3_http_batch_filling()) {
        nqx3_flush_http();
    }
}

void nqx3_service_kick() {
    if (nqx3_private_no_kick != 0) {
        return;
    }
    if (service.using_threads != 0) {
        // The request was queued before this exchange; a pass that clears the mark after it
        // takes the request, so one kick byte serves every client until then.
        if (!service.kick_pending.exchange(true)) {
            write_kick(nqx3_private_service_kick_request);
        }
        return;
    }
    // The pass is deferred to the main loop, so the client's response callback does not run inside
    // its own kick.
    pmv_pool_defer_event(service.kick_pool, 0, on_kick_deferred);
}

// Handles late requests first, then unread results, then runs a normal pass, which also picks up
// requests that no kick announced.
void nqx3_event_timer_tick() {
    service_thread.check();
    ++service.loops;
    // The level is lowered so that polling ten times a second stays quiet, and restored around
    // steps whose messages should appear. Each path must restore it before leaving.
    const std::uint32_t previous_level = pmv_log_decrease_level(4);
    const auto restore_level = [previous_level] {
        if (pmv_log_get_level() != previous_level) {
            pmv_log_set_level(previous_level);
        }
    };
    const PMV_TIME interval = pmv_time_from_seconds(service.interval);
    for (;;) {
        const std::uint32_t index = pmv_pool_get_oldest_element_index(
            service.requests, NQX3_REQUEST_STATE_SERVICE_PROCESSING);
        if (index == PMV_POOL_NO_INDEX) {
            break;
        }
        const PMV_TIME stamp = pmv_pool_get_element_time_by_index(service.requests, index);
        const PMV_TIME now = pmv_time_get();
        // The oldest element comes first, so the first one not yet due ends the search. A stamp
        // later than now, after a clock change, also counts as not due.
        if (now < stamp || now - stamp < interval) {
            break;
        }
        NQX3_REQUEST& slot = service.requests[index];
        // With dns_retry_count 2 and an interval of 3 seconds, the first expiry leaves 1, the
        // second leaves 0, and the third, after about 9 seconds, times the request out.
        if (slot.transport == NQX3_TRANSPORT_DNS && slot.dns_retry_count == 0) {
            restore_level();
            // This call must complete the request or renew its time; otherwise the loop would find
            // the same slot as the oldest again and not end.
            nqx3_dns_timeout(index);
            pmv_log_decrease_level(4);
            continue;
        }
        if (slot.transport == NQX3_TRANSPORT_DNS) {
            --slot.dns_retry_count;
        }
        // A new time puts the slot behind the others and lets the loop move on. HTTP requests and
        // the official request of a race are only renewed here, not timed out.
        pmv_pool_touch_indexed_element(service.requests, index);
    }
    for (;;) {
        const std::uint32_t index = pmv_pool_get_oldest_element_index(
            service.requests, NQX3_REQUEST_STATE_SERVICE_PROCESSED);
        if (index == PMV_POOL_NO_INDEX) {
            break;
        }
        const PMV_TIME stamp = pmv_pool_get_element_time_by_index(service.requests, index);
        const PMV_TIME now = pmv_time_get();
        // The upper 32 bits hold whole seconds: a result 119.9 seconds old gives 119 and stays, at
        // 120 it is freed.
        if (now < stamp || (now - stamp) >> 32 < UNREAD_RESULT_SECONDS) {
            break;
        }
        restore_level();
        // The client may take the slot between the look and the move; then it is not ours.
        if (pmv_pool_lock(pmv_pool_to_base(service.requests)) != 0) {
            // A busy lock is no reason to wait; the result is still there for the next tick.
            break;
        }
        const bool freed = pmv_pool_set_indexed_element_state_unlocked(
            service.requests, index, NQX3_REQUEST_STATE_SERVICE_PROCESSED,
            NQX3_REQUEST_STATE_UNUSED, PMV_POOL_ON_INCORRECT_STATE_RETURN);
        if (freed) {
            // Raised under the lock, and only when this thread did the freeing; if the client took
            // the slot first, its generation is not touched.
            ++service.generations[index];
        }
        pmv_pool_unlock(pmv_pool_to_base(service.requests));
        if (freed) {
            PMVL(4, index, "nqx3_process_timeouts(), request (id=%u) got cleaned up", index);
        }
        pmv_log_decrease_level(4);
    }
    restore_level();
    nqx3_process_all_requests();
    nqx3_http_delete_idle_retired();
    if (nqx3_private_show_stats != 0 && pmv_log_get_level() > 3) {
        PMVL(4, PMV_LOG_NO_ID,
             "service:%5u loops,%5u req,%5u res; totals:%7u req,%7u res,%7u tos,%7u uex",
             service.loops, service.requests_counted, 0u, service.total_requests, 0u, 0u, 0u);
        // Only the per-report counters restart; total_requests keeps growing.
        service.loops = 0;
        service.requests_counted = 0;
    }
}

// Order matters: attributes are registered before the log level is read, and the engine memory is
// ready before service_init asks for settings. The memory belongs to the service and is released
// by nqx3_fini or on the failure path.
int nqx3_init(std::uint64_t memory_size, NQX3_RESPONSE_CALLBACK response_callback) {
    PMVE5(PMV_LOG_NO_ID, "(memory_size=%llu)", static_cast<unsigned long long>(memory_size));
    service_thread.bindToCurrentThread();
    nqx3_attributes_register_once();
    const std::uint32_t level = nqx3_read_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 0);
    if (level >= PMV_LOG_LEVEL_MINIMUM && level <= PMV_LOG_LEVEL_OVER_MAXIMUM) {
        pmv_log_set_level(level);
    }
    nqx2_oem_random_hook(perfect_hash16);
    nqx2_initialize_oem_optional(nqx2_oem_get_oem_optional());
    service.engine_memory = std::calloc(1, memory_size);
    PMV_ASSERT(service.engine_memory != nullptr, PMV_LOG_NO_ID, "nqx2_initialize_memory failed");
    const std::uint32_t engine = nqx2_initialize_memory(service.engine_memory, memory_size);
    PMV_ASSERT(engine == NQX2_OK, PMV_LOG_NO_ID, "nqx2_initialize_memory failed");
    if (service_init(response_callback) != PMV_RETURN_OK) {
        PMVL(1, PMV_LOG_NO_ID, "Unable to initialize nqx3 interface");
        // The engine is shut down before its memory is freed, as it works inside that block.
        nqx2_shutdown();
        nqx3_attributes_mark_unregistered();
        std::free(service.engine_memory);
        service.engine_memory = nullptr;
        return PMV_RETURN_ERROR_INTERNAL;
    }
    return PMV_RETURN_OK;
}

int nqx3_register() {
    PMVE5(PMV_LOG_NO_ID, "()");
    // Runs once until nqx3_fini resets the flag, so a caller may register early and service_init
    // can still call it.
    if (!service.registered_with_pmv) {
        pmv_register(PMV_CONNECTIONS, 0);
        service.registered_with_pmv = true;
    }
    return PMV_RETURN_OK;
}

int nqx3_start() {
    PMVE5(PMV_LOG_NO_ID, "()");
    // Rebinds the affinity, since the loop may run on another thread than nqx3_init did; from here
    // on passes and completions belong to this one.
    service_thread.bindToCurrentThread();
    ev_run(pmv_get_main_loop(), 0);
    return PMV_RETURN_OK;
}

int nqx3_stop() {
    PMVE5(PMV_LOG_NO_ID, "()");
    if (service.using_threads != 0 && service.kick_pipe[1] >= 0) {
        // The mark is stored before the byte is written, so the woken thread sees it even if the
        // byte found no room. Without threads there is no pipe and this call does nothing.
        service.stop_requested.store(true);
        write_kick(nqx3_private_service_kick_stop);
    }
    return PMV_RETURN_OK;
}

// Call it once the loop has ended. The timer stops first, so no tick meets deleted pools; sockets
// and pools go before pmv_fini, which ends the library they come from.
int nqx3_fini() {
    PMVE5(PMV_LOG_NO_ID, "()");
    if (service.timer_started) {
        pmv_timer_stop(&service.timer);
        service.timer_started = false;
    }
    nqx3_http_fini();
    close_sockets();
    delete_pools();
    tavrel_http_fini();
    nqx2_shutdown();
    nqx2_oem_random_hook(nullptr);
    std::free(service.engine_memory);
    service.engine_memory = nullptr;
    if (service.pmv_started) {
        pmv_fini();
        service.pmv_started = false;
    }
    service.registered_with_pmv = false;
    service.race = NQX3_RACE{};
    // Without slots there are no horses, so is_horse must not match a real index such as 0.
    service.race.dns_horse = NQX3_NO_REQUEST;
    service.race.http_horse = NQX3_NO_REQUEST;
    nqx3_attributes_mark_unregistered();
    return PMV_RETURN_OK;
}

int nqx3_flush_memory_cache() {
    PMVE5(PMV_LOG_NO_ID, "()");
    nqx2_flush_memory_cache();
    return PMV_RETURN_OK;
}

bool nqx3_private_debug_is_horserace_in_progress() {
    return std::atomic_ref<bool>(service.race.in_progress).load();
}
bool nqx3_private_debug_is_horserace_required() {
    return std::atomic_ref<bool>(service.race.last_http_failed).load();
}
bool nqx3_private_debug_is_1st_horse_done() {
    return std::atomic_ref<bool>(service.race.first_horse_done).load();
}
std::uint32_t nqx3_private_debug_count_timer_passes() {
    return service.timer_passes.load();
}
std::uint32_t nqx3_private_debug_count_dns_datagrams_handled() {
    return service.dns_datagrams_handled.load();
}
// Counts attempts, not requests: one take that fails three times before it gets the lock adds 3.
std::uint32_t nqx3_private_debug_count_lock_retries() {
    return service.lock_retries.load();
}
std::uint32_t nqx3_private_debug_count_snooze_timeouts() {
    return service.snooze_timeouts_counted;
}
