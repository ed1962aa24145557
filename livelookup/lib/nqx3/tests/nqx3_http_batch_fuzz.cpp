// Fuzz target: HTTP body pieces and a final event into a batch of lookups (line split, extra
// data, missing lines, the response buffer's limit, statuses and closed connections).
// Input: byte 0 the number of lookups (1 to 20), byte 1 the final event and status, then
// pieces, each a length byte and that many bytes.

#include "livelookup/lib/nqx3/tests/nqx3_harness.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

Nqx3Harness* harness = nullptr;
std::uint64_t hosts = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (harness == nullptr) {
        harness = new Nqx3Harness;
        if (!harness->start(48)) {
            __builtin_trap();
        }
    }
    if (size < 2) {
        return 0;
    }
    const std::uint32_t lookups = 1 + data[0] % NQX3_HTTP_BATCH_MAXIMUM;
    std::vector<std::string> names;
    for (std::uint32_t at = 0; at < lookups; ++at) {
        names.push_back("f" + std::to_string(hosts++) + ".example");
    }
    std::vector<std::uint32_t> ids;
    const std::uint32_t batch = harness->http_batch(names, &ids);
    if (batch == PMV_POOL_NO_INDEX) {
        harness->settle();
        return 0;
    }
    static const long statuses[] = {200, 200, 200, 200, 404, 302, 500, 0};
    const long status = statuses[data[1] % 8];
    const bool closed = (data[1] & 0x80) != 0;
    std::size_t at = 2;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        nqx3_event_http(batch, TAVREL_HTTP_EVENT_RESPONSE_MORE, status, data + at + 1, length);
        at += 1 + length;
    }
    if (closed) {
        nqx3_event_http(batch, TAVREL_HTTP_EVENT_CLOSED, 0, nullptr, 0);
    } else {
        nqx3_event_http(batch, TAVREL_HTTP_EVENT_RESPONSE_LAST, status, nullptr, 0);
    }
    harness->settle();
    return 0;
}
