// Query encoding and the DNS wire format of the protocol engine: the query name built from a
// request (host, path, request type), the TXT query packet, matching and decoding a response,
// and the URL normalisation and split helpers. Pure functions over caller buffers; the only
// shared state read is the attribute table (lookup domain, TTL-list flag) and the query-id hook.
// Not for caching answers or driving queries (the engine interface does that).
//
// Threads: any thread; no lock is held across a call except the attribute lock inside reads.
#pragma once

#include "livelookup/lib/nqx2/nqx2.h"

#include <cstdint>

// The record that a cache check and an encoding fill and a push hands back to the engine.
struct nqx2_encoded_query {
    std::uint32_t host_key[2];
    std::uint32_t full_key[2];
    std::uint32_t cache_outcome; // 1 nothing usable, 2 expired under host key, 3 under full key
    char query_name[256];
    std::uint32_t query_name_length;
    std::uint32_t has_path;
};

inline constexpr std::uint32_t NQX2_QUERY_NAME_CAPACITY = 255;
inline constexpr std::uint32_t NQX2_DNS_TYPE_TXT = 16;

// Builds the query name of `params` into the record's own buffer. 1 or 10.
std::uint32_t nqx2_encode_data(nqx2_params* params, nqx2_encoded_query* query);
// The same into `output` of `capacity` bytes (the name is NUL-terminated).
std::uint32_t nqx2_local_encode_data(nqx2_params* params, nqx2_encoded_query* query, char* output,
                                     std::uint32_t capacity);
// The encoded path (the DNS library's encoding, libpmv-dns); *length is the capacity in and the
// encoded length out. 1, or 7.
std::uint32_t nqx2_internal_uri_encode(const char* path, std::uint32_t path_length, char* output,
                                       std::uint32_t* length);

// Packs a dotted name into a TXT query; *length is the capacity in (at least 512) and the
// packet length out. 1 or 10.
std::uint32_t nqx2_dns_encode(const char* name, std::uint32_t name_length, std::uint8_t* packet,
                              std::uint32_t* length);
// 1 when `received` answers `sent`, 4 when not, 10 for null or zero arguments.
std::uint32_t nqx2_dns_compare(const std::uint8_t* sent, std::uint32_t sent_capacity,
                               const std::uint8_t* received, std::uint32_t received_length);
// The first TXT string of the first answer into `output`; *length is the capacity in and the
// text length out. 1, 4 for an unusable response, 10 for null or zero arguments.
std::uint32_t nqx2_dns_decode(const std::uint8_t* packet, std::uint32_t packet_length, char* output,
                              std::uint32_t* length);

const char* nqx2_internal_request_type_to_zone_label(std::uint32_t type);

// Normalised host and path for the cascading category lookups (outputs NUL-terminated).
std::uint32_t nqx2_url_normalize(const char* host, char* host_out, std::uint32_t host_capacity,
                                 const char* path, char* path_out, std::uint32_t path_capacity);
// Splits `url` in place into host and path (both NUL-terminated inside `url`). 1 or 10.
std::uint32_t nqx2_url_parts(char* url, char** host, char** path);

std::uint32_t nqx2_endian();
std::uint32_t nqx2_htonl(std::uint32_t value);
std::uint32_t nqx2_ntohl(std::uint32_t value);
std::uint16_t nqx2_dns_get_next_query_id();
