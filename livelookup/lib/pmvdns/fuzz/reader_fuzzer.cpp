// Feeds one input to every reader of the DNS library: as a packet to the whole-packet check, the
// name decoder (at each of the first offsets) and the TXT answer reader, and as a name to the URL
// decoder. The readers must stay within the bytes given.
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pmv_log_set_level(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact heap copy, so that a read past the end is caught.
    const std::vector<std::uint8_t> packet(data, data + size);
    PMV_DNS_PACKET_RESULT result{};
    char name[256];
    pmv_dns_packet_decode(&result, packet.data(), packet.size(), name, sizeof name);
    std::size_t name_length = 0;
    for (std::size_t offset = 0; offset < packet.size() && offset < 40; ++offset) {
        pmv_dns_decode_name(packet.data(), packet.size(), offset, name, sizeof name, &name_length);
    }
    const char* text = nullptr;
    std::size_t text_length = 0;
    if (pmv_dns_get_answer_of_type_txt(packet.data(), packet.size(), &text, &text_length) ==
        PMV_RETURN_OK) {
        volatile char sink = text_length > 0 ? text[text_length - 1] : 0;
        (void)sink;
    }
    char decoded[512];
    std::size_t decoded_length = 0;
    std::size_t consumed = 0;
    pmv_dns_uri_decode(decoded, sizeof decoded, &decoded_length,
                       reinterpret_cast<const char*>(packet.data()), packet.size(), &consumed);
    return 0;
}
