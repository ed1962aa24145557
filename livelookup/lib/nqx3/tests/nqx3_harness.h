// Drives the lookup service without threads, network or test framework, for the fuzz targets
// and the tests that feed transport input straight in: an engine and service set up in the
// process, HTTP batches filled by the real send path but never sent, and DNS queries sent to a
// socket of the harness so their ids are in flight.
#pragma once

#include "livelookup/lib/nqx3/nqx3_internal.h"

#include <cstdint>
#include <string>
#include <vector>

class Nqx3Harness {
  public:
    // Sets the service up without threads; DNS goes to a UDP socket of the harness.
    bool start(std::uint32_t sessions = 24);
    void stop();
    ~Nqx3Harness() { stop(); }

    // Queues lookups of `hosts` and takes them over HTTP into one filling batch, which is then
    // marked sent (nothing reaches the network); the batch index and the request ids.
    std::uint32_t http_batch(const std::vector<std::string>& hosts,
                             std::vector<std::uint32_t>* ids);
    // Sends DNS lookups until `count` requests are in flight; the in-flight ids of their queries.
    std::vector<std::uint16_t> dns_in_flight(std::uint32_t count);
    // Ends whatever still runs (contexts closed, results read) so slots and contexts come back.
    void settle();
    // Reads every finished result of the ids made so far.
    void read_results();

    // The last query the harness's DNS socket received for a message id (empty when none).
    std::vector<std::uint8_t> query_of(std::uint16_t id) const;

    PMV_SOCKADDR dns_server{};

  private:
    std::string next_host();
    int dns_socket_ = -1;
    std::uint64_t counter_ = 0;
    std::vector<std::uint32_t> ids_;
    std::vector<std::vector<std::uint8_t>> queries_ = std::vector<std::vector<std::uint8_t>>(65536);
    bool started_ = false;
};
