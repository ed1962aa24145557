/*
 * Checks the DNS packet functions and the URL-to-name encoding against bytes and names written out
 * by hand. Most packet tests start from a query built by txt_query, append an answer or damage a
 * byte, and read the result back, often through a copy made by exact. The URL tests go through
 * encode and decode, which turn an error return into the text "<refused>" so that results and
 * refusals compare alike. Each test builds its own packets; the shared fixture just sets the log
 * level.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class PmvDnsTest : public ::testing::Test {
  protected:
    // Runs before each test body, so no test depends on a log level left by an earlier one.
    void SetUp() override { pmv_log_set_level(1); }
};

// Builds a TXT query with the fixed ID 0x1234, which the golden bytes below repeat, and trims the
// buffer to the query's length. The check is an EXPECT because an ASSERT can't be used in a
// function that returns a value.
Bytes txt_query(const std::string& name, const std::string& domain, std::size_t capacity = 512) {
    Bytes packet(capacity);
    std::size_t length = 0;
    EXPECT_EQ(PMV_RETURN_OK, pmv_dns_create_query_of_type_txt(packet.data(), packet.size(), &length,
                                                              0x1234, name.data(), name.size(),
                                                              domain.data(), domain.size()));
    packet.resize(length);
    return packet;
}

// A heap copy of exactly the packet's bytes, so that AddressSanitizer sees any read past them.
Bytes exact(const Bytes& bytes) {
    // A packet trimmed with resize keeps its larger heap block, so a read past its end could still
    // land in owned memory. The new vector is allocated for just these bytes.
    return Bytes(bytes.begin(), bytes.end());
}

TEST_F(PmvDnsTest, HeaderFieldsReadTheirBits) {
    // 0x87 is 1000 0111: response, opcode 0, authoritative, truncated, recursion desired. 0x83 is
    // 1000 0011: recursion available and RCODE 3. The four counts follow as big-endian pairs.
    std::uint8_t packet[12] = {0x12, 0x34, 0x87, 0x83, 0, 1, 1, 0, 0, 2, 0, 3};
    EXPECT_EQ(0x1234, pmv_dns_get_query_id(packet));
    EXPECT_TRUE(pmv_dns_is_response(packet));
    EXPECT_EQ(0u, pmv_dns_get_opcode(packet));
    EXPECT_TRUE(pmv_dns_is_authoritative(packet));
    EXPECT_TRUE(pmv_dns_is_truncated(packet));
    EXPECT_TRUE(pmv_dns_is_recursion_desired(packet));
    EXPECT_TRUE(pmv_dns_is_recursion_available(packet));
    EXPECT_EQ(3u, pmv_dns_get_rcode(packet));
    EXPECT_EQ(1, pmv_dns_get_question_count(packet));
    // Bytes 1, 0 read as 256; a reader that swapped them or used just the low byte would give 1 or
    // 0.
    EXPECT_EQ(256, pmv_dns_get_answer_count(packet));
    EXPECT_EQ(2, pmv_dns_get_authority_count(packet));
    EXPECT_EQ(3, pmv_dns_get_additional_count(packet));
    EXPECT_FALSE(pmv_dns_is_nxdomain(packet)); // RCODE 3 but with answers
    // With the high byte cleared the answer count is 0, and RCODE 3 now counts as NXDOMAIN.
    packet[6] = 0;
    EXPECT_TRUE(pmv_dns_is_nxdomain(packet));
    pmv_dns_set_query_id(packet, 0xBEEF);
    EXPECT_EQ(0xBE, packet[0]);
    EXPECT_EQ(0xEF, packet[1]);
    // 0x28 is 0010 1000; the opcode is the four bits below the top one, 0101.
    packet[2] = 0x28; // opcode 5
    EXPECT_EQ(5u, pmv_dns_get_opcode(packet));
}

TEST_F(PmvDnsTest, TxtQueryForNameAndDomainHasGoldenBytes) {
    // Flags 0x0100 set just recursion desired, and one question follows. Each label has its length
    // in front, a 0 ends the name, and the last four bytes are type 16 (TXT) and class 1.
    const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 3,    'a',  'b',  'c',  7,    'e',  'x',  'a',  'm',  'p',
                            'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x10, 0x00, 0x01};
    EXPECT_EQ(expected, txt_query("abc", "example.com"));
    EXPECT_EQ(16, pmv_dns_get_question_qtype(expected.data(), expected.size()));

    // Exactly 18 + name + domain + 1 bytes are enough; one less is not.
    Bytes packet(expected.size());
    // The size is 12 header bytes, 17 for the encoded name and 4 for type and class, 33 in all.
    // The length output may be null.
    EXPECT_EQ(PMV_RETURN_OK, pmv_dns_create_query_of_type_txt(packet.data(), packet.size(), nullptr,
                                                              0x1234, "abc", 3, "example.com", 11));
    EXPECT_EQ(expected, packet);
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
              pmv_dns_create_query_of_type_txt(packet.data(), packet.size() - 1, nullptr, 1, "abc",
                                               3, "example.com", 11));
}

TEST_F(PmvDnsTest, QueryRefusesNamesTheWireCannotCarry) {
    // One character over the 63 that a label can hold.
    const std::string long_label(64, 'a');
    // The explicit length keeps the NUL inside the string; without it the name would end after "a"
    // and be valid.
    const std::string nul_name("a\0b", 3);
    const struct {
        std::string name;
    } cases[] = {{""}, {"a."}, {"a..b"}, {".a"}, {long_label}, {nul_name}};
    for (const auto& test : cases) {
        Bytes packet(512);
        EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
                  pmv_dns_create_query(packet.data(), packet.size(), nullptr, 1, 1,
                                       test.name.data(), test.name.size(), "d", 1))
            << test.name;
    }
    Bytes packet(512);
    std::size_t length = 0;
    // The longest legal label, with no domain: 12 + 1 + 63 + 1 + 4 = 81 bytes, which is the 18 +
    // 63 checked below.
    EXPECT_EQ(PMV_RETURN_OK, pmv_dns_create_query(packet.data(), packet.size(), &length, 1, 28,
                                                  std::string(63, 'a').data(), 63, nullptr, 0));
    EXPECT_EQ(18u + 63, length);
    EXPECT_EQ(PMV_RETURN_OK, pmv_dns_set_question_qtype(packet.data(), length, 1));
    EXPECT_EQ(1, pmv_dns_get_question_qtype(packet.data(), length));
    // Three bytes less leaves just the first of the two QTYPE bytes in the packet.
    EXPECT_EQ(-1, pmv_dns_get_question_qtype(packet.data(), length - 3)); // QTYPE cut off
}

TEST_F(PmvDnsTest, AppendedTxtAnswerCountsAcrossTheByteBoundary) {
    Bytes packet = txt_query("abc", "example.com", 4096);
    const std::size_t query_length = packet.size();
    // The appender is given the whole buffer as its capacity and reports the new end of the
    // message through length.
    packet.resize(4096);
    std::size_t length = 0;
    // 255 answers bring the low byte of the count to 0xFF, so the next one must carry into the
    // high byte.
    for (int answer = 0; answer < 255; ++answer) {
        ASSERT_EQ(PMV_RETURN_OK,
                  pmv_dns_set_answer_of_type_txt(packet.data(), packet.size(), "", 0, &length));
    }
    EXPECT_EQ(255, pmv_dns_get_answer_count(packet.data()));
    const std::size_t before = length;
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_set_answer_of_type_txt(packet.data(), packet.size(), "hi", 2, &length));
    EXPECT_EQ(256, pmv_dns_get_answer_count(packet.data()));
    EXPECT_EQ(0x01, packet[6]);
    EXPECT_EQ(0x00, packet[7]);
    // 0xC00C points back to the question name at offset 12. Then come type 16, class 1, TTL 10,
    // RDLENGTH 3 and the text with its own length byte.
    const Bytes record = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00,
                          0x00, 0x0A, 0x00, 0x03, 0x02, 'h',  'i'};
    EXPECT_EQ(record, Bytes(packet.begin() + before, packet.begin() + length));
    // An empty text takes 13 bytes: 12 for the fixed part and 1 for its length byte. In all 33 +
    // 3315 + 15 = 3363, which fits the 4096.
    EXPECT_EQ(query_length + 255 * 13 + record.size(), length);
    EXPECT_EQ(0x81, packet[2]); // QR set, RD kept
    EXPECT_EQ(0x00, packet[3]);

    // The first answer is the empty string.
    const char* text = nullptr;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    std::size_t text_length = 99;
    EXPECT_EQ(PMV_RETURN_OK,
              pmv_dns_get_answer_of_type_txt(packet.data(), length, &text, &text_length));
    EXPECT_EQ(0u, text_length);
}

TEST_F(PmvDnsTest, ARecordAnswerAndResourceRecordHaveGoldenBytes) {
    Bytes packet = txt_query("h", "d");
    // Both bytes are made non-zero here so that the golden packet shows the answer resetting them.
    packet[3] = 0x03; // an RCODE the answer clears
    packet[9] = 1;    // an authority count the answer zeroes
    const std::size_t query_length = packet.size();
    // 16 is the exact size of the record: 2 for the name pointer, 2 for type, 2 for class, 4 for
    // TTL, 2 for RDLENGTH and 4 for the address.
    packet.resize(query_length + 16);
    const std::uint8_t address[4] = {192, 0, 2, 7};
    std::size_t length = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_set_answer_of_type_A(packet.data(), packet.size(), address, &length));
    const Bytes expected = {0x12, 0x34, 0x81, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                            0x00, 0x00, 1,    'h',  1,    'd',  0,    0x00, 0x10, 0x00,
                            0x01, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x0A, 0x00, 0x04, 192,  0,    2,    7};
    EXPECT_EQ(expected, Bytes(packet.begin(), packet.begin() + length));
    // One byte short of room: refused, packet unchanged.
    Bytes small = txt_query("h", "d");
    small.resize(small.size() + 15);
    // Kept to show that a refused append leaves the header counts and flags alone too, not just
    // the end of the packet.
    const Bytes before = small;
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
              pmv_dns_set_answer_of_type_A(small.data(), small.size(), address, &length));
    EXPECT_EQ(before, small);
    // No question, or a TXT string over 255 bytes.
    Bytes header(64, 0);
    // An all-zero header has a question count of 0, so there is no question to answer.
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
              pmv_dns_set_answer_of_type_A(header.data(), header.size(), address, &length));
    // 1024 bytes are ample, so the refusal comes from the text: its length byte can't hold 256.
    Bytes large = txt_query("h", "d", 1024);
    large.resize(1024);
    const std::string text(256, 't');
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL, pmv_dns_set_answer_of_type_txt(large.data(), large.size(),
                                                                        text.data(), 256, &length));

    // With no output buffer the call gives just the size needed, 12 fixed bytes plus 4 of data.
    EXPECT_EQ(16u, pmv_dns_add_resource_record(1, nullptr, 300, nullptr, 4));
    std::uint8_t record[16];
    EXPECT_EQ(16u, pmv_dns_add_resource_record(1, record, 300, address, 4));
    // Name offset 300 is 0x12C; with the two pointer bits on top it becomes 0xC12C.
    const Bytes golden = {0xC1, 0x2C, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 192, 0, 2, 7};
    EXPECT_EQ(golden, Bytes(record, record + 16));
}

// Puts a pointer at offset 12 and the given name bytes at 300. An offset above 255 makes the
// decoder use the low bits of the pointer's first byte as well as the second byte.
Bytes packet_with_name_at_300(const Bytes& name_at_300) {
    Bytes packet(300 + name_at_300.size(), 0);
    packet[5] = 1;
    packet[12] = 0xC1; // pointer to offset 0x12C = 300
    packet[13] = 0x2C;
    std::copy(name_at_300.begin(), name_at_300.end(), packet.begin() + 300);
    return packet;
}

TEST_F(PmvDnsTest, DecodeNameFollowsOnePointerAndRefusesBadNames) {
    const Bytes packet = exact(packet_with_name_at_300({3, 'w', 'w', 'w', 2, 'e', 'x', 0}));
    char name[64];
    std::size_t length = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_decode_name(packet.data(), packet.size(), 12, name, sizeof name, &length));
    EXPECT_STREQ("www.ex", name);
    EXPECT_EQ(6u, length);
    // A null output with capacity 0 asks for the length alone.
    EXPECT_EQ(PMV_RETURN_OK,
              pmv_dns_decode_name(packet.data(), packet.size(), 12, nullptr, 0, &length));
    EXPECT_EQ(6u, length);
    // Room for the name but not its NUL.
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
              pmv_dns_decode_name(packet.data(), packet.size(), 12, name, 6, &length));

    // The first case points from 300 back to 12, which points to 300 again, so following every
    // pointer would never end. 0x40 and 0x80 have top bits 01 and 10, which mark neither a label
    // (00) nor a pointer (11). 0xC3FF leads to offset 1023 in a packet of 14 bytes.
    const struct {
        const char* what;
        Bytes packet;
        std::size_t offset;
    } refused[] = {
        {"pointer to pointer", packet_with_name_at_300({0xC0, 0x0C}), 12},
        {"length byte 0x40", packet_with_name_at_300({0x40, 'a', 0}), 300},
        {"length byte 0x80", packet_with_name_at_300({0x80, 'a', 0}), 12},
        {"offset past the end", packet_with_name_at_300({0}), 301},
        {"label past the end", packet_with_name_at_300({5, 'a', 'b'}), 12},
        {"pointer cut in half", packet_with_name_at_300({1, 'a', 0xC0}), 300},
        {"pointer past the end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC3, 0xFF}, 12},
    };
    for (const auto& test : refused) {
        const Bytes bytes = exact(test.packet);
        EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
                  pmv_dns_decode_name(bytes.data(), bytes.size(), test.offset, name, sizeof name,
                                      &length))
            << test.what;
    }
}

TEST_F(PmvDnsTest, GetQuestionReadsNoFurtherThanThePacket) {
    // The first name's label claims bytes the packet does not have.
    const Bytes cut = exact({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 20, 'a', 'b'});
    char name[256];
    std::size_t length = 0;
    // The label claims 20 bytes while 2 are left, so the name must be refused before it is copied.
    EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
              pmv_dns_get_question(cut.data(), cut.size(), name, sizeof name, &length));
    const Bytes query = exact(txt_query("abc", "example.com"));
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_get_question(query.data(), query.size(), name, sizeof name, &length));
    EXPECT_STREQ("abc.example.com", name);
}

TEST_F(PmvDnsTest, TxtAnswerReaderChecksTypeClassAndBounds) {
    Bytes packet = txt_query("a", "b");
    packet.resize(packet.size() + 64);
    std::size_t length = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_set_answer_of_type_txt(packet.data(), packet.size(), "wxyz", 4, &length));
    packet.resize(length);
    const char* text = nullptr;
    std::size_t text_length = 0;
    const Bytes whole = exact(packet);
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_get_answer_of_type_txt(whole.data(), whole.size(), &text, &text_length));
    EXPECT_EQ("wxyz", std::string(text, text_length));

    // The answer ends with 5 bytes of RDATA, a length byte and "wxyz", after 12 fixed bytes. From
    // its start, the low bytes of type, class and RDLENGTH are at 3, 5 and 11, and the text length
    // is at 12.
    const std::size_t record = packet.size() - 5 - 12; // start of the answer record
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::size_t cut;
    };
    // Each row changes one byte or shortens the packet. Text length 5 needs 6 bytes of RDATA where
    // RDLENGTH says 5, and RDLENGTH 6 runs one byte past the end. The last row writes back the
    // 0x12 already there, so just its cut of 4 bytes counts.
    const Case refused[] = {
        {"type A", record + 3, 1, 0},
        {"class 3", record + 5, 3, 0},
        {"no answers", 7, 0, 0},
        {"string longer than RDLENGTH", record + 12, 5, 0},
        {"RDLENGTH past the end", record + 11, 6, 0},
        {"record cut", 0, 0x12, 4},
    };
    for (const auto& test : refused) {
        Bytes changed = packet;
        changed[test.at] = test.value;
        changed.resize(changed.size() - test.cut);
        const Bytes bytes = exact(changed);
        EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
                  pmv_dns_get_answer_of_type_txt(bytes.data(), bytes.size(), &text, &text_length))
            << test.what;
    }
}

TEST_F(PmvDnsTest, PacketDecodeChecksTheWholePacket) {
    Bytes answered = txt_query("abc", "example.com");
    answered.resize(answered.size() + 32);
    std::size_t length = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              pmv_dns_set_answer_of_type_txt(answered.data(), answered.size(), "ok", 2, &length));
    answered.resize(length);
    PMV_DNS_PACKET_RESULT result{};
    char name[256];
    {
        const Bytes bytes = exact(answered);
        ASSERT_EQ(PMV_RETURN_OK,
                  pmv_dns_packet_decode(&result, bytes.data(), bytes.size(), name, sizeof name));
        // The result refers to the caller's bytes and not to a copy, so it is read here while
        // bytes is still in scope.
        EXPECT_EQ(bytes.data(), result.packet);
        EXPECT_EQ(15u, result.name_length);
        EXPECT_EQ(16, result.qtype);
        EXPECT_STREQ("abc.example.com", name);
    }
    Bytes no_question(12, 0);
    // A bare header with no question is accepted. result still holds the 15 from the decode above,
    // so the 0 below shows that the field is reset.
    EXPECT_EQ(PMV_RETURN_OK, pmv_dns_packet_decode(&result, no_question.data(), no_question.size(),
                                                   name, sizeof name));
    EXPECT_EQ(0u, result.name_length);

    Bytes long_name = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // Five labels of 63 make 5 * 63 + 4 = 319 characters. Each label is legal by itself, so just
    // the total length can be the cause of refusal.
    for (int label = 0; label < 5; ++label) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.insert(long_name.end(), {0, 0, 16, 0, 1});
    Bytes bad_label = txt_query("abc", "example.com");
    // Turns the first length byte from 3 into 0x43, whose top bits 01 are not a valid label form.
    bad_label[12] = 0x43;
    Bytes extra_record = answered;
    extra_record[11] = 1; // ARCOUNT 1 with no record after the answer
    const struct {
        const char* what;
        Bytes packet;
    } refused[] = {
        {"11 bytes", Bytes(11, 0)},
        {"name over 255 bytes", long_name},
        {"invalid length byte", bad_label},
        {"answer cut", Bytes(answered.begin(), answered.end() - 1)},
        {"question cut", Bytes(answered.begin(), answered.begin() + 30)},
        {"record missing", extra_record},
    };
    for (const auto& test : refused) {
        const Bytes bytes = exact(test.packet);
        EXPECT_EQ(PMV_RETURN_ERROR_INTERNAL,
                  pmv_dns_packet_decode(&result, bytes.data(), bytes.size(), name, sizeof name))
            << test.what;
    }
}

TEST_F(PmvDnsTest, ValidateTldNeedsTheDomainAfterADotInAnyCase) {
    const std::string domain = "nqx.example";
    const struct {
        std::string name;
        int expected;
    } cases[] = {
        {"abc.nqx.example", PMV_RETURN_OK},
        {"abc.NQX.Example", PMV_RETURN_OK},
        {".nqx.example", PMV_RETURN_OK},
        {"abcnqx.example", PMV_RETURN_ERROR_INTERNAL}, // a label merely ending in "nqx"
        {"abc-nqx.example", PMV_RETURN_ERROR_INTERNAL},
        {"nqx.example", PMV_RETURN_ERROR_INTERNAL}, // too short for the dot
        {"abc.nqx.exampld", PMV_RETURN_ERROR_INTERNAL},
        {"", PMV_RETURN_ERROR_INTERNAL},
    };
    for (const auto& test : cases) {
        // The name must end in the domain with a dot right before it. A match of the ending alone
        // would accept "abcnqx.example", and an empty part before the dot is allowed.
        EXPECT_EQ(test.expected, pmv_dns_validate_tld(test.name.data(), test.name.size(),
                                                      domain.data(), domain.size()))
            << test.name;
    }
}

// The buffer has exactly the given capacity. The strlen check shows that the NUL stands right at
// the reported length.
std::string encode(const std::string& url, std::size_t capacity = 255) {
    std::vector<char> output(capacity);
    std::size_t length = 0;
    if (pmv_dns_uri_encode(output.data(), output.size(), &length, url.data(), url.size()) !=
        PMV_RETURN_OK) {
        return "<refused>";
    }
    EXPECT_EQ(length, std::strlen(output.data()));
    return std::string(output.data(), length);
}

std::string decode(const std::string& name) {
    char output[512];
    std::size_t length = 0;
    std::size_t consumed = 0;
    if (pmv_dns_uri_decode(output, sizeof output, &length, name.data(), name.size(), &consumed) !=
        PMV_RETURN_OK) {
        return "<refused>";
    }
    // A successful decode must report the whole name as consumed.
    EXPECT_EQ(name.size(), consumed);
    return std::string(output, length);
}

TEST_F(PmvDnsTest, UriEncodingRoundTrips) {
    const std::string path_100(100, 'a');
    // "h/x y" needs a second x before its escape, sent as "kk-20l". "h/k y" needs none, since its
    // k is sent as x and can't be taken for the prefix. The 100-character path splits into labels
    // of 63 and 37, giving count 2.
    const struct {
        std::string url;
        std::string encoded;
    } cases[] = {
        {"WwW.ExAmple.Com", "JjJ.RkNzcyr.Pbz"},
        {"1.2.3.4", "0.1.2.3.4"},
        {"a.com/ ", "1.k-20.n.pbz"},
        {"a.com/", "n.pbz"},
        {"h/x y", "1.kk-20l.u"},
        {"h/k y", "1.x-20l.u"},
        {"h/" + path_100, "2." + std::string(63, 'n') + "." + std::string(37, 'n') + ".u"},
        {"h/a.b", "1.n-2ro.u"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.encoded, encode(test.url)) << test.url;
        // The slash of "a.com/" has an empty path behind it and isn't encoded, so this one case
        // doesn't come back as it went in.
        const std::string expected_back = test.url.back() == '/' ? "a.com" : test.url;
        EXPECT_EQ(expected_back, decode(test.encoded)) << test.url;
    }
}

TEST_F(PmvDnsTest, UriEncodingShortensLongPathsAndHosts) {
    std::string host;
    for (int label = 0; label < 5; ++label) {
        host += std::string(19, static_cast<char>('a' + label)) + ".";
    }
    host.pop_back(); // 99 characters
    // Beside a host of 99 characters just 154 are left for the path, so 300 can't fit and the hash
    // is used. The host is kept whole.
    const std::string encoded = encode(host + "/" + std::string(300, 'p'));
    ASSERT_GT(encoded.size(), 43u);
    EXPECT_EQ("1.", encoded.substr(0, 2));
    // The hash digits a to f read n to s after rotation.
    EXPECT_EQ(std::string::npos, encoded.substr(2, 40).find_first_not_of("0123456789nopqrs"));
    EXPECT_EQ('.', encoded[42]);

    // A host longer than the room keeps whole labels from its end.
    EXPECT_EQ("qqq.rrr", encode("aaa.bbb.ccc.ddd.eee", 9));
    EXPECT_EQ("rrr", encode("aaa.bbb.ccc.ddd.eee", 7));
    EXPECT_EQ("rrr", encode("aaaaaaaaaaaaaaaaaaaaaa.eee", 6));
    // No whole label fits: the tail of the one label stays.
    EXPECT_EQ("rrr", encode("aaaeee", 4));
    // Brackets dropped, colons as hyphens, one trailing dot dropped.
    EXPECT_EQ("--1", encode("[::1]"));
    // The digit test looks at the encoded host, where the bracket is already gone, so "0." is
    // still put in front.
    EXPECT_EQ("0.1.2.3.4", encode("[1.2.3.4]"));
    EXPECT_EQ("n.pbz", encode("a.com."));
    EXPECT_EQ(std::string(63, 'o'), encode(std::string(70, 'b')));

    // An inner empty label, a leading dot, an empty host, and a lone dot that is empty once
    // stripped. The last needs a hash, which takes at least 44 characters where capacity 20 leaves
    // 19.
    const std::string refused[] = {"a..com", ".a.com", "", ".", "a.com/" + std::string(30, 'p')};
    EXPECT_EQ("<refused>", encode(refused[0]));
    EXPECT_EQ("<refused>", encode(refused[1]));
    EXPECT_EQ("<refused>", encode(refused[2]));
    EXPECT_EQ("<refused>", encode(refused[3]));
    EXPECT_EQ("<refused>", encode(refused[4], 20)); // no room for a hashed path
}

TEST_F(PmvDnsTest, UriDecodingRefusesMalformedNames) {
    // "3.a.b" counts 3 path labels where 2 labels are left, and "1.-2" leaves none for the host. A
    // rotated hexadecimal digit is 0 to 9 or n to s, so "zz" is none.
    const std::string refused[] = {
        "12.abc",   // a first label of digits that is not one digit
        "3.a.b",    // more path labels than the name has
        "1.-zz.u",  // not a rotated hexadecimal escape
        "1.-2",     // no host
        ".abc",     // empty first label
        "1.ab-2.u", // escape cut short by the label end
    };
    for (const auto& name : refused) {
        EXPECT_EQ("<refused>", decode(name)) << name;
    }
    char small[4];
    std::size_t length = 0;
    // Four bytes hold three characters and the NUL, so six don't fit. The null last argument shows
    // that the consumed count is optional.
    EXPECT_EQ(PMV_RETURN_ERROR_INVALID_URI,
              pmv_dns_uri_decode(small, sizeof small, &length, "nopqrs", 6, nullptr));
}

TEST_F(PmvDnsTest, DecodeNameWithoutLengthOutIsFatal) {
    const Bytes query = txt_query("a", "b");
    // The output name may be null but its length may not. The statement runs in a child process,
    // and the text is matched against what that process prints to stderr.
    EXPECT_DEATH(pmv_dns_decode_name(query.data(), query.size(), 12, nullptr, 0, nullptr),
                 "name length out must be given");
}

} // namespace
