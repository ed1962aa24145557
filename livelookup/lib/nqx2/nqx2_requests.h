// The request operations of the engine: starting a query, pulling its packets (server pings
// and the statistics feedback first), and taking its answers and time-outs, with the retry
// and give-up rules. No I/O: the lookup service sends what is pulled and pushes back what
// arrives. Not for the cache rules (nqx2_lookup.h) or the wire format (nqx2_encode.h).
//
// Threads: any thread; one request context is driven by one thread at a time; shared state
// is behind the engine's numbered locks.
#pragma once

#include "livelookup/lib/nqx2/nqx2_lookup.h"

// Starts a query (a null record: looked up and encoded here). 5, 3, 2 or an error.
std::uint32_t nqx2_push_encoded_data(nqx2_params* params, nqx2_encoded_query* query);
std::uint32_t nqx2_push_data(nqx2_params* params);
// 1 (the query packet), 5 (a feedback or ping packet: pull again), 16 or 10.
std::uint32_t nqx2_pull_data_nqx_request(nqx2_params* params);
// 3, 4, 16 or 10.
std::uint32_t nqx2_push_data_nqx_response(nqx2_params* params);
// 3, 4, 5, 10 or 18.
std::uint32_t nqx2_push_data_nqx_timeout(nqx2_params* params);
