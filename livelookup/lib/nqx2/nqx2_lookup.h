// Which cache keys a request is looked up under, which entry answers it (with the cascade over
// parent domains and path prefixes for category requests, and the exception lists the server
// attaches), and under which key and with which text a received answer is stored.
// Not for the cache storage itself (nqx2_cache.cpp) nor for driving queries.
//
// Threads: any thread; the cache lock is taken inside each cache read and write.
#pragma once

#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/nqx2/nqx2_internal.h"

#include <cstdint>

// Looks the request up; fills the record's keys and cache outcome and, on 3 or 19, the answer
// text up to its TAB into `description`. 3, 19, 6, or 10 for a null argument.
std::uint32_t nqx2_check_cache(nqx2_params* params, nqx2_encoded_query* query,
                               std::uint32_t use_expired);

// The keys of a request of `type` for a host and a path (path may be null).
struct NQX2_REQUEST_KEYS {
    NQX2_KEY host_key;
    NQX2_KEY full_key;
    std::uint32_t has_full_key; // the path key is non-empty
    std::uint32_t path_key_is_sha1;
    std::uint32_t key_host_length; // the host may be cut for very long names
    std::uint32_t path_key_length;
    char path_key[41]; // the SHA-1 form; otherwise the path itself is the key
};
std::uint32_t nqx2_internal_request_keys(std::uint32_t type, const char* host,
                                         std::uint32_t host_length, const char* path,
                                         std::uint32_t path_length, NQX2_REQUEST_KEYS* keys);

// Stores a received answer by its class (when its TTL is non-zero). The full key is used only
// when `has_full_key` and the type is 0, 4 or 5.
void nqx2_internal_store_answer(std::uint32_t type, const NQX2_KEY& host_key,
                                const NQX2_KEY& full_key, std::uint32_t has_full_key,
                                const char* answer, std::uint32_t length, std::uint32_t now);
