// Fuzzes answer lines: the input (its first byte picks the request type) is pushed as an HTTP
// answer, stored by its class (explicit keys included), and then requests for the same host,
// a subdomain and other paths are looked up, walking the cascade and the exception lists.

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint32_t look_up(std::uint32_t type, const char* host, const char* path) {
    char description[64];
    nqx2_params params{};
    params.request_type_extended = type;
    params.request_data = host;
    params.request_data_length = static_cast<std::uint32_t>(std::strlen(host));
    params.request_data_extra = path;
    params.request_data_extra_length = static_cast<std::uint32_t>(std::strlen(path));
    params.description = description;
    params.description_length = sizeof description;
    nqx2_encoded_query query{};
    const std::uint32_t result = nqx2_check_cache(&params, &query, 1);
    if (params.description_length > sizeof description) {
        std::abort();
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Nqx2TestEngine* engine = [] {
        Nqx2FakeClock::install(1'800'000'000);
        auto* started = new Nqx2TestEngine;
        Nqx2EngineOptions options;
        options.cache_entries = 256;
        if (started->start(options) != NQX2_OK ||
            nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0) !=
                NQX2_OK) {
            std::abort();
        }
        return started;
    }();
    (void)engine;
    if (size == 0) {
        return 0;
    }
    // Each input starts from an empty cache: otherwise the first stored answer serves every
    // later input from the cache and no later answer line is ever pushed.
    nqx2_internal_mem_cache_clear();
    const std::uint32_t type = data[0] % 6 == 2 ? 0 : data[0] % 6;
    char description[64];
    nqx2_params params{};
    params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
    params.transport_options = NQX2_TRANSPORT_OPTION_HTTP;
    if (nqx2_create_context(&params) != NQX2_OK) {
        std::abort();
    }
    params.request_type_extended = 7;
    params.request_type = type;
    params.request_data = "b.example.com";
    params.request_data_length = 13;
    params.request_data_extra = "x/y?q";
    params.request_data_extra_length = 5;
    params.description = description;
    params.description_length = sizeof description;
    const std::uint32_t pushed = nqx2_push_data(&params);
    if (pushed == NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION) {
        nqx2_close_context(&params);
    } else if (pushed == NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY) {
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        if (nqx2_pull_data_nqx_request(&params) != NQX2_OK) {
            std::abort();
        }
        // One spare byte, so that an empty line still has a buffer.
        std::vector<std::uint8_t> line(data + 1, data + size);
        line.reserve(line.size() + 1);
        params.udp_data_in = line.data();
        params.udp_data_in_length = static_cast<std::uint32_t>(line.size());
        params.description = description;
        params.description_length = sizeof description;
        if (nqx2_push_data_nqx_response(&params) !=
                NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION ||
            params.description_length > sizeof description) {
            std::abort();
        }
    } else {
        std::abort();
    }
    look_up(type, "b.example.com", "x/y");
    look_up(type, "a.b.example.com", "x/z");
    look_up(5, "c.b.example.com", "");
    look_up(5, "www.b.example.com", "x/y/z");
    return 0;
}
