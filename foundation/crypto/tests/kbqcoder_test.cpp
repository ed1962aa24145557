/*
 * Checks the obscured credential strings from encryptString through base64 and back through
 * decryptString, and where their key comes from. Fixed strings pin the stored format, and the
 * other cases cover the count of UTF-16 units, the length limit, inconsistent input and explicit
 * keys. The last two tests write the common preferences file under the test's root and expect the
 * default key to follow it. An empty result means refusal, but it is also what an empty credential
 * decodes to, so the tests look at the obscured text as well.
 */
#include "foundation/crypto/base64.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test runs under an empty root, so that no preference on the machine changes the key.
class KbqCoder : public ::testing::Test {
  protected:
    // As a fixture member it is made anew for each test, so preferences written by one do not
    // reach the next.
    testing::ScopedRoot root;
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

TEST_F(KbqCoder, FormatVectors) {
    // Only the two zero count bytes remain: no units means no cipher block.
    EXPECT_EQ(encryptString(""), "AAA=");
    const std::string three = encryptString("abc");
    // Three units are 6 bytes, padded to 8; with the 2 count bytes that makes 10, which base64
    // writes as 16 characters ending in two padding signs.
    EXPECT_EQ(three.size(), 16u);
    EXPECT_TRUE(three.ends_with("=="));
    const Bytes decoded = decode_base64(three);
    // The count stands in front of the cipher blocks unenciphered, so it can be read here without
    // the key.
    EXPECT_EQ(decoded[0], 0);
    EXPECT_EQ(decoded[1], 3);
    // Stored strings must stay readable: pinned once from the committed tables and KBQKey.
    EXPECT_EQ(three, "AAOyTRro7+W5Fw==");
    EXPECT_EQ(encryptString("\xF0\x9F\x98\x80x"), "AANbvYUVa17ReQ==");
}

// One character, four UTF-8 bytes, but a surrogate pair in UTF-16: a count of 2 rules out both
// other ways of counting.
TEST_F(KbqCoder, CountsUtf16CodeUnits) {
    const Bytes decoded = decode_base64(encryptString("\xF0\x9F\x98\x80")); // U+1F600
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], 0);
    EXPECT_EQ(decoded[1], 2);
}

TEST_F(KbqCoder, RoundTrips) {
    // The explicit length 10 keeps the text after the NUL. "exactly8" fills 16 bytes, two blocks
    // without padding, and 1015 units is the longest text accepted.
    const std::string cases[] = {
        "",
        "abc",
        "p\xC3\xA4ssw\xC3\xB6rd",            // Latin-1 range
        "\xE5\xAF\x86\xE7\xA0\x81",          // CJK
        "\xF0\x9F\x98\x80x\xF0\x90\x8D\x88", // outside the Basic Multilingual Plane
        std::string("nul\0inside", 10),
        "exactly8",
        repeated("x", 1015),
    };
    for (const std::string& text : cases) {
        const std::string obscured = encryptString(text);
        // Needed because decryptString("") is also "": the round trip alone would not notice the
        // empty text being refused.
        EXPECT_FALSE(obscured.empty());
        EXPECT_EQ(decryptString(obscured), text);
    }
}

TEST_F(KbqCoder, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split because the hex escape would otherwise take in the b as another digit.
    EXPECT_EQ(decryptString(encryptString("a\xFF"
                                          "b")),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(KbqCoder, LengthLimitIsInCodeUnits) {
    EXPECT_FALSE(encryptString(repeated("x", 1015)).empty());
    EXPECT_EQ(encryptString(repeated("x", 1016)), "");
    // 507 surrogate pairs and one more unit: 1015 units, 508 characters.
    EXPECT_FALSE(encryptString(repeated("\xF0\x9F\x98\x80", 507) + "x").empty());
    // 508 pairs are 1016 units, which reaches the limit although there are only 508 characters.
    EXPECT_EQ(encryptString(repeated("\xF0\x9F\x98\x80", 508)), "");
}

TEST_F(KbqCoder, InconsistentTextGivesEmptyString) {
    // A count of 12 units needs 2 + 24 bytes; these 32 characters decode to only 24.
    Bytes overClaiming(24, 0x41);
    overClaiming[0] = 0;
    overClaiming[1] = 12;
    // Ten bytes that claim 65535 units, which would need 2 + 131070 bytes; the size check has to
    // cope with the largest count too.
    Bytes farOverClaiming(10, 0x41);
    farOverClaiming[0] = 0xff;
    farOverClaiming[1] = 0xff;
    // "A" and "AA" are shorter than one base64 group and decode to nothing, so there is not even a
    // count to read.
    const std::string cases[] = {
        "", "AA", "A", encode_base64(overClaiming), encode_base64(farOverClaiming),
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(decryptString(text), "") << text;
    }
}

TEST_F(KbqCoder, KeyIsAParameter) {
    const kbq_key other = {'o', 't', 'h', 'e', 'r', 'k', 'e', 'y'};
    const std::string obscured = encryptString("secret", other);
    EXPECT_NE(obscured, encryptString("secret"));
    EXPECT_EQ(decryptString(obscured, other), "secret");
    // The format has no check value to expose a wrong key, so the test asks only for a different
    // text, not for an empty one.
    EXPECT_NE(decryptString(obscured), "secret");
}

TEST_F(KbqCoder, DefaultKeyComesFromTheCommonPreferences) {
    // Must run before the file is written, as it covers the case of no preferences at all.
    EXPECT_EQ(defaultCredentialKey(), KBQKey);

    const std::string file = paths::resolve(paths::kCommonPreferences);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    struct Case {
        pl::Value setting;
        kbq_key expected;
    };
    // The strings have 8, 5 and 9 bytes; the last value has eight digits but is a number, not a
    // string.
    const Case cases[] = {
        {pl::Value("ABCDEFGH"), kbq_key{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
        {pl::Value("short"), KBQKey},
        {pl::Value("ninechars"), KBQKey},
        {pl::Value(12345678), KBQKey},
    };
    // Each round rewrites the same file, so a key remembered from the first round would fail the
    // later ones.
    for (const Case& c : cases) {
        pl::Value preferences;
        preferences.set(kCredentialObscuringKeyPreference, c.setting);
        ASSERT_TRUE(pl::writeFile(file, preferences, pl::Format::Xml));
        EXPECT_EQ(defaultCredentialKey(), c.expected);
    }
}

TEST_F(KbqCoder, DefaultArgumentFollowsThePreference) {
    const std::string file = paths::resolve(paths::kCommonPreferences);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    pl::Value preferences;
    preferences.set(kCredentialObscuringKeyPreference, "ABCDEFGH");
    ASSERT_TRUE(pl::writeFile(file, preferences, pl::Format::Xml));

    const kbq_key configured = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    // C++ evaluates a default argument at each call, so the preference written just above already
    // applies.
    EXPECT_EQ(encryptString("secret"), encryptString("secret", configured));
    EXPECT_NE(encryptString("secret"), encryptString("secret", KBQKey));
}

} // namespace
} // namespace tavrel
