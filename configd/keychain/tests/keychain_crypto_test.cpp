/*
 * Checks the path a keychain secret takes, from the bottom up: hexadecimal conversion, the AES
 * functions, the choice of key material, and the KVQKeychainItem functions that combine them. The
 * AES tests fix three rules: equal input gives equal output, bad cipher text gives nullopt and not
 * a partial text, and a cleaned-up context refuses to work. Tests that depend on the preference
 * file or its absence create a ScopedRoot first.
 */
#include "configd/keychain/hex_extensions.h"
#include "configd/keychain/keychain_crypto.h"
#include "configd/keychain/keychain_item.h"
#include "configd/keychain/keychain_secrets.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

using NSDataExtensions::bytesToHex;
using NSStringExtensions::hexToBytes;
using Bytes = std::vector<std::uint8_t>;

TEST(HexConversionTest, HexToBytesReadsPairsAndIgnoresAnOddLastCharacter) {
    struct Case {
        std::string_view text;
        Bytes bytes;
    };
    // hexToBytes has no way to report an error, so the table pins what it gives for bad text. A
    // pair counts as a whole: "1g" gives 0x00, not 0x01.
    for (const Case& c : std::vector<Case>{
             {"", {}},
             {"a", {}},
             {"0a", {0x0a}},
             {"0aF", {0x0a}}, // three characters: one byte, from the first two
             {"00ff7F80", {0x00, 0xff, 0x7f, 0x80}},
             {"zz01", {0x00, 0x01}}, // a pair that is not hexadecimal gives 0
             {"1g", {0x00}},
         }) {
        EXPECT_EQ(hexToBytes(c.text), c.bytes) << c.text;
    }
    // This is the strict check that hexToBytes lacks: a "0x" prefix or a trailing blank is
    // refused. The empty text passes, which decipherPreconfiguredValue relies on when it treats ""
    // as an empty value.
    EXPECT_TRUE(NSStringExtensions::isHexText("09afAF"));
    EXPECT_TRUE(NSStringExtensions::isHexText(""));
    EXPECT_FALSE(NSStringExtensions::isHexText("0x12"));
    EXPECT_FALSE(NSStringExtensions::isHexText("12 "));
}

TEST(HexConversionTest, BytesToHexIsLowerCaseAndRoundTrips) {
    EXPECT_EQ(bytesToHex(Bytes{}), "");
    EXPECT_EQ(bytesToHex(Bytes{0x00, 0xAB, 0x0f}), "00ab0f");
    // Covers all 256 byte values, so a dropped leading zero or a sign error above 0x7f would show.
    Bytes all(256);
    for (std::size_t index = 0; index < all.size(); ++index) {
        all[index] = static_cast<std::uint8_t>(index);
    }
    EXPECT_EQ(hexToBytes(bytesToHex(all)), all);
}

TEST(AesTest, EqualPlainTextsGiveEqualCipherTextsThatDecipher) {
    AesCipherContexts contexts;
    ASSERT_EQ(aes_setup(contexts), 0);
    const Bytes plain{'p', 0xc3, 0xa4, 's', 's'};
    std::optional<Bytes> first = aes_encrypt(contexts.encryption, plain);
    // The same context is used twice on purpose: nothing of the first call may carry over into the
    // second.
    std::optional<Bytes> second = aes_encrypt(contexts.encryption, plain);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Five bytes of text and eleven of padding fill one block of 16.
    EXPECT_EQ(first->size(), 16u);
    EXPECT_EQ(aes_decrypt(contexts.decryption, *first), plain);
    // A whole block of padding follows a plain text of a whole block.
    EXPECT_EQ(aes_encrypt(contexts.encryption, Bytes(16, 'x'))->size(), 32u);
    // An empty text must come back as a present, empty value; nullopt would compare unequal.
    EXPECT_EQ(aes_decrypt(contexts.decryption, *aes_encrypt(contexts.encryption, Bytes{})),
              Bytes{});
}

TEST(AesTest, CipherTextThatDoesNotDecipherIsAFailureNotATruncatedText) {
    AesCipherContexts keychain;
    AesCipherContexts preconfiguration;
    ASSERT_EQ(aes_setup(keychain), 0);
    ASSERT_EQ(aes_setup_config(preconfiguration), 0);
    const Bytes plain{'s', 'e', 'c', 'r', 'e', 't'};
    const std::optional<Bytes> encrypted = aes_encrypt(keychain.encryption, plain);
    // Checked before use: an empty cipher text would make the damage below write out of bounds.
    ASSERT_TRUE(encrypted);
    const Bytes& cipher = *encrypted;
    ASSERT_EQ(cipher.size(), 16u);
    // Six bytes of text are padded to a single block. The damaged copy and the zero block have a
    // valid length, so only the check of the deciphered padding can reject them; the copy cut to
    // 15 bytes is not a whole block.
    Bytes damaged = cipher;
    damaged.back() ^= 0x5a;
    for (const Bytes& bad : {damaged, Bytes(cipher.begin(), cipher.end() - 1), Bytes(16, 0)}) {
        EXPECT_EQ(aes_decrypt(keychain.decryption, bad), std::nullopt);
    }
    // The two key materials differ.
    EXPECT_NE(aes_encrypt(preconfiguration.encryption, plain), cipher);
}

TEST(AesTest, SetUpRefusesABadSaltAndCleanUpLeavesNothingUsable) {
    AesCipherContexts contexts;
    const Bytes keyData(32, 1);
    // The salt must be exactly as long as required: 7 bytes are refused with -1, and 8 are
    // accepted with the same key data.
    EXPECT_EQ(aes_init(keyData, Bytes(7, 0), contexts), -1);
    ASSERT_EQ(aes_init(keyData, Bytes(8, 0), contexts), 0);
    EXPECT_TRUE(contexts.encryption.isSetUp());
    EXPECT_EQ(aes_cleanup(contexts), 0);
    EXPECT_FALSE(contexts.encryption.isSetUp());
    // The key data serves only as some plain text here; the point is that a cleaned-up context
    // gives nullopt.
    EXPECT_EQ(aes_encrypt(contexts.encryption, keyData), std::nullopt);
}

TEST(KeychainSecretsTest, SettingsReplaceTheBuiltInValuesOnlyInTheirRequiredForm) {
    testing::ScopedRoot root;
    EXPECT_EQ(keychainPassword(), "Brenqa");
    EXPECT_EQ(keychainKeyMaterial(), kBuiltInKeychainMaterial);
    EXPECT_EQ(preconfigurationKeyMaterial(), kBuiltInPreconfigurationMaterial);
    // Taken before the preference file exists, for the comparison at the end of the test.
    const std::string cipherWithBuiltIn = KVQKeychainItem::encryptAES("secret");

    // Each field is judged by itself. The keychain entry pairs a good key with a 7-byte salt, and
    // the pre-configuration entry pairs a string in place of key data with a good salt, so each
    // material ends up half from the settings and half built in.
    const pl::Data key(32, 7);
    const pl::Data salt(8, 9);
    std::filesystem::create_directories(paths::resolve(paths::kPreferencesDir));
    ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kCommonPreferences),
                              pl::Value(pl::Dictionary{
                                  {"KeychainPassword", pl::Value("other")},
                                  {"KeychainCipherKey", pl::Value(key)},
                                  {"KeychainCipherSalt", pl::Value(pl::Data(7, 9))},
                                  {"PreconfigurationCipherKey", pl::Value("not data")},
                                  {"PreconfigurationCipherSalt", pl::Value(salt)},
                              }),
                              pl::Format::Xml));
    EXPECT_EQ(keychainPassword(), "other");
    const AesKeyMaterial keychain = keychainKeyMaterial();
    EXPECT_EQ(pl::Data(keychain.keyData.begin(), keychain.keyData.end()), key);
    EXPECT_EQ(keychain.salt, kBuiltInKeychainMaterial.salt); // 7 bytes: ignored
    const AesKeyMaterial preconfiguration = preconfigurationKeyMaterial();
    EXPECT_EQ(preconfiguration.keyData, kBuiltInPreconfigurationMaterial.keyData);
    EXPECT_EQ(pl::Data(preconfiguration.salt.begin(), preconfiguration.salt.end()), salt);

    // Other cipher text for the same input shows that encryptAES uses the settings as they are
    // now, not values kept from the first call.
    EXPECT_NE(KVQKeychainItem::encryptAES("secret"), cipherWithBuiltIn);
    EXPECT_EQ(KVQKeychainItem::decryptAES(KVQKeychainItem::encryptAES("secret")), "secret");
}

TEST(KeychainCipherTextTest, EncryptAndDecryptAESWorkOnHexadecimalText) {
    testing::ScopedRoot root;
    // No text and empty text both give "", with no padding block, whereas aes_encrypt gives cipher
    // text even for empty input.
    EXPECT_EQ(KVQKeychainItem::encryptAES(std::nullopt), "");
    EXPECT_EQ(KVQKeychainItem::encryptAES(""), "");
    const std::string cipher = KVQKeychainItem::encryptAES("pässwörd ✓");
    // The ten characters take 14 bytes in UTF-8, since ä and ö need two each and ✓ three. Two
    // bytes of padding make one block of 16, which is 32 hexadecimal digits.
    EXPECT_EQ(cipher.size(), 32u);
    EXPECT_EQ(cipher.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(KVQKeychainItem::encryptAES("pässwörd ✓"), cipher);
    EXPECT_EQ(KVQKeychainItem::decryptAES(cipher), "pässwörd ✓");

    // In turn: no text, empty text, half a pair, text that is not hexadecimal, and 30 digits,
    // which are 15 bytes and no whole block. Since "" is refused here, the result of
    // encryptAES("") does not decrypt back to "".
    for (std::optional<std::string_view> bad :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("a"), std::optional<std::string_view>("zz"),
          std::optional<std::string_view>(std::string_view(cipher).substr(0, 30))}) {
        EXPECT_EQ(KVQKeychainItem::decryptAES(bad), std::nullopt) << bad.value_or("(none)");
    }
}

} // namespace
} // namespace tavrel
