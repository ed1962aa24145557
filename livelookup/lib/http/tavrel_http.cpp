/*
 * Sends HTTP requests through libcurl's multi interface, driven by libev watchers instead of
 * blocking calls. A sent request waits in a request pool until a pooled connection takes it; its
 * host is resolved by the instance's own resolver, and only then does the curl handle join the
 * multi handle. Socket and timer events feed libcurl, completed transfers are drained from its
 * message queue, and the final event goes to the request's callback. The connection then takes the
 * oldest queued request or goes idle. An emergency timer ends requests that outlive their own
 * timeouts. The two pools' element states are the shared bookkeeping behind all of this.
 */
#include "livelookup/lib/http/tavrel_http.h"

#include "livelookup/lib/http/tavrel_http_resolver.h"
#include "livelookup/lib/pmv/buffer/pmv_time.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/pool/pmv_pool.h"
#include "livelookup/lib/pmv/socket/pmv.h"
#include "platform/netconfig/name_servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// A request slot goes FREE, QUEUED in tavrel_http_send_request, ACTIVE in start_request, and back
// to FREE in finish_request_restart once its callback has returned.
enum RequestState : std::uint32_t { REQUEST_FREE = 0, REQUEST_QUEUED = 1, REQUEST_ACTIVE = 2 };
// EMPTY means no curl handle has been made yet, and a connection never returns to it. IDLE has a
// handle but no request, BUSY is working on one, and HELD has finished one whose final event is
// kept back until tavrel_http_private_invoke_fake_test_timeout.
enum ConnectionState : std::uint32_t {
    CONNECTION_EMPTY = 0,
    CONNECTION_IDLE = 1,
    CONNECTION_BUSY = 2,
    CONNECTION_HELD = 3,
};

// The value of libcurl's CURLE_OPERATION_TIMEDOUT, so a request cancelled by the emergency timer
// looks to finish_request like one that libcurl timed out.
constexpr long CURL_RESULT_OPERATION_TIMEDOUT = 28;
// A request due within this much of the emergency timer's firing is cancelled with the due ones.
constexpr double EMERGENCY_SLACK_SECONDS = 0.005;

// Pointer difference gives the index, so the connection must be an element of this instance's
// pool. The pool functions address elements by that index.
std::uint32_t connection_index(const TAVREL_HTTP_INSTANCE* instance,
                               const TAVREL_HTTP_CONNECTION* connection) {
    return static_cast<std::uint32_t>(connection - instance->connection_pool);
}

// Declared ahead because the calls form a circle: finishing a request starts the next one on the
// same connection, and a started request whose host does not resolve is finished in turn.
void finish_request(TAVREL_HTTP_INSTANCE* instance, CURL* curl, long result);
void finish_request_restart(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection);
void start_request(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection);

// Finds the connection behind a curl handle through the private pointer that configure_new_handle
// stored and that copies of the handle keep. A null handle, a handle without that pointer or one
// belonging to another instance trips an assertion, so callers use the result unchecked.
TAVREL_HTTP_CONNECTION* connection_of(TAVREL_HTTP_INSTANCE* instance, CURL* curl,
                                      const char* function) {
    PMV_ASSERT(instance != nullptr, PMV_LOG_NO_ID, "%s() called without tavrel http instance",
               function);
    TAVREL_HTTP_CONNECTION* connection = nullptr;
    if (curl != nullptr) {
        curl_easy_getinfo(curl, CURLINFO_PRIVATE, reinterpret_cast<char**>(&connection));
    }
    PMV_ASSERT(connection != nullptr, PMV_LOG_NO_ID, "%s() called without tavrel http connection",
               function);
    PMV_ASSERT(connection->instance == instance, PMV_LOG_NO_ID,
               "%s(): instance %p isn't connection %p's instance (%p)", function,
               static_cast<void*>(instance), static_cast<void*>(connection),
               static_cast<void*>(connection->instance));
    return connection;
}

// Completed transfers show up only in the multi handle's message queue, so this has to run after
// every batch of curl_multi_socket_action calls; otherwise a finished request would sit unnoticed
// until the next event or the emergency timer.
void drain_messages(TAVREL_HTTP_INSTANCE* instance) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(instance->multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            // The message must not be read after this call. finish_request can remove the easy
            // handle from the multi handle and free it, which ends the message's life too, so its
            // fields are handed over as arguments first.
            finish_request(instance, message->easy_handle, message->data.result);
        }
    }
}

void on_http_socket_event(struct ev_loop*, ev_io* watcher, int revents) {
    auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(watcher->data);
    TAVREL_HTTP_INSTANCE* instance = connection->instance;
    // Translates libev's readiness bits to libcurl's. If neither bit is set the flags are 0, which
    // makes libcurl test the socket by itself.
    const int flags = ((revents & EV_READ) != 0 ? CURL_CSELECT_IN : 0) |
                      ((revents & EV_WRITE) != 0 ? CURL_CSELECT_OUT : 0);
    int running = 0;
    CURLMcode code = curl_multi_socket_action(instance->multi, watcher->fd, flags, &running);
    while (code == CURLM_CALL_MULTI_PERFORM) {
        code = curl_multi_socket_action(instance->multi, watcher->fd, 0, &running);
    }
    drain_messages(instance);
}

// libcurl calls this when it wants a socket watched differently. Each connection has a single io
// watcher, which is stopped, pointed at the socket with the new event set and started again;
// INOUT, for example, sets both EV_READ and EV_WRITE.
int on_curlm_socket_change(CURL* curl, curl_socket_t socket, int action, void* user_data, void*) {
    auto* instance = static_cast<TAVREL_HTTP_INSTANCE*>(user_data);
    PMV_ASSERT(instance != nullptr, PMV_LOG_NO_ID, "%s() called without tavrel http instance",
               __func__);
    TAVREL_HTTP_CONNECTION* connection = nullptr;
    if (curl != nullptr) {
        curl_easy_getinfo(curl, CURLINFO_PRIVATE, reinterpret_cast<char**>(&connection));
    }
    if (connection == nullptr && action == CURL_POLL_REMOVE) {
        // libcurl's own handle closing a cached connection: no watcher of ours is on it.
        return 0;
    }
    connection = connection_of(instance, curl, __func__);
    PMV_ASSERT(action <= CURL_POLL_REMOVE, connection_index(instance, connection),
               "unexpected action 0x%x", static_cast<unsigned>(action));
    // libev forbids ev_io_set on an active watcher, so it is stopped first. For CURL_POLL_REMOVE
    // and CURL_POLL_NONE no event is chosen below, and the watcher simply stays stopped.
    if (ev_is_active(&connection->io)) {
        ev_io_stop(instance->socket_loop, &connection->io);
    }
    int events = 0;
    if (action == CURL_POLL_IN || action == CURL_POLL_INOUT) {
        events |= EV_READ;
    }
    if (action == CURL_POLL_OUT || action == CURL_POLL_INOUT) {
        events |= EV_WRITE;
    }
    if (events != 0) {
        ev_io_set(&connection->io, socket, events);
        ev_io_start(instance->socket_loop, &connection->io);
    }
    return 0;
}

// Tells libcurl that the timeout it asked for has run out. CURL_SOCKET_TIMEOUT stands in for a
// socket here, and libcurl then handles its own due timeouts and connection steps, which may
// complete transfers.
void on_http_timeout_event(struct ev_loop*, ev_timer* timer, int) {
    auto* instance = static_cast<TAVREL_HTTP_INSTANCE*>(timer->data);
    int running = 0;
    CURLMcode code = curl_multi_socket_action(instance->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    while (code == CURLM_CALL_MULTI_PERFORM) {
        code = curl_multi_socket_action(instance->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    drain_messages(instance);
}

// libcurl keeps one timeout for the whole multi handle, so each call replaces the previous one. A
// negative value means no timer is wanted. Otherwise milliseconds become libev's seconds, 250
// giving 0.25, and the repeat of 0.0 makes the timer fire once, as libcurl asks again when it
// needs another.
int on_curlm_timeout_change(CURLM*, long milliseconds, void* user_data) {
    auto* instance = static_cast<TAVREL_HTTP_INSTANCE*>(user_data);
    ev_timer_stop(instance->main_loop, &instance->timeout_timer);
    if (milliseconds < 0) {
        return 0;
    }
    // 0 runs on the loop's next turn: libcurl refuses to be called back from inside its own
    // calls, which is where it asks for it.
    ev_timer_set(&instance->timeout_timer, static_cast<double>(milliseconds) / 1000.0, 0.0);
    ev_timer_start(instance->main_loop, &instance->timeout_timer);
    return 0;
}

double larger_timeout(const TAVREL_HTTP_REQUEST* request) {
    return std::max(request->settings.connect_timeout, request->settings.transfer_timeout);
}

// The emergency deadline of the connection's request, or 0 when it has none.
PMV_TIME request_deadline(TAVREL_HTTP_INSTANCE* instance, std::uint32_t connection_id) {
    const TAVREL_HTTP_CONNECTION& connection = instance->connection_pool[connection_id];
    const std::uint32_t request_id = connection.request_id;
    // The index is checked before the state lookup, which also covers a connection holding
    // TAVREL_HTTP_NO_REQUEST. Returning 0 makes both callers pass over the connection, since they
    // read 0 as having no deadline.
    if (request_id >= pmv_pool_get_number(instance->request_pool) ||
        pmv_pool_index_to_state(instance->request_pool, request_id) != REQUEST_ACTIVE) {
        PMVL(3, connection_id,
             "pmv_pool_is_valid_index(%u) lied: transient invalid request in BUSY pool",
             request_id);
        return 0;
    }
    const PMV_TIME started = pmv_pool_get_element_time_by_index(instance->request_pool, request_id);
    // One second beyond the larger timeout, so libcurl's own timeouts normally act first. With the
    // default settings of 30 and 10 seconds the deadline is 31 seconds after the start. It also
    // covers the time spent resolving the host, when the handle is not yet in the multi handle and
    // libcurl's timeouts are not running.
    return started + pmv_time_from_seconds(larger_timeout(&instance->request_pool[request_id]) + 1);
}

// Returns a snapshot of indexes, so a caller may change connection states while walking it. HELD
// connections are left out, which keeps the emergency timer away from them.
std::vector<std::uint32_t> busy_connections(TAVREL_HTTP_INSTANCE* instance) {
    std::vector<std::uint32_t> busy;
    const std::uint32_t count = pmv_pool_get_number(instance->connection_pool);
    for (std::uint32_t id = 0; id < count; ++id) {
        if (pmv_pool_index_to_state(instance->connection_pool, id) == CONNECTION_BUSY) {
            busy.push_back(id);
        }
    }
    return busy;
}

// One timer serves all connections, set to the earliest deadline among the busy ones.
// start_request calls this whenever it takes a request or goes idle, because either can change
// which deadline comes first. With nothing busy the timer stays stopped.
void rearm_emergency_timer(TAVREL_HTTP_INSTANCE* instance) {
    PMV_TIME earliest = 0;
    for (std::uint32_t id : busy_connections(instance)) {
        const PMV_TIME deadline = request_deadline(instance, id);
        if (deadline != 0 && (earliest == 0 || deadline < earliest)) {
            earliest = deadline;
        }
    }
    ev_timer_stop(instance->main_loop, &instance->emergency_timer);
    if (earliest == 0) {
        return;
    }
    const PMV_TIME now = pmv_time_get();
    // PMV_TIME counts in units of 1/4294967296 second, so a difference of 8589934592 gives 2.0
    // seconds. A deadline already reached gives a millisecond instead, so the subtraction is never
    // done the wrong way round and the cancelling happens from the loop, not inside this call.
    const double after =
        earliest > now ? static_cast<double>(earliest - now) / 4294967296.0 : 0.001;
    ev_timer_set(&instance->emergency_timer, after, 0.0);
    ev_timer_start(instance->main_loop, &instance->emergency_timer);
}

// Cancels every request whose deadline has passed or lies within a few milliseconds, then
// re-arms for the rest: a request already overdue when the timer fires is cancelled too.
void on_http_emergency_timeout_event(struct ev_loop* loop, ev_timer* timer, int) {
    auto* instance = static_cast<TAVREL_HTTP_INSTANCE*>(timer->data);
    const PMV_TIME now = pmv_time_from_seconds(ev_now(loop));
    ev_timer_stop(loop, timer);
    const PMV_TIME due_by = now + pmv_time_from_seconds(EMERGENCY_SLACK_SECONDS);
    struct Due {
        std::uint32_t connection;
        std::uint32_t request;
    };
    // The due requests are collected before any is cancelled, because finish_request can put a new
    // request on the same connection at once. Storing the request id beside the connection lets
    // the second loop notice such a change.
    std::vector<Due> due;
    for (std::uint32_t id : busy_connections(instance)) {
        const PMV_TIME deadline = request_deadline(instance, id);
        if (deadline != 0 && deadline <= due_by) {
            due.push_back({id, instance->connection_pool[id].request_id});
        }
    }
    for (const Due& entry : due) {
        TAVREL_HTTP_CONNECTION* connection = &instance->connection_pool[entry.connection];
        // An earlier cancellation may have restarted this connection with another request.
        if (connection->request_id != entry.request ||
            pmv_pool_index_to_state(instance->connection_pool, entry.connection) !=
                CONNECTION_BUSY) {
            continue;
        }
        const TAVREL_HTTP_REQUEST& request = instance->request_pool[entry.request];
        char started[40];
        pmv_time_to_string(
            pmv_pool_get_element_time_by_index(instance->request_pool, entry.request), started,
            sizeof started);
        PMVL(3, entry.connection,
             "warning: emergency timer expired: start=%s ttl=%.3fs for %s; canceling request",
             started, larger_timeout(&request) + 1, request.url);
        // The non-zero result turns the event into TAVREL_HTTP_EVENT_CLOSED even if a response
        // code had already arrived. This works just as well for a connection still waiting for its
        // host: the restart makes its resolve ticket stale, and removing a handle that was never
        // added is harmless in libcurl.
        finish_request(instance, connection->curl, CURL_RESULT_OPERATION_TIMEDOUT);
    }
    rearm_emergency_timer(instance);
}

// Passes each piece of the body on as it arrives, without collecting it. The data belongs to
// libcurl, is not NUL-terminated and is valid only during the callback, so a receiver that needs
// it later must copy it. Returning less than the full length would make libcurl abort the
// transfer.
std::size_t on_http_body_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(user);
    const std::size_t length = size * count;
    curl_easy_getinfo(connection->curl, CURLINFO_RESPONSE_CODE, &connection->response_code);
    connection->event = TAVREL_HTTP_EVENT_RESPONSE_MORE;
    TAVREL_HTTP_REQUEST* request = &connection->instance->request_pool[connection->request_id];
    request->settings.event_callback(request->user_data, request, TAVREL_HTTP_EVENT_RESPONSE_MORE,
                                     connection->response_code, data, length);
    return length;
}

// libcurl's read callback: hands out the body in pieces, with body_sent as the position. For a
// body of 100 bytes with 64 sent and room for 64 more, left is 36 and 36 bytes are copied. The
// next call copies nothing and returns 0, which libcurl takes as the end of the body.
std::size_t send_http_request_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(user);
    const TAVREL_HTTP_REQUEST& request = connection->instance->request_pool[connection->request_id];
    const std::size_t left = request.body_length - connection->body_sent;
    const std::size_t copied = std::min(left, size * count);
    if (copied > 0) {
        std::memcpy(buffer, static_cast<const char*>(request.body) + connection->body_sent, copied);
    }
    connection->body_sent += static_cast<std::uint32_t>(copied);
    return copied;
}

// Swallows libcurl's trace. CURLOPT_VERBOSE is on, and without a debug function the trace would go
// to standard error. libcurl requires the return value 0.
int on_curl_debug(CURL*, curl_infotype, char*, std::size_t, void*) {
    return 0;
}

// Sets the options that stay the same for the life of a connection. It runs once, when the first
// handle is made; renew_handle's copies carry these options along, so anything that differs
// between requests belongs in start_request.
void configure_new_handle(TAVREL_HTTP_CONNECTION* connection) {
    CURL* curl = connection->curl;
    curl_easy_setopt(curl, CURLOPT_PRIVATE, connection);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_http_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, connection);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_http_body_chunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, connection);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, send_http_request_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, connection);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A URL of another scheme is refused by libcurl and ends as a failed transfer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_curl_debug);
}

// Debian 12's libcurl keeps, in an easy handle, a pointer to the last header of the previous
// response after it freed that header, and follows it when the next response's first header line
// is folded (starts with a space or tab): any server could make the lookup service read freed
// memory. Each request therefore runs on a fresh copy of the handle (its options copied). The
// kept-alive socket belongs to the multi handle's connection cache, so it is still reused.
void renew_handle(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection) {
    // The old handle must already be out of the multi handle, which finish_request_restart sees
    // to. The copy is not attached to any multi handle, and pointers to the old handle are dead
    // afterwards, so start_request reads connection->curl only after this call.
    CURL* fresh = curl_easy_duphandle(connection->curl);
    PMV_ASSERT(fresh != nullptr, connection_index(instance, connection),
               "failed to copy a curl handle");
    curl_easy_cleanup(connection->curl);
    connection->curl = fresh;
}

// Maps the request's method onto libcurl's options. The comparison is case-sensitive, and a null
// method counts as GET. GET and HEAD ignore a body; the reset also leaves a handle that last sent
// a POST as a plain GET.
void set_method(CURL* curl, const TAVREL_HTTP_REQUEST& request) {
    // The handle is reused: undo what the previous request's method set.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    const char* method = request.method != nullptr ? request.method : "GET";
    if (std::strcmp(method, "GET") == 0) {
        return;
    }
    if (std::strcmp(method, "HEAD") == 0) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        return;
    }
    if (std::strcmp(method, "POST") == 0) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Null post fields make libcurl fetch the body through send_http_request_body instead of
        // from memory, and the size below tells it how much to expect.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body_length));
        return;
    }
    // Other methods with a body are sent as an upload, which reads from send_http_request_body. A
    // PUT of 12 bytes sets INFILESIZE to 12, and CUSTOMREQUEST then puts the method's name in the
    // request line. Without a body the request is a GET in all but that name.
    if (request.body != nullptr && request.body_length > 0) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE, static_cast<long>(request.body_length));
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
}

void add_transfer(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection) {
    const CURLMcode added = curl_multi_add_handle(instance->multi, connection->curl);
    PMV_ASSERT(added == CURLM_OK, connection_index(instance, connection),
               "curl_multi_add_handle failed: %s", curl_multi_strerror(added));
}

// Ends a request whose host could not be resolved: closed, with no response code.
void fail_transfer(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection) {
    connection->event = TAVREL_HTTP_EVENT_CLOSED;
    connection->response_code = 0;
    // Goes past finish_request, so a connection with a forced timeout is not held here: a failed
    // resolution is reported at once.
    finish_request_restart(instance, connection);
}

void on_host_resolved(void* user, std::uint32_t ticket, const char* address) {
    auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(user);
    TAVREL_HTTP_INSTANCE* instance = connection->instance;
    const std::uint32_t connection_id = connection_index(instance, connection);
    // A result counts only while the connection still waits for this very resolution. The ticket
    // rises whenever a request begins or ends, so an answer for an earlier request carries an
    // older number and is dropped, even if the connection is busy with another request by then.
    if (ticket != connection->resolve_ticket ||
        pmv_pool_index_to_state(instance->connection_pool, connection_id) != CONNECTION_BUSY ||
        connection->request_id == TAVREL_HTTP_NO_REQUEST) {
        return; // the request it was for has ended
    }
    // Uses up the ticket, so a repeated answer for the same resolution would be ignored and could
    // not add the handle a second time.
    ++connection->resolve_ticket;
    if (address == nullptr) {
        PMVL(4, connection_id, "cannot resolve host %s", connection->resolve_host);
        fail_transfer(instance, connection);
        return;
    }
    const bool is_ipv6 = std::strchr(address, ':') != nullptr;
    // Builds libcurl's HOST:PORT:ADDRESS entry, which makes it connect without a lookup of its
    // own. The host and port must equal the ones libcurl will look for, or the entry would not
    // apply. An IPv6 address goes in brackets because it contains colons itself.
    const std::string entry = std::string(connection->resolve_host) + ":" +
                              std::to_string(connection->resolve_port) + ":" +
                              (is_ipv6 ? "[" + std::string(address) + "]" : std::string(address));
    // The previous list can be freed here because begin_transfer has already cleared the option
    // that pointed to it. libcurl does not copy the new list, so the connection keeps it for as
    // long as the transfer may use it.
    curl_slist_free_all(connection->resolve_list);
    connection->resolve_list = curl_slist_append(nullptr, entry.c_str());
    PMV_ASSERT(connection->resolve_list != nullptr, connection_id, "failed to list an address");
    curl_easy_setopt(connection->curl, CURLOPT_RESOLVE, connection->resolve_list);
    add_transfer(instance, connection);
}

// The host and port libcurl connects to: the proxy's with an explicit proxy, else the URL's.
bool transfer_host(const TAVREL_HTTP_REQUEST& request, std::string* host, long* port) {
    // An explicit proxy with a null or empty address does not count as a proxy, and the URL's own
    // host is used.
    const bool via_proxy = request.settings.proxy_mode == TAVREL_HTTP_PROXY_EXPLICIT &&
                           request.settings.proxy_address != nullptr &&
                           request.settings.proxy_address[0] != '\0';
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return false;
    }
    const char* text = via_proxy ? request.settings.proxy_address : request.url;
    // Guessing the scheme lets a proxy given as host:port parse without one. Schemes unknown to
    // libcurl are accepted at this point, so that it is libcurl that rejects them when the
    // transfer runs.
    bool parsed_ok = curl_url_set(parsed, CURLUPART_URL, text,
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* host_part = nullptr;
    char* port_part = nullptr;
    parsed_ok = parsed_ok && curl_url_get(parsed, CURLUPART_HOST, &host_part, 0) == CURLUE_OK;
    if (parsed_ok) {
        *host = host_part;
        const bool has_port = curl_url_get(parsed, CURLUPART_PORT, &port_part, 0) == CURLUE_OK;
        if (has_port) {
            *port = std::strtol(port_part, nullptr, 10);
        } else if (via_proxy) {
            *port = 1080; // libcurl's default proxy port
        } else {
            // The URL names no port, so the scheme's default is taken, 443 for https for instance.
            // A scheme without a known default makes the function return false, and begin_transfer
            // then leaves the error to libcurl.
            parsed_ok =
                curl_url_get(parsed, CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) == CURLUE_OK;
            *port = parsed_ok ? std::strtol(port_part, nullptr, 10) : 0;
        }
    }
    curl_free(host_part);
    curl_free(port_part);
    curl_url_cleanup(parsed);
    return parsed_ok;
}

bool is_address_literal(const std::string& host) {
    unsigned char address[16];
    // The URL parser returns an IPv6 host in brackets, so the first character is enough to tell
    // it; IPv4 is checked by parsing. Neither needs the resolver.
    return (!host.empty() && host.front() == '[') || inet_pton(AF_INET, host.c_str(), address) == 1;
}

// Adds the transfer at once for an address, or after resolving the host with the instance's
// name servers.
void begin_transfer(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection,
                    const TAVREL_HTTP_REQUEST& request) {
    // Makes any earlier resolution on this connection stale before a new one is asked for. The new
    // value is passed to the resolver below and comes back to on_host_resolved.
    ++connection->resolve_ticket;
    // The copied handle may still point to the previous request's address list, which must neither
    // affect this request nor stay referenced when on_host_resolved frees it.
    curl_easy_setopt(connection->curl, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
    std::string host;
    long port = 0;
    if (!transfer_host(request, &host, &port)) {
        add_transfer(instance, connection); // libcurl reports the malformed URL itself
        return;
    }
    if (is_address_literal(host)) {
        add_transfer(instance, connection);
        return;
    }
    if (host.size() > TAVREL_HTTP_MAX_HOST_LENGTH) {
        host.resize(TAVREL_HTTP_MAX_HOST_LENGTH); // cannot resolve: a name is at most 255 bytes
    }
    // The cut above limits this copy to TAVREL_HTTP_MAX_HOST_LENGTH bytes plus the NUL. The name
    // and port are kept in the connection because on_host_resolved needs them later to build its
    // entry.
    std::memcpy(connection->resolve_host, host.c_str(), host.size() + 1);
    connection->resolve_port = port;
    tavrel_http_resolver_resolve(instance->resolver, connection->resolve_host,
                                 request.settings.use_ipv6 != 0, on_host_resolved, connection,
                                 connection->resolve_ticket);
}

// Gives a BUSY connection the oldest queued request, or makes it IDLE if there is none. The caller
// must have set the connection to BUSY and finished with its previous request, because the handle,
// the headers and the response state are all replaced here.
void start_request(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection) {
    const std::uint32_t connection_id = connection_index(instance, connection);
    PMVE(5, connection_id, "(connection=%u)", connection_id);
    const std::uint32_t request_id =
        pmv_pool_set_oldest_element_state(instance->request_pool, REQUEST_QUEUED, REQUEST_ACTIVE);
    if (request_id == PMV_POOL_NO_INDEX) {
        pmv_pool_set_indexed_element_state(instance->connection_pool, connection_id,
                                           CONNECTION_BUSY, CONNECTION_IDLE);
        rearm_emergency_timer(instance);
        return;
    }
    const TAVREL_HTTP_REQUEST& request = instance->request_pool[request_id];
    renew_handle(instance, connection);
    CURL* curl = connection->curl;
    connection->request_id = request_id;
    curl_easy_setopt(curl, CURLOPT_URL, request.url);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.settings.user_agent);
    // Seconds become whole milliseconds, 0.25 giving 250. Anything below 0.001 becomes 0, which
    // libcurl takes as its default for connecting and as no limit for the transfer; the emergency
    // timer still bounds the request.
    long connect_ms = static_cast<long>(request.settings.connect_timeout * 1000);
    long transfer_ms = static_cast<long>(request.settings.transfer_timeout * 1000);
    // The forced timeout is used up by the first request started after it was set. Copying it to
    // the connection is what later makes finish_request hold that request's final event back.
    if (instance->forced_timeout != 0) {
        connect_ms = transfer_ms = instance->forced_timeout;
        connection->forced_timeout = instance->forced_timeout;
        instance->forced_timeout = 0;
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, transfer_ms);
    set_method(curl, request);
    if (request.settings.proxy_mode == TAVREL_HTTP_PROXY_EXPLICIT) {
        curl_easy_setopt(curl, CURLOPT_PROXY, request.settings.proxy_address);
    } else if (request.settings.proxy_mode == TAVREL_HTTP_PROXY_NONE) {
        curl_easy_setopt(curl, CURLOPT_PROXY, ""); // whatever the environment names
    } else {
        // Null restores libcurl's default, which consults the proxy environment variables, whereas
        // the empty string above turns proxies off altogether.
        curl_easy_setopt(curl, CURLOPT_PROXY, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE,
                     request.settings.use_ipv6 != 0 ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
    // The copied handle still holds the pointer to the finished request's header list, which was
    // freed at its end, so the option must be set for every request, even when the new list is
    // null.
    add_request_headers(connection, request.headers, request.headers_length);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, connection->request_header_list);
    // Response and body state is cleared only now, not when the previous request ended, since that
    // request's final callback may still read the stored headers.
    connection->body_sent = 0;
    connection->event = 0;
    connection->response_code = 0;
    connection->header_block_used = 0;
    connection->header_count = 0;
    std::memset(connection->header_offsets, 0, sizeof connection->header_offsets);
    begin_transfer(instance, connection, request);
    rearm_emergency_timer(instance);
}

// Reports the final event, frees the request and moves the connection on. The event and response
// code must already be set in the connection. It is also the way a held request is released.
void finish_request_restart(TAVREL_HTTP_INSTANCE* instance, TAVREL_HTTP_CONNECTION* connection) {
    const std::uint32_t request_id = connection->request_id;
    TAVREL_HTTP_REQUEST* request = &instance->request_pool[request_id];
    // Called while the request is still ACTIVE and the connection BUSY. The callback can therefore
    // read headers through the connection it is given, and it may send a new request, which cannot
    // take over this slot or this connection. If that request stays queued, the start_request
    // below can pick it up.
    request->settings.event_callback(request->user_data, connection, connection->event,
                                     connection->response_code, nullptr, 0);
    pmv_pool_set_indexed_element_state(instance->request_pool, request_id, REQUEST_ACTIVE,
                                       REQUEST_FREE);
    connection->request_id = TAVREL_HTTP_NO_REQUEST;
    connection->forced_timeout = 0;
    ++connection->resolve_ticket; // a resolution still under way is for nobody now
    curl_slist_free_all(connection->request_header_list);
    connection->request_header_list = nullptr;
    // Has to come before start_request, which copies and frees this handle; libcurl does not allow
    // freeing one that is still in use by a multi handle.
    curl_multi_remove_handle(instance->multi, connection->curl);
    start_request(instance, connection);
}

void finish_request(TAVREL_HTTP_INSTANCE* instance, CURL* curl, long result) {
    TAVREL_HTTP_CONNECTION* connection = connection_of(instance, curl, __func__);
    const std::uint32_t connection_id = connection_index(instance, connection);
    PMV_ASSERT(connection->request_id < pmv_pool_get_number(instance->request_pool), connection_id,
               "%s(): finished connection wasn't processing a request", __func__);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &connection->response_code);
    const long code = connection->response_code;
    // Only a complete response with another code than 401 or 407 counts as RESPONSE_LAST. A 404
    // with result 0 is RESPONSE_LAST, while a 200 with result 28 is CLOSED although the code 200
    // is still passed on.
    connection->event = (code == 0 || result != 0 || code == 401 || code == 407)
                            ? TAVREL_HTTP_EVENT_CLOSED
                            : TAVREL_HTTP_EVENT_RESPONSE_LAST;
    // With a forced timeout the outcome stays in the connection and the request stays ACTIVE, but
    // nothing is reported. HELD also keeps the connection from being given another request.
    if (connection->forced_timeout != 0) {
        connection->forced_timeout = 0;
        pmv_pool_set_indexed_element_state(instance->connection_pool, connection_id,
                                           CONNECTION_BUSY, CONNECTION_HELD);
        return;
    }
    finish_request_restart(instance, connection);
}

} // namespace

// libcurl calls this once per complete header line, status line and closing blank line included,
// with the line end but without a NUL. Lines are packed one after another in header_block and
// header_offsets marks their starts: after a status line of 17 bytes, the next header has offset
// 17.
std::size_t on_http_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(user);
    const std::size_t length = size * count;
    const int shown = static_cast<int>(std::min<std::size_t>(length, 1000));
    // Only the line that does not fit is skipped; a shorter one after it may still be stored. The
    // full length is returned for skipped lines too, because any other value makes libcurl abort
    // the transfer.
    if (connection->header_block_used + length > TAVREL_HTTP_HEADER_BLOCK_SIZE) {
        PMVL(3, PMV_LOG_NO_ID,
             "header of length %lld ignored -- would exceed maximum header block size (%lld)",
             static_cast<long long>(length), static_cast<long long>(TAVREL_HTTP_HEADER_BLOCK_SIZE));
        PMVL(3, PMV_LOG_NO_ID, "ignored header: \"%.*s\"", shown, data);
        return length;
    }
    if (connection->header_count >= TAVREL_HTTP_MAX_HEADERS) {
        PMVL(3, PMV_LOG_NO_ID, "header ignored -- would exceed maximum number of headers (%lld)",
             static_cast<long long>(TAVREL_HTTP_MAX_HEADERS));
        PMVL(3, PMV_LOG_NO_ID, "ignored header: \"%.*s\"", shown, data);
        return length;
    }
    connection->header_offsets[connection->header_count++] =
        static_cast<std::uint16_t>(connection->header_block_used);
    std::memcpy(connection->header_block + connection->header_block_used, data, length);
    connection->header_block_used += length;
    return length;
}

// Splits a block of CR LF separated headers into the list libcurl expects. For "A: 1\r\nB: 2\r\n"
// it appends bytes 0 to 3 and 6 to 9, and the final append finds nothing left. The list's strings
// are copies, so the block is not referenced afterwards; the connection owns the list, as libcurl
// does not copy it.
void add_request_headers(TAVREL_HTTP_CONNECTION* connection, const char* headers,
                         std::uint32_t length) {
    curl_slist_free_all(connection->request_header_list);
    connection->request_header_list = nullptr;
    if (headers == nullptr) {
        return;
    }
    std::uint32_t line_start = 0;
    auto append = [&](std::uint32_t end) {
        // Empty lines are dropped, so a block closed by a blank line adds no empty header.
        if (end > line_start) {
            const std::string line(headers + line_start, end - line_start);
            curl_slist* list = curl_slist_append(connection->request_header_list, line.c_str());
            PMV_ASSERT(list != nullptr, PMV_LOG_NO_ID, "failed to append a request header");
            connection->request_header_list = list;
        }
    };
    // Comparing at + 1 with the length, instead of subtracting from it, keeps a length of 0 from
    // wrapping round.
    for (std::uint32_t at = 0; at + 1 < length; ++at) {
        if (headers[at] != '\r' || headers[at + 1] != '\n') {
            continue;
        }
        const bool folded = at + 2 < length && (headers[at + 2] == ' ' || headers[at + 2] == '\t');
        if (folded) {
            continue; // a continuation line stays inside its header with its CR LF
        }
        append(at);
        line_start = at + 2;
        ++at;
    }
    // Takes the last line when the block does not end in CR LF.
    append(length);
}

// Has to run before other use of libcurl and is paired with tavrel_http_fini. The version number
// holds one byte per part: 0x071800 is 7, 24 and 0, the oldest release accepted.
curl_version_info_data* tavrel_http_init() {
    curl_global_init(CURL_GLOBAL_ALL);
    curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    PMV_ASSERT(version->version_num >= 0x071800, PMV_LOG_NO_ID,
               "runtime libcurl version %s is older than compile-time version %s", version->version,
               "7.24.0");
    return version;
}

void tavrel_http_fini() {
    curl_global_cleanup();
}

TAVREL_HTTP_INSTANCE* tavrel_http_instance_new(std::uint32_t connections, std::uint32_t requests) {
    // Zeroed memory lets tavrel_http_instance_delete see which members were created, so the
    // failure path below can use it on a half-built instance.
    auto* instance =
        static_cast<TAVREL_HTTP_INSTANCE*>(mock_calloc(1, sizeof(TAVREL_HTTP_INSTANCE)));
    if (instance == nullptr) {
        PMVL(2, PMV_LOG_NO_ID, "failed to allocate memory for a new tavrel http instance");
        return nullptr;
    }
    instance->socket_loop = pmv_get_socket_loop();
    instance->main_loop = pmv_get_main_loop();
    instance->multi = curl_multi_init();
    instance->resolver = tavrel_http_resolver_new(instance->socket_loop, instance->main_loop);
    // The arguments 4 and 3 match the number of connection and request states. The request pool is
    // timed because request_deadline reads each element's time.
    instance->connection_pool = static_cast<TAVREL_HTTP_CONNECTION*>(
        pmv_pool_new("tavrel_http_connection", connections, sizeof(TAVREL_HTTP_CONNECTION), 4, 0));
    instance->request_pool = static_cast<TAVREL_HTTP_REQUEST*>(pmv_pool_new(
        "tavrel_http_request", requests, sizeof(TAVREL_HTTP_REQUEST), 3, PMV_POOL_OPTION_TIMED));
    if (instance->multi == nullptr || instance->resolver == nullptr ||
        instance->connection_pool == nullptr || instance->request_pool == nullptr) {
        PMVL(2, PMV_LOG_NO_ID, "failed to initialize new tavrel http instance");
        tavrel_http_instance_delete(instance);
        return nullptr;
    }
    // Lets libcurl keep as many open connections for reuse as there are pool entries.
    curl_multi_setopt(instance->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    curl_multi_setopt(instance->multi, CURLMOPT_SOCKETFUNCTION, on_curlm_socket_change);
    curl_multi_setopt(instance->multi, CURLMOPT_SOCKETDATA, instance);
    curl_multi_setopt(instance->multi, CURLMOPT_TIMERFUNCTION, on_curlm_timeout_change);
    curl_multi_setopt(instance->multi, CURLMOPT_TIMERDATA, instance);
    // Connections begin without a curl handle; tavrel_http_send_request makes one when a
    // connection is first needed. The watchers get their socket later, in on_curlm_socket_change.
    for (std::uint32_t id = 0; id < connections; ++id) {
        TAVREL_HTTP_CONNECTION* connection = &instance->connection_pool[id];
        std::memset(static_cast<void*>(connection), 0, sizeof *connection);
        connection->instance = instance;
        connection->request_id = TAVREL_HTTP_NO_REQUEST;
        ev_init(&connection->io, on_http_socket_event);
        connection->io.data = connection;
    }
    std::string servers;
    for (const std::string& server : netconfig::machineNameServers()) {
        servers += (servers.empty() ? "" : ",") + server;
    }
    if (!tavrel_http_resolver_set_servers(instance->resolver, servers.c_str())) {
        tavrel_http_resolver_set_servers(instance->resolver, "");
    }
    ev_init(&instance->timeout_timer, on_http_timeout_event);
    instance->timeout_timer.data = instance;
    ev_init(&instance->emergency_timer, on_http_emergency_timeout_event);
    instance->emergency_timer.data = instance;
    return instance;
}

// Frees an instance, whole or half-built; null is accepted. Requests still queued or active get no
// final event. The resolver goes first so that no answer can reach a connection being torn down,
// and each easy handle leaves the multi handle before either is cleaned up.
void tavrel_http_instance_delete(TAVREL_HTTP_INSTANCE* instance) {
    if (instance == nullptr) {
        return;
    }
    tavrel_http_resolver_delete(instance->resolver); // drops pending resolutions silently
    if (instance->connection_pool != nullptr) {
        const std::uint32_t count = pmv_pool_get_number(instance->connection_pool);
        for (std::uint32_t id = 0; id < count; ++id) {
            TAVREL_HTTP_CONNECTION* connection = &instance->connection_pool[id];
            if (connection->curl != nullptr) {
                if (instance->multi != nullptr) {
                    curl_multi_remove_handle(instance->multi, connection->curl);
                }
                curl_easy_cleanup(connection->curl);
                connection->curl = nullptr;
            }
            curl_slist_free_all(connection->request_header_list);
            connection->request_header_list = nullptr;
            curl_slist_free_all(connection->resolve_list);
            connection->resolve_list = nullptr;
            if (ev_is_active(&connection->io)) {
                ev_io_stop(instance->socket_loop, &connection->io);
            }
        }
        pmv_pool_delete(instance->connection_pool);
    }
    if (instance->multi != nullptr) {
        curl_multi_cleanup(instance->multi);
    }
    if (instance->request_pool != nullptr) {
        pmv_pool_delete(instance->request_pool);
    }
    // The timers are stopped last because libcurl may call on_curlm_timeout_change while handles
    // are removed, which could start the timeout timer again.
    if (instance->main_loop != nullptr) {
        ev_timer_stop(instance->main_loop, &instance->timeout_timer);
        ev_timer_stop(instance->main_loop, &instance->emergency_timer);
    }
    std::free(instance);
}

int tavrel_http_set_dns_servers(TAVREL_HTTP_INSTANCE* instance, const char* servers) {
    return tavrel_http_resolver_set_servers(instance->resolver, servers)
               ? TAVREL_HTTP_RESULT_OK
               : TAVREL_HTTP_RESULT_INVALID_PARAMETER;
}

// The caller must still set event_callback, which is left null here and is called without a check.
// A zero use_ipv6 restricts transfers to IPv4.
void tavrel_http_connection_default_settings(TAVREL_HTTP_CONNECTION_SETTINGS* settings) {
    std::memset(settings, 0, sizeof *settings);
    settings->user_agent = "TavrelHttp";
    settings->connect_timeout = 30.0;
    settings->transfer_timeout = 10.0;
}

// Queues a request and starts it if a connection is available. OK means only that it was accepted;
// how it ended is told through the callback. When every request slot is taken, OUT_OF_REQUESTS is
// returned and no callback follows.
int tavrel_http_send_request(TAVREL_HTTP_INSTANCE* instance,
                             const TAVREL_HTTP_CONNECTION_SETTINGS* settings, const char* method,
                             const char* url, const void* body, std::uint32_t body_length,
                             const char* headers, std::uint32_t headers_length,
                             std::uint64_t user_data) {
    const std::uint32_t request_id =
        pmv_pool_set_oldest_element_state(instance->request_pool, REQUEST_FREE, REQUEST_QUEUED);
    if (request_id == PMV_POOL_NO_INDEX) {
        PMVL(4, PMV_LOG_NO_ID, "%s(): out of requests; consider increasing maximum (currenly %u)",
             "tavrel_http_send_request", pmv_pool_get_number(instance->request_pool));
        return TAVREL_HTTP_RESULT_OUT_OF_REQUESTS;
    }
    TAVREL_HTTP_REQUEST* request = &instance->request_pool[request_id];
    // The settings are copied, but the strings they point to are not, and neither are the method,
    // URL, headers and body. The caller must keep them all unchanged until the final event, since
    // a queued request may be started long after this function has returned.
    request->settings = *settings;
    request->method = method;
    request->url = url;
    request->headers = headers;
    request->headers_length = headers_length;
    request->body = body;
    request->body_length = body_length;
    request->user_data = user_data;

    // An idle connection is preferred, as it already has a handle. Only when none is idle does an
    // empty one get a handle, and when all are taken the request stays queued for the next
    // start_request that runs on a finishing connection.
    std::uint32_t connection_id = pmv_pool_set_oldest_element_state(
        instance->connection_pool, CONNECTION_IDLE, CONNECTION_BUSY);
    if (connection_id == PMV_POOL_NO_INDEX) {
        connection_id = pmv_pool_set_oldest_element_state(instance->connection_pool,
                                                          CONNECTION_EMPTY, CONNECTION_BUSY);
        if (connection_id == PMV_POOL_NO_INDEX) {
            return TAVREL_HTTP_RESULT_OK; // queued until a connection is free
        }
        TAVREL_HTTP_CONNECTION* connection = &instance->connection_pool[connection_id];
        connection->curl = curl_easy_init();
        PMV_ASSERT(connection->curl != nullptr, connection_id, "failed to create new curl handle");
        configure_new_handle(connection);
    }
    TAVREL_HTTP_CONNECTION* connection = &instance->connection_pool[connection_id];
    PMV_ASSERT(connection->instance == instance, connection_id, "connection has valid instance");
    PMV_ASSERT(connection->curl != nullptr, connection_id, "connection has no curl handle");
    start_request(instance, connection);
    return TAVREL_HTTP_RESULT_OK;
}

std::uint32_t tavrel_http_queued_requests(TAVREL_HTTP_INSTANCE* instance) {
    return pmv_pool_get_number_in_state(instance->request_pool, REQUEST_QUEUED);
}

// Counts held requests too, because they stay ACTIVE until they are released.
std::uint32_t tavrel_http_active_requests(TAVREL_HTTP_INSTANCE* instance) {
    return pmv_pool_get_number_in_state(instance->request_pool, REQUEST_ACTIVE);
}

// Copies the value of the first header with this name, ignoring case, and returns its length plus
// one, or 0 if there is none. For "Server: abc\r\n" and the name "server" it returns 4. A result
// no larger than size means the value and its NUL both fitted; a size of 0 just asks for the
// length.
std::size_t tavrel_http_get_header(const TAVREL_HTTP_CONNECTION* connection, const char* name,
                                   char* buffer, std::size_t size) {
    if (size > 0) {
        buffer[0] = '\0';
    }
    const std::size_t name_length = std::strlen(name);
    const std::size_t used =
        std::min<std::uint64_t>(connection->header_block_used, TAVREL_HTTP_HEADER_BLOCK_SIZE);
    for (std::uint16_t line = 0; line < connection->header_count; ++line) {
        const std::size_t start = connection->header_offsets[line];
        // A line ends where the next one starts, and the last ends at the used part of the block.
        // Lines whose bounds do not fit within that part are skipped.
        std::size_t end =
            line + 1 < connection->header_count ? connection->header_offsets[line + 1] : used;
        if (start > end || end > used) {
            continue;
        }
        const char* text = connection->header_block + start;
        if (end > start && text[end - start - 1] == '\n') {
            --end;
            if (end > start && text[end - start - 1] == '\r') {
                --end;
            }
        }
        const std::size_t line_length = end - start;
        // The length test comes first so that the comparison stays inside the line. The colon test
        // keeps the name "Content" from matching "Content-Type".
        if (line_length < name_length || strncasecmp(text, name, name_length) != 0 ||
            (line_length > name_length && text[name_length] != ':')) {
            continue;
        }
        // A line that consists of the name alone, without a colon, gives an empty value and the
        // return value 1.
        std::size_t value = name_length < line_length ? name_length + 1 : line_length;
        while (value < line_length && (text[value] == ' ' || text[value] == '\t')) {
            ++value;
        }
        const std::size_t value_length = line_length - value;
        if (size > 0) {
            std::memcpy(buffer, text + value, std::min(value_length, size));
        }
        if (value_length < size) {
            buffer[value_length] = '\0';
        }
        return value_length + 1;
    }
    return 0;
}

void tavrel_http_process_response() {
    PMVL(3, PMV_LOG_NO_ID, "warning: tavrel_http_process_response() is a NO-OP on this platform");
}

// Finds the first occurrence of a byte sequence. An empty needle gives null, unlike the C
// library's memmem. The length check also keeps the subtraction for last from wrapping; 10 bytes
// and a needle of 3 give 7 as the last start.
const void* tavrel_http_memmem(const void* haystack, std::size_t haystack_length,
                               const void* needle, std::size_t needle_length) {
    if (needle_length == 0 || needle_length > haystack_length) {
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(haystack);
    const auto* wanted = static_cast<const unsigned char*>(needle);
    const std::size_t last = haystack_length - needle_length;
    for (std::size_t at = 0; at <= last; ++at) {
        if (bytes[at] == wanted[0] && std::memcmp(bytes + at, wanted, needle_length) == 0) {
            return bytes + at;
        }
    }
    return nullptr;
}

// Returns null for an unknown code, so the result must be checked before it is printed.
const char* tavrel_http_result_to_string(int code) {
    switch (code) {
    case TAVREL_HTTP_RESULT_OK:
        return "OK";
    case TAVREL_HTTP_RESULT_OUT_OF_CONNECTIONS:
        return "ERROR: Out of connections";
    case TAVREL_HTTP_RESULT_OUT_OF_REQUESTS:
        return "ERROR: Out of requests";
    case TAVREL_HTTP_RESULT_OUT_OF_MEMORY:
        return "ERROR: Out of memory";
    case TAVREL_HTTP_RESULT_INVALID_PARAMETER:
        return "ERROR: Invalid parameter";
    case TAVREL_HTTP_RESULT_INTERNAL:
        return "ERROR: Internal";
    case TAVREL_HTTP_RESULT_CANNOT_RESOLVE_HOST:
        return "ERROR: Can't resolve host";
    default:
        return nullptr;
    }
}

// Affects only the next request to start, which uses up the value.
void tavrel_http_private_enable_fake_test_timeout(TAVREL_HTTP_INSTANCE* instance) {
    instance->forced_timeout = TAVREL_HTTP_FAKE_TEST_TIMEOUT_MS;
}

// Releases the final events that finish_request held back. Each connection goes back to BUSY
// first, the state start_request expects when it makes a connection idle or gives it another
// request.
void tavrel_http_private_invoke_fake_test_timeout(TAVREL_HTTP_INSTANCE* instance) {
    while (true) {
        const std::uint32_t id = pmv_pool_set_oldest_element_state(
            instance->connection_pool, CONNECTION_HELD, CONNECTION_BUSY);
        if (id == PMV_POOL_NO_INDEX) {
            break;
        }
        finish_request_restart(instance, &instance->connection_pool[id]);
    }
    // Requests with a forced timeout that are still running will now report their end directly
    // instead of being held.
    for (std::uint32_t id : busy_connections(instance)) {
        instance->connection_pool[id].forced_timeout = 0;
    }
}
