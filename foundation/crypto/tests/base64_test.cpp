/*
 * Pins the exact results of encode_base64 and decode_base64, including for text that is not proper
 * base64, with tables of inputs and a round trip over long inputs. The decoder gives no length of
 * its own: padding comes back as zero bytes, so a caller must know how many bytes it wants and
 * trim the rest, as the round trip does.
 */
#include "foundation/crypto/base64.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64Encode, WritesStandardAlphabetWithPadding) {
    struct Case {
        Bytes input;
        std::string text;
    };
    // Lengths 0 to 4 cover full groups and both padding forms; fb ff bf splits into the six-bit
    // values 62, 63, 62, 63.
    const Case cases[] = {
        {{}, ""},
        {bytesOf("a"), "YQ=="},
        {bytesOf("ab"), "YWI="},
        {bytesOf("abc"), "YWJj"},
        {bytesOf("abcd"), "YWJjZA=="},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
        {{0x00, 0x00}, "AAA="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_base64(c.input), c.text);
    }
}

TEST(Base64Decode, ToleratesAnythingAsStated) {
    struct Case {
        const char* why;
        std::string text;
        Bytes bytes;
    };
    // In the white space case the first group is Y, W, space, J, or 24, 22, 0, 9, which packs to
    // 61 60 09; the left-over j is dropped.
    const Case cases[] = {
        {"plain group", "YWJj", bytesOf("abc")},
        {"two padding characters stay as two zero bytes", "YQ==", {'a', 0, 0}},
        {"one padding character stays as one zero byte", "YWI=", {'a', 'b', 0}},
        {"a trailing short group is ignored", "YWJjZA", bytesOf("abc")},
        {"a text shorter than a group gives nothing", "YWJ", {}},
        {"empty text", "", {}},
        {"a character outside the alphabet counts as zero bits", "Y!Jj", {0x60, 0x02, 0x63}},
        {"padding inside the text counts as zero bits", "=WJj", {0x01, 0x62, 0x63}},
        {"bytes above 127 count as zero bits", "\xff\xff\xff\xff", {0, 0, 0}},
        {"white space is not skipped", "YW Jj", {0x61, 0x60, 0x09}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_base64(c.text), c.bytes) << c.why;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    for (std::size_t length = 0; length <= 3; ++length) {
        Bytes input;
        for (int value = 0; value < 256; ++value) {
            input.push_back(static_cast<std::uint8_t>(value));
        }
        // Sizes 256, 255, 254 and 253 leave 1, 0, 2 and 1 modulo 3, so each padding form occurs.
        input.resize(input.size() - length);
        Bytes decoded = decode_base64(encode_base64(input));
        // Fatal on failure, because begin() + input.size() would otherwise run past the end.
        ASSERT_GE(decoded.size(), input.size());
        // Padding decodes to trailing zero bytes, which the caller's own length rules out.
        EXPECT_TRUE(std::all_of(decoded.begin() + input.size(), decoded.end(),
                                [](std::uint8_t byte) { return byte == 0; }));
        decoded.resize(input.size());
        EXPECT_EQ(decoded, input);
    }
}

} // namespace
} // namespace tavrel
