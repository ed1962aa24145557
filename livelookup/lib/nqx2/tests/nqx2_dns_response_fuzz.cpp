// Fuzzes the response checks: a fixed query is sent and the input is the received packet, then
// the first bytes split a second input into host and path for the encoder and the URL helpers.
// Nothing may crash or read outside the buffers.

#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Nqx2TestEngine* engine = [] {
        Nqx2FakeClock::install(1'800'000'000);
        auto* started = new Nqx2TestEngine;
        if (started->start(Nqx2EngineOptions{}) != NQX2_OK) {
            std::abort();
        }
        return started;
    }();
    (void)engine;

    std::uint8_t sent[NQX2_PACKET_SIZE];
    std::uint32_t sent_length = sizeof sent;
    if (nqx2_dns_encode("nop.qr.w.00.lookup.example", 26, sent, &sent_length) != NQX2_OK) {
        std::abort();
    }
    // The received packet in a buffer of its own size, so an over-read is caught.
    std::vector<std::uint8_t> received(data, data + size);
    const auto length = static_cast<std::uint32_t>(size);
    nqx2_dns_compare(sent, sent_length, received.data(), length);
    char text[64];
    std::uint32_t text_length = sizeof text;
    nqx2_dns_decode(received.data(), length, text, &text_length);

    if (size < 2) {
        return 0;
    }
    const std::size_t split = data[0] % (size - 1) + 1;
    std::string host(reinterpret_cast<const char*>(data + 1), split - 1);
    std::string path(reinterpret_cast<const char*>(data + split), size - split);
    nqx2_params params{};
    params.request_type_extended = data[1] % 6;
    params.request_data = host.data();
    params.request_data_length = static_cast<std::uint32_t>(host.size());
    params.request_data_extra = path.empty() ? nullptr : path.data();
    params.request_data_extra_length = static_cast<std::uint32_t>(path.size());
    nqx2_encoded_query query{};
    if (nqx2_encode_data(&params, &query) == NQX2_OK && query.query_name_length > 247) {
        std::abort();
    }
    char host_out[256];
    char path_out[256];
    nqx2_url_normalize(host.c_str(), host_out, sizeof host_out, path.c_str(), path_out,
                       sizeof path_out);
    std::string url(reinterpret_cast<const char*>(data), size);
    char* url_host = nullptr;
    char* url_path = nullptr;
    nqx2_url_parts(url.data(), &url_host, &url_path);
    return 0;
}
