// Fuzz target: datagrams into the DNS receive path while queries are in flight. Input: byte 0
// picks the sender (the query's server, another port, another address), byte 1 whether the
// datagram takes the id of a query in flight (and which) and whether it starts as that query's
// own question turned into a response with one answer (so that the answer parsing is reached);
// the rest is the datagram, or the answer section after that question.

#include "livelookup/lib/nqx3/tests/nqx3_harness.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

Nqx3Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (harness == nullptr) {
        harness = new Nqx3Harness;
        if (!harness->start(24)) {
            __builtin_trap();
        }
    }
    if (size < 2) {
        return 0;
    }
    const std::vector<std::uint16_t> in_flight = harness->dns_in_flight(8);
    std::vector<std::uint8_t> datagram(data + 2, data + size);
    const bool take_id = (data[1] & 1) != 0 && !in_flight.empty();
    const std::uint16_t id = take_id ? in_flight[(data[1] >> 2) % in_flight.size()] : 0;
    const std::vector<std::uint8_t> query =
        take_id ? harness->query_of(id) : std::vector<std::uint8_t>{};
    if ((data[1] & 2) != 0 && query.size() > 12) {
        // The question alone (up to the name's end and its type and class), as a response.
        std::size_t end = 12;
        while (end < query.size() && query[end] != 0) {
            end += query[end] + 1u;
        }
        std::vector<std::uint8_t> response(query.begin(),
                                           query.begin() + std::min(query.size(), end + 5));
        response[2] = 0x81;
        response[3] = 0x80;
        response[6] = 0;
        response[7] = 1;
        response[10] = 0;
        response[11] = 0;
        response.insert(response.end(), datagram.begin(), datagram.end());
        datagram = response;
    } else if (take_id && datagram.size() >= 2) {
        datagram[0] = static_cast<std::uint8_t>(id >> 8);
        datagram[1] = static_cast<std::uint8_t>(id & 0xFF);
    }
    PMV_SOCKADDR sender = harness->dns_server;
    if (data[0] % 3 == 1) {
        sender.in.sin_port = htons(static_cast<std::uint16_t>(ntohs(sender.in.sin_port) + 1));
    } else if (data[0] % 3 == 2) {
        sender.in.sin_addr.s_addr = htonl(0x7F000002);
    }
    nqx3_dns_receive(sender, datagram.data(), static_cast<std::uint32_t>(datagram.size()));
    harness->read_results();
    return 0;
}
