/*
 * Checks the encoding of a notification as a binary property list datagram and its decoding.
 * Messages must come back equal, a sequence number can be written into an already encoded
 * datagram, and a sequence mark is a separate kind of datagram that the message decoder refuses.
 * Malformed input is built by hand as property lists, since the encoder would not produce it.
 */
#include "platform/notify/message.h"
#include "platform/plist/codec.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tavrel::notify::decodeMessage;
using tavrel::notify::decodeSequenceMark;
using tavrel::notify::encodeMessage;
using tavrel::notify::encodeNumberedMessage;
using tavrel::notify::encodeSequenceMark;
using tavrel::notify::kMaxDatagramSize;
using tavrel::notify::Message;
using tavrel::notify::setSequence;

// A failed encoding is recorded as a test failure and yields no bytes. The expectation matters:
// the decoder refuses empty input too, so a refusal case could otherwise pass for the wrong
// reason.
std::vector<std::uint8_t> binary(const pl::Value& value) {
    auto encoded = pl::encode(value, pl::Format::Binary);
    EXPECT_TRUE(encoded) << encoded.error;
    return encoded ? *encoded.bytes : std::vector<std::uint8_t>{};
}

TEST(NotificationMessage, RoundTrips) {
    // The half second has an exact binary floating-point form, so the date can be compared for
    // equality after the round trip.
    pl::Dictionary nested{{"when", pl::Date::fromUnixTime(1700000000.5)},
                          {"list", pl::Array{pl::Value(-7), pl::Value(true)}}};
    const std::vector<Message> cases{
        {"KVQScanScheduled", "", {}},
        {"com.tavrel.hkb.notification.didblock", "com.tavrel.hkb.notification.sender", {}},
        {"KVQGlobalSettingsDidChangeNotification",
         "",
         {{"KVQGlobalSettingsKeyModified", pl::Value("NimbrelCustomerID")},
          {"blob", pl::Data{0, 1, 2, 255}},
          {"nested", nested}}},
    };
    for (const Message& message : cases) {
        std::string error;
        auto datagram = encodeMessage(message, &error);
        ASSERT_TRUE(datagram) << message.name << ": " << error;
        auto decoded = decodeMessage(*datagram);
        ASSERT_TRUE(decoded) << message.name;
        EXPECT_EQ(decoded->name, message.name);
        EXPECT_EQ(decoded->object, message.object);
        EXPECT_EQ(decoded->userInfo, message.userInfo) << message.name;
    }
}

TEST(NotificationMessage, NumberedDatagramsCarryTheSequenceWrittenIntoThem) {
    // The blob is eight bytes long, just as a sequence is, so a write that landed there instead
    // would show up in the userInfo comparison below.
    const Message message{"N", "o", {{"blob", pl::Data(8, 0)}, {"index", pl::Value(3)}}};
    auto datagram = encodeNumberedMessage(message);
    ASSERT_TRUE(datagram);
    // One datagram is overwritten for each value, so no bytes of the previous number may remain.
    // The third value is 4294967301, which would come back as 5 if cut to 32 bits; the last sets
    // all 64 bits.
    for (const std::uint64_t sequence : {1ull, 2ull, (1ull << 32) + 5, ~0ull}) {
        setSequence(datagram->bytes, datagram->sequenceOffset, sequence);
        auto decoded = decodeMessage(datagram->bytes);
        ASSERT_TRUE(decoded) << sequence;
        EXPECT_EQ(decoded->sequence, sequence);
        EXPECT_EQ(decoded->name, message.name);
        EXPECT_EQ(decoded->object, message.object);
        EXPECT_EQ(decoded->userInfo, message.userInfo);
    }
}

TEST(NotificationMessage, ASequenceThatIsNotEightBytesOfDataCountsAsNone) {
    // An integer, a string, and data that is too short or too long: each leaves the message
    // readable, with sequence 0 standing for "not numbered".
    const pl::Value sequences[] = {pl::Value(7), pl::Value("1"), pl::Data(4, 1), pl::Data(9, 1)};
    for (const pl::Value& sequence : sequences) {
        auto decoded =
            decodeMessage(binary(pl::Dictionary{{"name", pl::Value("N")}, {"sequence", sequence}}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->sequence, 0u);
    }
    auto unnumbered = encodeMessage(Message{"N", "", {}});
    ASSERT_TRUE(unnumbered);
    EXPECT_EQ(decodeMessage(*unnumbered)->sequence, 0u);
}

TEST(NotificationMessage, ASequenceMarkIsNoMessageAndNoMessageIsAMark) {
    // The second value has eight different bytes, so one lost or moved on only one side would
    // change the result.
    for (const std::uint64_t sequence : {std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
        const std::vector<std::uint8_t> mark = encodeSequenceMark(sequence);
        EXPECT_EQ(decodeSequenceMark(mark), sequence);
        // Decoders that know no marks drop it like any datagram without a name.
        EXPECT_FALSE(decodeMessage(mark));
    }
    // This datagram holds a valid sequence, 5, but also a name, and that makes it a message rather
    // than a mark.
    auto numbered = encodeNumberedMessage(Message{"N", "", {}});
    ASSERT_TRUE(numbered);
    setSequence(numbered->bytes, numbered->sequenceOffset, 5);
    EXPECT_FALSE(decodeSequenceMark(numbered->bytes));
    // Zero means no number, so a mark carrying it is refused. A sequence of the wrong length is
    // refused here as well, whereas in a message it merely reads as 0.
    EXPECT_FALSE(decodeSequenceMark(encodeSequenceMark(0)));
    EXPECT_FALSE(decodeSequenceMark(binary(pl::Dictionary{{"sequence", pl::Data(4, 1)}})));
}

// In the last case the blob alone fills the limit, so the name and the encoding around it push the
// datagram over. Each refusal must also explain itself through the error text.
TEST(NotificationMessage, EncodingRefusesWhatCannotTravel) {
    const struct {
        const char* label;
        Message message;
    } cases[] = {
        {"no name", {"", "object", {}}},
        {"null in user info", {"N", "", {{"key", pl::Value()}}}},
        {"over the datagram limit", {"N", "", {{"blob", pl::Data(kMaxDatagramSize)}}}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(encodeMessage(c.message, &error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
    }
}

TEST(NotificationMessage, DecodingRefusesAnythingButAWellFormedBinaryMessage) {
    auto valid = binary(pl::Dictionary{{"name", pl::Value("N")}});
    auto xml = pl::encode(pl::Dictionary{{"name", pl::Value("N")}}, pl::Format::Xml);
    ASSERT_TRUE(xml);
    // A binary property list ends in a trailer that locates its contents, so losing the last four
    // bytes damages the part a reader needs first.
    std::vector<std::uint8_t> truncated(valid.begin(), valid.end() - 4);
    std::vector<std::uint8_t> magicOnly{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0x00};
    const struct {
        const char* label;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"garbage", {0xde, 0xad, 0xbe, 0xef}},
        {"magic then garbage", magicOnly},
        {"truncated", truncated},
        {"XML", *xml.bytes},
        {"not a dictionary", binary(pl::Array{pl::Value("N")})},
        {"no name", binary(pl::Dictionary{{"object", pl::Value("o")}})},
        {"empty name", binary(pl::Dictionary{{"name", pl::Value("")}})},
        {"name not a string", binary(pl::Dictionary{{"name", pl::Value(7)}})},
        {"object not a string",
         binary(pl::Dictionary{{"name", pl::Value("N")}, {"object", pl::Value(7)}})},
        {"user info not a dictionary",
         binary(pl::Dictionary{{"name", pl::Value("N")}, {"userInfo", pl::Array{}}})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decodeMessage(c.bytes)) << c.label;
    }
    // The untouched bytes still decode, which shows that the truncated case fails for its missing
    // end and not for its content.
    EXPECT_TRUE(decodeMessage(valid));
}

} // namespace
