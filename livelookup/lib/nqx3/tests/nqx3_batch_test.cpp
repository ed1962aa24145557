// HTTP answers fed straight into a batch that the real send path filled: the response buffer's
// limit, the line split and late events.

#include "livelookup/lib/nqx3/tests/nqx3_harness.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

struct Checked {
    int code;
    std::string text;
};

// An empty answer comes back as a lone NUL with length 1; it is turned into an empty string so
// that tests can compare it with "".
Checked check(std::uint32_t id) {
    char text[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t length = sizeof text;
    const int code = nqx3_response_check(id, text, &length, 0);
    return {code, std::string(text, length > 0 && text[0] == '\0' ? 0 : length)};
}

class Nqx3BatchTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(harness_.start()); }
    void TearDown() override { harness_.stop(); }

    // Feeds a piece of the body that does not end the response; the batch stays open until last()
    // is called.
    void more(std::uint32_t batch, const std::string& piece) {
        nqx3_event_http(batch, TAVREL_HTTP_EVENT_RESPONSE_MORE, 200, piece.data(), piece.size());
    }
    // Ends the response. An empty piece is passed as a null pointer with size 0, the form of a
    // final event that carries no data.
    void last(std::uint32_t batch, long status, const std::string& piece = "") {
        nqx3_event_http(batch, TAVREL_HTTP_EVENT_RESPONSE_LAST, status,
                        piece.empty() ? nullptr : piece.data(), piece.size());
    }

    Nqx3Harness harness_;
};

// The first line takes 6 bytes and the padding fills the buffer to exactly its limit. The padding
// forms a second line that no lookup owns, so the one lookup still gets "wbig" although the buffer
// is full.
TEST_F(Nqx3BatchTest, A5160ByteResponseIsKeptAndOneMoreByteDropped) {
    std::vector<std::uint32_t> ids;
    const std::uint32_t batch = harness_.http_batch({"big.example"}, &ids);
    ASSERT_NE(PMV_POOL_NO_INDEX, batch);
    std::string body = "wbig\r\n";
    body += std::string(NQX3_HTTP_RESPONSE_SIZE - body.size(), 'x');
    more(batch, body);
    EXPECT_EQ(NQX3_HTTP_RESPONSE_SIZE, nqx3_service.http.batches[batch].response_length);
    more(batch, "y");
    EXPECT_EQ(NQX3_HTTP_RESPONSE_SIZE, nqx3_service.http.batches[batch].response_length);
    last(batch, 200);
    const Checked result = check(ids[0]);
    EXPECT_EQ(PMV_RETURN_OK, result.code);
    EXPECT_EQ("wbig", result.text);
}

// Each body answers a batch of two lookups, and a body with too few lines has to fail both of
// them, including the one whose line did arrive.
TEST_F(Nqx3BatchTest, LinesAreSplitPerLookupAndMissingLinesFailTheBatch) {
    struct Case {
        const char* body;
        int code;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"wone\r\nwtwo", PMV_RETURN_OK, "wone", "wtwo"},
        {"wone\r\nwtwo\r\nextra", PMV_RETURN_OK, "wone", "wtwo"}, // extra data logged, dropped
        {"wone\nwtwo", PMV_RETURN_OK, "wone", "wtwo"},            // a bare LF ends a line too
        {"\r\nwtwo", PMV_RETURN_OK, "", "wtwo"},                  // an empty answer
        {"wone", PMV_RETURN_ERROR_BAD_MESSAGE, "", ""},           // fewer lines than lookups
        {"wone\r\n", PMV_RETURN_ERROR_BAD_MESSAGE, "", ""},
    };
    // The loop variable must stay a reference, because its address minus the array gives the case
    // number. That number goes into the host names, so an answer cached by an earlier case cannot
    // serve a later one.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.body);
        std::vector<std::uint32_t> ids;
        const std::uint32_t batch =
            harness_.http_batch({"one" + std::to_string(&test - cases) + ".example",
                                 "two" + std::to_string(&test - cases) + ".example"},
                                &ids);
        ASSERT_NE(PMV_POOL_NO_INDEX, batch);
        ASSERT_EQ(2u, ids.size());
        last(batch, 200, test.body);
        const Checked first = check(ids[0]);
        const Checked second = check(ids[1]);
        EXPECT_EQ(test.code, first.code);
        EXPECT_EQ(test.code, second.code);
        // For failed batches only the codes are compared; the empty strings in the table are
        // fillers there.
        if (test.code == PMV_RETURN_OK) {
            EXPECT_EQ(test.first, first.text);
            EXPECT_EQ(test.second, second.text);
        }
        harness_.settle();
    }
}

// The first final event completes the batch and the check reads its only result, so nothing is in
// flight. The closing event and the second answer then arrive with the old batch index and must
// leave that count at 0.
TEST_F(Nqx3BatchTest, ALateEventForAFreedBatchIsIgnored) {
    std::vector<std::uint32_t> ids;
    const std::uint32_t batch = harness_.http_batch({"late.example"}, &ids);
    last(batch, 200, "wlate");
    EXPECT_EQ(PMV_RETURN_OK, check(ids[0]).code);
    nqx3_event_http(batch, TAVREL_HTTP_EVENT_CLOSED, 0, nullptr, 0);
    last(batch, 200, "wagain");
    EXPECT_EQ(0u, nqx3_private_debug_count_requests_in_flight());
}

} // namespace

namespace {

// No repeat among 65536 ids means that every 16-bit value came up once, so for a fixed seed the
// hash has to map the sequence one to one. The seeds include both ends of the range.
TEST(Nqx3QueryIdTest, IdsFromOneSeedRepeatOnlyAfter65536Queries) {
    for (const std::uint16_t seed : {0x0000, 0x1234, 0xFFFF}) {
        nqx3_service.id_sequence = 0;
        nqx3_service.id_seed = seed;
        std::vector<bool> seen(65536, false);
        for (std::uint32_t at = 0; at < 65536; ++at) {
            const std::uint16_t id = perfect_hash16();
            ASSERT_FALSE(seen[id]) << "seed " << seed << " query " << at;
            seen[id] = true;
        }
    }
}

// After sorting, the smallest and largest seeds are equal only if all eight are. Comparing
// neighbouring draws instead would fail on a harmless chance repeat.
TEST(Nqx3QueryIdTest, TheSeedComesFreshFromTheKernelAtEachReset) {
    Nqx3Harness harness;
    ASSERT_TRUE(harness.start());
    std::vector<std::uint16_t> seeds;
    for (int reset = 0; reset < 8; ++reset) {
        nqx3_dns_reset();
        seeds.push_back(nqx3_service.id_seed);
    }
    std::sort(seeds.begin(), seeds.end());
    // Eight draws of 16 random bits are all equal with odds of 2^-112.
    EXPECT_NE(seeds.front(), seeds.back());
}

} // namespace
