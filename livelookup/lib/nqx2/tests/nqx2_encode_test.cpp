// Query names, query packets and response checks, with golden values written out by hand.

#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Takes the place of the random source, so every query packet starts with the bytes 0x12 0x34 and
// can be compared with golden bytes.
std::uint16_t fixed_query_id() {
    return 0x1234;
}

// Runs each test on a freshly started engine with a fixed clock and query id. Both are put in
// place before the engine starts, and taken away after it has stopped.
class Nqx2EncodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Nqx2FakeClock::install(1'800'000'000);
        nqx2_oem_random_hook(fixed_query_id);
        // A failure here skips the test body, but TearDown still runs. That is fine because stop()
        // does nothing for an engine that did not start.
        ASSERT_EQ(engine_.start(Nqx2EngineOptions{}), NQX2_OK);
    }
    void TearDown() override {
        engine_.stop();
        // The hook is global and outlives the fixture object, so it must not carry over into the
        // next test.
        nqx2_oem_random_hook(nullptr);
        Nqx2FakeClock::restore();
    }

    // The query name, or "<code>" when encoding fails.
    static std::string encode(std::uint32_t type, const std::string& host,
                              const char* path = nullptr, std::size_t path_length = 0) {
        nqx2_params params{};
        params.request_type_extended = type;
        // The parameters borrow the host and path bytes, so both strings must stay alive until the
        // encode call returns.
        params.request_data = host.data();
        params.request_data_length = static_cast<std::uint32_t>(host.size());
        params.request_data_extra = path;
        params.request_data_extra_length = static_cast<std::uint32_t>(path_length);
        nqx2_encoded_query query{};
        const std::uint32_t result = nqx2_encode_data(&params, &query);
        if (result != NQX2_OK) {
            return "<" + std::to_string(result) + ">";
        }
        // Checked on every successful encode, whichever test calls. It has to be EXPECT, because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(query.has_path, path_length > 0 ? 1u : 0u);
        // Built from the reported length rather than up to a terminator, so a wrong
        // query_name_length also shows as a mismatch.
        return std::string(query.query_name, query.query_name_length);
    }
    static std::string encode_with_path(std::uint32_t type, const std::string& host,
                                        const std::string& path) {
        return encode(type, host, path.data(), path.size());
    }

    Nqx2TestEngine engine_;
};

// Letters are shifted by 13 places with their case kept, digits stay, and the last label depends
// on the request type. Type 2 reverses the four address parts, while type 0 keeps their order
// behind a "0" label. A host may end in one dot, which is dropped, but a type 2 address may not.
// In "[fe80::1]" the brackets go and each colon becomes a hyphen, giving "fe80--1" and then
// "sr80--1".
TEST_F(Nqx2EncodeTest, QueryNamesFromHostsAndAddresses) {
    const struct {
        std::uint32_t type;
        const char* host;
        const char* expected;
    } cases[] = {
        {2, "192.168.0.1", "1.0.168.192.ip"},
        {2, "10.2.30.4", "4.30.2.10.ip"},
        {2, "192.168.0", "<10>"},
        {2, "192.168.0.256", "<10>"},
        {2, "192.168.0.1.", "<10>"},
        {2, "1..2.3", "<10>"},
        {2, "1.2.3.0004", "<10>"},
        {0, "1.2.3.4", "0.1.2.3.4.u"},
        {4, "ExAmple.Com", "RkNzcyr.Pbz.w"},
        {4, "example.com.", "rknzcyr.pbz.w"},
        {0, "[fe80::1]", "sr80--1.u"},
        {0, "a..com", "<10>"},
        {0, ".a.com", "<10>"},
        {0, ".", "<10>"},
        {0, "a.com..", "<10>"},
        // Bytes that would change an HTTP request line are refused.
        {0, "a b.com", "<10>"},
        {0, "a.com\r\nX: y", "<10>"},
        {0, "a%2f.com", "<10>"},
        {0, "a.com?q", "<10>"},
        {0, "a.com#f", "<10>"},
        {0, "a.com/x", "<10>"},
        {0, "\xc3\xa9.com", "<10>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.type, c.host), c.expected) << c.host;
    }
}

// With extended type 7 the value in request_type decides, here 5, which shows in the final "m"
// label. The transport options must also come through unchanged.
TEST_F(Nqx2EncodeTest, RequestTypeSevenKeepsTheTypeInForce) {
    nqx2_params params{};
    const std::string host = "a.com";
    params.request_data = host.data();
    params.request_data_length = 5;
    params.request_type = 5;
    params.request_type_extended = 7;
    params.transport_options = NQX2_TRANSPORT_OPTION_HTTP;
    nqx2_encoded_query query{};
    ASSERT_EQ(nqx2_encode_data(&params, &query), NQX2_OK);
    EXPECT_STREQ(query.query_name, "n.pbz.m");
    EXPECT_EQ(params.transport_options, NQX2_TRANSPORT_OPTION_HTTP);

    // 6 is refused although 7 is accepted, so the valid values are not one unbroken range.
    params.request_type_extended = 6;
    EXPECT_EQ(nqx2_encode_data(&params, &query), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    // Type 0 is valid again, which leaves the zero length as the only reason to refuse.
    params.request_type_extended = 0;
    params.request_data_length = 0;
    EXPECT_EQ(nqx2_encode_data(&params, &query), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
}

// The path goes in front of the host behind a label holding the number of path labels. An escape
// is a hyphen and two hex digits, and the letter shift comes afterwards: "a/b" becomes "a-2fb",
// then "n-2so". A label cannot begin with a hyphen, so a leading escape gets an "x": a space
// becomes "x-20", then "k-20". A real "x" before an escape is doubled, which keeps "x/" apart from
// "/". Type 2 takes no path.
TEST_F(Nqx2EncodeTest, PathsAreEscapedOrReplacedByTheirDigest) {
    EXPECT_EQ(encode_with_path(0, "a.com", " "), "1.k-20.n.pbz.u");
    EXPECT_EQ(encode_with_path(0, "a.com", "a/b"), "1.n-2so.n.pbz.u");
    EXPECT_EQ(encode_with_path(0, "a.com", "x/"), "1.kk-2s.n.pbz.u");
    EXPECT_EQ(encode_with_path(2, "1.2.3.4", "p"), "<10>");
    // 62 letters then an escape: the escape opens the second label in its "x" form.
    EXPECT_EQ(encode_with_path(0, "a.com", std::string(62, 'b') + "/"),
              "2." + std::string(62, 'o') + ".k-2s.n.pbz.u");

    // 300 path characters cannot fit in a DNS name, so a single label of 40 hex digits stands for
    // the path. Its letters are shifted too, so a to f appear as n to s. The 100-character host is
    // kept whole.
    const std::string host = std::string(50, 'h') + "." + std::string(49, 'h');
    EXPECT_EQ(encode_with_path(0, host, std::string(300, 'a')),
              "1.003rs1on9rn9s2s4qno3n2004r505pn8n4r7r5n3." + std::string(50, 'u') + "." +
                  std::string(49, 'u') + ".u");
}

TEST_F(Nqx2EncodeTest, LongHostsKeepWholeLabelsFromTheRight) {
    // Each label has the maximum length of 63. All four with their dots make 255 characters, over
    // the budget, while the last three take 3 * 63 + 2 = 191 and fit.
    const std::string a(63, 'a'), b(63, 'b'), c(63, 'c'), d(63, 'd');
    // Budget 231 with the 14-byte lookup domain: "a" is cut off inside and dropped whole.
    EXPECT_EQ(encode(4, a + "." + b + "." + c + "." + d), std::string(63, 'o') + "." +
                                                              std::string(63, 'p') + "." +
                                                              std::string(63, 'q') + ".w");
    // A label keeps its last 63 characters.
    EXPECT_EQ(encode(4, "zz" + b + ".com"), std::string(63, 'o') + ".pbz.w");
}

// Calls the path encoder directly, without an engine. Its output is not letter-shifted yet, so "a
// b" gives "1.a-20b" here. The length argument is the capacity on entry and the text length on
// return, so it is set again before each call.
TEST(Nqx2EncodePathTest, EncodingThatDoesNotFitFails) {
    char output[16];
    std::uint32_t length = 4;
    EXPECT_EQ(nqx2_internal_uri_encode("abcde", 5, output, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT);
    // The result "1.a-20b" has exactly 7 characters, yet a capacity of 7 is refused: the buffer
    // must be larger than the text.
    length = 7;
    EXPECT_EQ(nqx2_internal_uri_encode("a b", 3, output, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT);
    length = sizeof output;
    ASSERT_EQ(nqx2_internal_uri_encode("a b", 3, output, &length), NQX2_OK);
    EXPECT_EQ(std::string(output, length), "1.a-20b");
}

// --- Packets ----------------------------------------------------------------------------------

std::vector<std::uint8_t> query_packet(const std::string& name) {
    // The encoder wants a full-size buffer even for a short name, so the packet is cut to the
    // written length only afterwards.
    std::vector<std::uint8_t> packet(NQX2_PACKET_SIZE);
    std::uint32_t length = NQX2_PACKET_SIZE;
    EXPECT_EQ(nqx2_dns_encode(name.data(), static_cast<std::uint32_t>(name.size()), packet.data(),
                              &length),
              NQX2_OK);
    packet.resize(length);
    return packet;
}

// A response to `sent`: the question echoed, one answer with a compressed name and one string.
std::vector<std::uint8_t> response_to(const std::vector<std::uint8_t>& sent,
                                      const std::string& text) {
    std::vector<std::uint8_t> packet = sent;
    // 0x81 marks a response and keeps the recursion-desired bit of the query. The next byte, 0x80,
    // means recursion available with response code 0, and packet[7] is the low byte of the answer
    // count.
    packet[2] = 0x81;
    packet[3] = 0x80;
    packet[7] = 1;
    // 0xC0 0x0C is a compression pointer to offset 12, where the question name starts. Type 16
    // (TXT), class 1 (IN) and a TTL of 60 seconds follow.
    const std::uint8_t answer[] = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60};
    packet.insert(packet.end(), std::begin(answer), std::end(answer));
    // The high byte of the record length is fixed at 0, so the text may have at most 254
    // characters. The record length also counts the string's own length byte: "w 1 2" gives 6,
    // then 5.
    packet.push_back(0);
    packet.push_back(static_cast<std::uint8_t>(text.size() + 1));
    packet.push_back(static_cast<std::uint8_t>(text.size()));
    packet.insert(packet.end(), text.begin(), text.end());
    return packet;
}

// A packet is 18 bytes longer than its name: 12 for the header, one for the first label length,
// one for the closing zero, and four for type and class. Each dot turns into the next label's
// length byte.
TEST_F(Nqx2EncodeTest, QueryPacketLayout) {
    const auto packet = query_packet("ab.c");
    const std::vector<std::uint8_t> expected = {0x12, 0x34, 0x01, 0x00, 0, 1,   0, 0, 0,  0, 0,
                                                0,    2,    'a',  'b',  1, 'c', 0, 0, 16, 0, 1};
    EXPECT_EQ(packet, expected);
    EXPECT_EQ(packet.size(), 4u + 18u);

    std::uint8_t buffer[NQX2_PACKET_SIZE];
    // 3 * 63 + 61 letters and three dots make 253 characters, or 255 bytes in wire form, which is
    // the DNS limit.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(nqx2_dns_encode(longest.data(), 253, buffer, &length), NQX2_OK);
    EXPECT_EQ(length, 253u + 18u);
    // The last label grows to 62 characters, still a legal label, so the total length alone causes
    // the refusal.
    const std::string too_long = longest + "e";
    length = sizeof buffer;
    EXPECT_EQ(nqx2_dns_encode(too_long.data(), 254, buffer, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    // The name "a" needs only 19 bytes, but the capacity itself is checked and 511 is too small.
    length = 511;
    EXPECT_EQ(nqx2_dns_encode("a", 1, buffer, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    length = sizeof buffer;
    EXPECT_EQ(nqx2_dns_encode("a..b", 4, buffer, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
}

// Comparing and decoding check different things. The comparison needs the same id and an exact
// echo of the question, letter case included, and ignores response codes and answers. Decoding
// ignores the id and the echoed question type and class, but checks the flags, counts and answer
// record. A caller therefore needs both.
TEST_F(Nqx2EncodeTest, ResponsesAreMatchedAndDecoded) {
    const auto sent = query_packet("ab.c");
    const auto good = response_to(sent, "w 1 2");
    using Mutation = void (*)(std::vector<std::uint8_t>&);
    // Offsets in the good packet: header 0 to 11, question name 12 to 17, its type and class 18 to
    // 21, answer name 22 and 23, type 24 and 25, class 26 and 27, TTL 28 to 31, record length 32
    // and 33, string length 34, text 35 to 39.
    const struct {
        const char* name;
        Mutation mutate;
        std::uint32_t compare;
        std::uint32_t decode;
        const char* text;
        std::uint32_t dns_failures;
        std::uint32_t server_failures;
    } cases[] = {
        {"good", [](std::vector<std::uint8_t>&) {}, 1, 1, "w 1 2", 0, 0},
        {"too short", [](std::vector<std::uint8_t>& p) { p.resize(12); }, 4, 4, "", 0, 0},
        {"wrong id", [](std::vector<std::uint8_t>& p) { p[1] ^= 1; }, 4, 1, "w 1 2", 0, 0},
        {"case altered", [](std::vector<std::uint8_t>& p) { p[13] = 'A'; }, 4, 1, "w 1 2", 0, 0},
        {"shorter than question", [](std::vector<std::uint8_t>& p) { p.resize(15); }, 4, 4, "", 0,
         0},
        {"qr clear", [](std::vector<std::uint8_t>& p) { p[2] = 0x01; }, 1, 4, "", 0, 0},
        {"rcode 1", [](std::vector<std::uint8_t>& p) { p[3] = 0x81; }, 1, 4, "", 1, 0},
        {"rcode 2", [](std::vector<std::uint8_t>& p) { p[3] = 0x82; }, 1, 4, "", 0, 1},
        {"rcode 4", [](std::vector<std::uint8_t>& p) { p[3] = 0x84; }, 1, 4, "", 1, 0},
        {"rcode 5", [](std::vector<std::uint8_t>& p) { p[3] = 0x85; }, 1, 4, "", 1, 0},
        {"rcode 9", [](std::vector<std::uint8_t>& p) { p[3] = 0x89; }, 1, 4, "", 1, 0},
        {"qdcount 2", [](std::vector<std::uint8_t>& p) { p[5] = 2; }, 1, 4, "", 0, 0},
        {"nxdomain without answer",
         [](std::vector<std::uint8_t>& p) {
             // Code 3 with no answers is a valid result with empty text, while code 0 with no
             // answers is refused. Only the count is cleared; the answer bytes stay in the packet.
             p[3] = 0x83;
             p[7] = 0;
         },
         1, 1, "", 0, 0},
        {"noerror without answer", [](std::vector<std::uint8_t>& p) { p[7] = 0; }, 1, 4, "", 0, 0},
        {"nxdomain with answer", [](std::vector<std::uint8_t>& p) { p[3] = 0x83; }, 1, 4, "", 0, 0},
        {"wrong rdlength", [](std::vector<std::uint8_t>& p) { p[33] = 7; }, 1, 4, "", 0, 0},
        {"txt past the end", [](std::vector<std::uint8_t>& p) { p.pop_back(); }, 1, 4, "", 0, 0},
        {"metadata cut", [](std::vector<std::uint8_t>& p) { p.resize(30); }, 1, 4, "", 0, 0},
        // Answers that are well framed but not a TXT string of class IN, and names whose
        // length bytes are neither a label nor a pointer.
        {"answer of type A", [](std::vector<std::uint8_t>& p) { p[25] = 1; }, 1, 4, "", 0, 0},
        {"answer of class CH", [](std::vector<std::uint8_t>& p) { p[27] = 3; }, 1, 4, "", 0, 0},
        {"answer name byte 0x40", [](std::vector<std::uint8_t>& p) { p[22] = 0x40; }, 1, 4, "", 0,
         0},
        {"answer name byte 0x80", [](std::vector<std::uint8_t>& p) { p[22] = 0x80; }, 1, 4, "", 0,
         0},
        {"question echoed as type A", [](std::vector<std::uint8_t>& p) { p[19] = 1; }, 4, 1,
         "w 1 2", 0, 0},
        {"question echoed as class CH", [](std::vector<std::uint8_t>& p) { p[21] = 3; }, 4, 1,
         "w 1 2", 0, 0},
        {"question name runs off the end",
         [](std::vector<std::uint8_t>& p) {
             // Only offsets 12 and 13 remain of the question, but the length byte claims a label
             // of 60, which would reach offset 72.
             p.resize(14);
             p[12] = 60;
         },
         4, 4, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto packet = good;
        c.mutate(packet);
        // The counters keep growing across the cases, so each case checks the difference. Code 2
        // counts as a server failure, codes 1, 4, 5 and 9 as DNS failures, and code 3 as neither.
        const auto dns_before = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        const auto server_before =
            nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_SERVER_FAILURE);
        EXPECT_EQ(nqx2_dns_compare(sent.data(), static_cast<std::uint32_t>(sent.size()),
                                   packet.data(), static_cast<std::uint32_t>(packet.size())),
                  c.compare)
            << c.name;
        char text[64];
        std::uint32_t length = sizeof text;
        EXPECT_EQ(nqx2_dns_decode(packet.data(), static_cast<std::uint32_t>(packet.size()), text,
                                  &length),
                  c.decode)
            << c.name;
        // For a refused packet the expected text is empty, so the decoder must set the length to 0
        // and not leave the capacity in it.
        EXPECT_EQ(std::string(text, length), c.text) << c.name;
        EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE) - dns_before,
                  c.dns_failures)
            << c.name;
        EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_SERVER_FAILURE) -
                      server_before,
                  c.server_failures)
            << c.name;
    }
}

TEST_F(Nqx2EncodeTest, DecodedTextIsCutToTheCapacityAndUncompressedNamesAreSkipped) {
    const auto sent = query_packet("ab.c");
    auto packet = response_to(sent, "w 1 2 long answer");
    // Six bytes hold five characters and the terminator. A longer answer is cut and still reported
    // as a success.
    char text[6];
    std::uint32_t length = sizeof text;
    ASSERT_EQ(
        nqx2_dns_decode(packet.data(), static_cast<std::uint32_t>(packet.size()), text, &length),
        NQX2_OK);
    EXPECT_STREQ(text, "w 1 2");
    EXPECT_EQ(length, 5u);

    // The answer's name written out in full instead of a pointer.
    std::vector<std::uint8_t> full(sent.begin(), sent.end());
    full[2] = 0x81;
    full[3] = 0x80;
    full[7] = 1;
    // The last four bytes are a record length of 2, a string length of 1 and the letter "d".
    const std::uint8_t rest[] = {2, 'a', 'b', 1, 'c', 0, 0, 16, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'd'};
    full.insert(full.end(), std::begin(rest), std::end(rest));
    char answer[8];
    length = sizeof answer;
    ASSERT_EQ(
        nqx2_dns_decode(full.data(), static_cast<std::uint32_t>(full.size()), answer, &length),
        NQX2_OK);
    EXPECT_STREQ(answer, "d");

    EXPECT_EQ(nqx2_dns_decode(nullptr, 10, answer, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nqx2_dns_compare(sent.data(), 0, full.data(), 10),
              NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
}

// --- URL helpers ------------------------------------------------------------------------------

TEST(Nqx2UrlTest, NormalisedHostsAndPaths) {
    const struct {
        const char* host;
        const char* path;
        const char* host_out;
        const char* path_out;
    } cases[] = {
        {"3232235521", "", "192.168.0.1", ""},
        {"010.001.002.000", "", "10.1.2.0", ""},
        {"WWW2.Example.COM", "A//B/", "example.com", "a/b"},
        {"www.com", "/%41%2f%7E x", "www.com", "a%2f~%20x"},
        {"wwwx.example.com", "", "wwwx.example.com", ""},
    };
    for (const auto& c : cases) {
        char host[64];
        char path[64];
        nqx2_url_normalize(c.host, host, sizeof host, c.path, path, sizeof path);
        EXPECT_STREQ(host, c.host_out) << c.host;
        EXPECT_STREQ(path, c.path_out) << c.path;
    }
    // "a.com" would fit, but 15 bytes is one short of the longest dotted address with its
    // terminator. The host then comes back as an empty string.
    char small[15];
    char path[64];
    nqx2_url_normalize("a.com", small, sizeof small, "x", path, sizeof path);
    EXPECT_STREQ(small, "");
}

TEST(Nqx2UrlTest, UrlsSplitInPlace) {
    const struct {
        const char* url;
        const char* host;
        const char* path;
    } cases[] = {
        {"http://user@Example.com:8080/a/b?q#f", "Example.com", "a/b"},
        {"example.com", "example.com", ""},
        {"https://h/p#f", "h", "p"},
        {"example.com:80", "example.com", ""},
    };
    for (const auto& c : cases) {
        // The split writes into the text it is given, so each case works on its own copy. That
        // copy must outlive the host and path pointers.
        std::string url = c.url;
        char* host = nullptr;
        char* path = nullptr;
        ASSERT_EQ(nqx2_url_parts(url.data(), &host, &path), NQX2_OK);
        EXPECT_STREQ(host, c.host) << c.url;
        // A URL without a path must give an empty string, not null. User, port, query and fragment
        // are gone, and the host keeps its letter case.
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

} // namespace
