// Name resolution of the HTTP client: c-ares on the pmv loops (its sockets on the socket loop,
// its retry timer on the main loop), asking only the name servers it is given. libcurl is then
// handed the address, so no lookup goes through the machine's resolver and none leaves a test
// root whose resolver configuration names no server.
// Not a cache: libcurl keeps the answers it is handed for its connections.
//
// Threads: the thread that runs the pmv main loop.
#pragma once

#include <cstdint>

struct ev_loop;
struct TAVREL_HTTP_RESOLVER;

// `address` is the first address found as text, or null when the name could not be resolved.
using TAVREL_HTTP_RESOLVED = void (*)(void* user, std::uint32_t ticket, const char* address);

TAVREL_HTTP_RESOLVER* tavrel_http_resolver_new(struct ev_loop* socket_loop,
                                               struct ev_loop* main_loop);
// Cancels every pending resolution without calling its callback.
void tavrel_http_resolver_delete(TAVREL_HTTP_RESOLVER* resolver);
// "address:port,..." ("[v6]:port" for IPv6); an empty list makes every resolution fail. Returns
// false for a list c-ares cannot read, which leaves the servers unchanged.
bool tavrel_http_resolver_set_servers(TAVREL_HTTP_RESOLVER* resolver, const char* servers);
// Starts resolving `host` (IPv4 only unless `allow_ipv6`). The callback always runs later from
// the loop, never inside this call.
void tavrel_http_resolver_resolve(TAVREL_HTTP_RESOLVER* resolver, const char* host, bool allow_ipv6,
                                  TAVREL_HTTP_RESOLVED callback, void* user, std::uint32_t ticket);
