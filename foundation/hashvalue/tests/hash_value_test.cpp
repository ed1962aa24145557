/*
 * Checks digests against known MD5 and SHA-256 results, then the rules for the stored buffer: what
 * is copied for each type, what stays zero and what takes part in equality. The archive tests go
 * through a binary property list and back, and feed hand-made archives to the decoder, both good
 * and bad.
 */
#include "foundation/hashvalue/hash_value.h"
#include "platform/plist/codec.h"

#include <bit>
#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace tavrel {
namespace {

// The span only borrows the characters, so the text must outlive it; the callers here pass string
// literals.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HashValue, DigestsAndDescriptions) {
    struct Case {
        // Pointer to the static function under test, so that both algorithms share one loop.
        std::optional<HashValue> (*make)(std::span<const std::uint8_t>);
        std::string_view data;
        std::int32_t type;
        std::string description;
    };
    const Case cases[] = {
        {&HashValue::md5HashWithData, "", HashValue::kTypeMD5, "d41d8cd98f00b204e9800998ecf8427e"},
        {&HashValue::md5HashWithData, "abc", HashValue::kTypeMD5,
         "900150983cd24fb0d6963f7d28e17f72"},
        {&HashValue::sha256HashWithData, "abc", HashValue::kTypeSHA256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        const std::optional<HashValue> digest = c.make(bytesOf(c.data));
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->type(), c.type);
        EXPECT_EQ(digest->description(), c.description);
        // Two hex digits stand for one byte: 32 characters give 16 used bytes for MD5, 64 give 32
        // for SHA-256. Each byte after them must be zero, because equality compares those too.
        const std::size_t used = c.description.size() / 2;
        for (std::size_t i = used; i < HashValue::kValueSize; ++i) {
            EXPECT_EQ(digest->value()[i], 0) << "unused byte " << i;
        }
    }
}

TEST(HashValue, UnknownTypeCopiesNothing) {
    // The source is full of non-zero bytes, so a single copied byte would show up in the
    // comparison with an empty buffer.
    const std::vector<std::uint8_t> buffer(48, 0xab);
    const HashValue value(buffer, 7);
    EXPECT_EQ(value.type(), 7);
    EXPECT_EQ(value.value(), HashValue::Buffer{});
    EXPECT_EQ(value.description(), "");
}

TEST(HashValue, HashIsTheFirstFourBytesInNativeOrder) {
    const std::vector<std::uint8_t> buffer = {0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The bytes 01 02 03 04 read as one integer depend on the machine, so the expected number is
    // chosen by its byte order.
    const std::uint32_t expected =
        std::endian::native == std::endian::little ? 0x04030201u : 0x01020304u;
    EXPECT_EQ(HashValue(buffer, HashValue::kTypeMD5).hash(), expected);
}

TEST(HashValue, EqualityNeedsTheSameType) {
    std::vector<std::uint8_t> buffer(32, 0);
    // MD5 copies 16 bytes and SHA-256 copies 32, but bytes 16 to 31 of the source are zero, so
    // both buffers end up equal. That leaves the type as the only difference the comparison can
    // find.
    std::fill_n(buffer.begin(), 16, 0x5a);
    // Both hold the same 48 bytes: 16 of 0x5a, then zeros.
    const HashValue md5(buffer, HashValue::kTypeMD5);
    const HashValue sha256(buffer, HashValue::kTypeSHA256);
    ASSERT_EQ(md5.value(), sha256.value());
    EXPECT_FALSE(md5.isEqual(sha256));
    EXPECT_FALSE(sha256 == md5);
    EXPECT_TRUE(md5 == HashValue(buffer, HashValue::kTypeMD5));
}

TEST(HashValue, ArchiveRoundTripsThroughAPropertyList) {
    for (const auto& original : {HashValue::md5HashWithData(bytesOf("abc")),
                                 HashValue::sha256HashWithData(bytesOf("abc"))}) {
        ASSERT_TRUE(original);
        const pl::Value archive = original->encodeWithCoder();
        const pl::Data* value = archive.find("value")->ifData();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->size(), HashValue::kValueSize);
        EXPECT_EQ(archive.find("type")->ifInteger(), original->type());

        // Encoding to bytes and decoding again shows that both entries keep their kind, data and
        // integer, in a stored list, which initWithCoder() requires.
        const pl::EncodeResult encoded = pl::encode(archive, pl::Format::Binary);
        ASSERT_TRUE(encoded) << encoded.error;
        const pl::DecodeResult decoded = pl::decode(*encoded.bytes);
        ASSERT_TRUE(decoded) << decoded.error;
        const std::optional<HashValue> restored = HashValue::initWithCoder(*decoded.value);
        ASSERT_TRUE(restored);
        EXPECT_EQ(*restored, *original);
    }
}

TEST(HashValue, UnarchivingChecksTheArchive) {
    const pl::Data fortyEight(48, 0x11);
    const pl::Data longer(60, 0x11);
    HashValue::Buffer allElevens{};
    allElevens.fill(0x11);
    struct Case {
        const char* why;
        pl::Value archive;
        bool accepted;
    };
    // The 60-byte value is accepted and cut to 48. Type 1 has a 32-byte digest, yet all 48 bytes
    // are expected back, since decoding does not shorten the value to the type. The boolean type
    // must not pass as the integer 1, and 1 shifted left by 40 does not fit 32 bits.
    const Case cases[] = {
        {"well formed", pl::Dictionary{{"value", fortyEight}, {"type", 1}}, true},
        {"longer value keeps the first 48 bytes", pl::Dictionary{{"value", longer}, {"type", 1}},
         true},
        {"not a dictionary", pl::Array{fortyEight, 1}, false},
        {"value missing", pl::Dictionary{{"type", 1}}, false},
        {"value not data", pl::Dictionary{{"value", "11"}, {"type", 1}}, false},
        {"type not an integer", pl::Dictionary{{"value", fortyEight}, {"type", true}}, false},
        {"type beyond 32 bits",
         pl::Dictionary{{"value", fortyEight}, {"type", std::int64_t{1} << 40}}, false},
    };
    for (const Case& c : cases) {
        const std::optional<HashValue> value = HashValue::initWithCoder(c.archive);
        // The table's reason is printed on failure, as the archives themselves would not tell the
        // cases apart.
        EXPECT_EQ(value.has_value(), c.accepted) << c.why;
        if (value) {
            EXPECT_EQ(value->value(), allElevens) << c.why;
        }
    }
}

} // namespace
} // namespace tavrel
