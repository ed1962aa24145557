/*
 * Enciphers text to hexadecimal and back with AES-256 in CBC mode. Either direction picks its key
 * material, has aes_init derive one key and vector for a pair of contexts, runs the cipher once
 * and wipes the contexts. A context keeps its key and vector so that each aes_encrypt or
 * aes_decrypt call starts from the beginning; after a wipe both refuse until aes_init has
 * succeeded again.
 */
#include "configd/keychain/keychain_crypto.h"

#include "configd/keychain/hex_extensions.h"
#include "configd/keychain/keychain_secrets.h"
#include "platform/plist/utf8.h"

#include <climits>
#include <cstdio>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tavrel {
namespace {

// Part of the key derivation: another count gives another key, and text enciphered before would no
// longer decipher.
constexpr int kDerivationRounds = 5;
// EVP_BytesToKey takes a salt pointer without a length and reads eight bytes, so aes_init has to
// check the size.
constexpr std::size_t kSaltBytes = 8;

enum class Direction { Encrypt, Decrypt };

// Starts the context again from its key and vector.
bool reset(evp_cipher_ctx_st* context, const std::array<std::uint8_t, 32>& key,
           const std::array<std::uint8_t, 16>& vector, Direction direction) {
    // Without this restart CBC would chain a second message to the last block of the first.
    return EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), vector.data(),
                             direction == Direction::Encrypt ? 1 : 0) == 1;
}

std::optional<std::vector<std::uint8_t>> run(evp_cipher_ctx_st* context,
                                             std::span<const std::uint8_t> bytes) {
    // OpenSSL takes lengths as int; the margin of one block keeps the output length within int as
    // well.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX - EVP_MAX_BLOCK_LENGTH)) {
        return std::nullopt;
    }
    // Room for the input and one block of padding.
    std::vector<std::uint8_t> output(bytes.size() + EVP_MAX_BLOCK_LENGTH + 1);
    int updated = 0;
    int finished = 0;
    // The final call handles the last block. Enciphering always adds padding, so 5 bytes become 16
    // and 16 become 32. Deciphering checks that padding, and fails there for a length that is not
    // a multiple of 16 and usually for a wrong key.
    if (EVP_CipherUpdate(context, output.data(), &updated, bytes.data(),
                         static_cast<int>(bytes.size())) != 1 ||
        EVP_CipherFinal_ex(context, output.data() + updated, &finished) != 1) {
        // When deciphering, the buffer may already hold clear text, so it is wiped before it is
        // freed.
        OPENSSL_cleanse(output.data(), output.size());
        return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(updated + finished));
    return output;
}

int setUpFrom(const AesKeyMaterial& material, AesCipherContexts& contexts) {
    return aes_init(material.keyData, material.salt, contexts);
}

int setUp(AesKeyMaterialKind material, AesCipherContexts& contexts) {
    return material == AesKeyMaterialKind::Keychain ? aes_setup(contexts)
                                                    : aes_setup_config(contexts);
}

} // namespace

void AesCipherContext::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
    EVP_CIPHER_CTX_free(context);
}

// The allocation can fail and leave a null pointer; aes_init refuses such a context.
AesCipherContext::AesCipherContext() : context_(EVP_CIPHER_CTX_new()) {}

AesCipherContext::~AesCipherContext() {
    wipe();
}

// Clears the copies held here and the key state inside the OpenSSL context. It may run twice, from
// aes_cleanup and then from the destructor.
void AesCipherContext::wipe() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(vector_.data(), vector_.size());
    if (context_) {
        EVP_CIPHER_CTX_reset(context_.get());
    }
    setUp_ = false;
}

int aes_init(std::span<const std::uint8_t> keyData, std::span<const std::uint8_t> salt,
             AesCipherContexts& contexts) {
    // Refuses before anything is changed, so contexts set up earlier stay as they were.
    if (salt.size() != kSaltBytes || keyData.size() > static_cast<std::size_t>(INT_MAX) ||
        !contexts.encryption.context_ || !contexts.decryption.context_) {
        return -1;
    }
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> vector{};
    const int keyLength = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt.data(), keyData.data(),
                                         static_cast<int>(keyData.size()), kDerivationRounds,
                                         key.data(), vector.data());
    int result = -1;
    // EVP_BytesToKey returns the key length, or 0 on failure; AES-256 needs 32 bytes.
    if (keyLength == 32) {
        contexts.encryption.key_ = key;
        contexts.encryption.vector_ = vector;
        contexts.decryption.key_ = key;
        contexts.decryption.vector_ = vector;
        contexts.encryption.setUp_ =
            reset(contexts.encryption.context_.get(), key, vector, Direction::Encrypt);
        contexts.decryption.setUp_ =
            reset(contexts.decryption.context_.get(), key, vector, Direction::Decrypt);
        result = contexts.encryption.setUp_ && contexts.decryption.setUp_ ? 0 : -1;
    }
    // The contexts have their own copies by now, so the local ones are wiped on success and
    // failure alike.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(vector.data(), vector.size());
    // If only one direction could be set up, both are wiped, so a failed call does not leave half
    // a pair in use.
    if (result != 0) {
        aes_cleanup(contexts);
    }
    return result;
}

// Unlike aes_setup_config, it reports a failure on standard output, flushed so that it appears at
// once.
int aes_setup(AesCipherContexts& contexts) {
    if (setUpFrom(keychainKeyMaterial(), contexts) != 0) {
        std::puts("Couldn't initialize AES cipher");
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

int aes_setup_config(AesCipherContexts& contexts) {
    return setUpFrom(preconfigurationKeyMaterial(), contexts);
}

int aes_cleanup(AesCipherContexts& contexts) {
    contexts.encryption.wipe();
    contexts.decryption.wipe();
    return 0;
}

std::optional<std::vector<std::uint8_t>> aes_encrypt(AesCipherContext& context,
                                                     std::span<const std::uint8_t> bytes) {
    if (!context.setUp_ ||
        !reset(context.context_.get(), context.key_, context.vector_, Direction::Encrypt)) {
        return std::nullopt;
    }
    return run(context.context_.get(), bytes);
}

std::optional<std::vector<std::uint8_t>> aes_decrypt(AesCipherContext& context,
                                                     std::span<const std::uint8_t> bytes) {
    if (!context.setUp_ ||
        !reset(context.context_.get(), context.key_, context.vector_, Direction::Decrypt)) {
        return std::nullopt;
    }
    return run(context.context_.get(), bytes);
}

// Empty text is valid input: its single block of padding gives 32 hexadecimal digits.
std::optional<std::string> encipherToHexText(std::string_view text, AesKeyMaterialKind material) {
    AesCipherContexts contexts;
    if (setUp(material, contexts) != 0) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> plain(text.begin(), text.end());
    std::optional<std::vector<std::uint8_t>> cipher = aes_encrypt(contexts.encryption, plain);
    // Comes before the result is examined, so the key is wiped whether or not enciphering worked.
    aes_cleanup(contexts);
    if (!cipher) {
        return std::nullopt;
    }
    return NSDataExtensions::bytesToHex(*cipher);
}

std::optional<std::string> decipherHexText(std::string_view hexText, AesKeyMaterialKind material) {
    // Must come first, because hexToBytes would turn a bad pair into the byte 0 instead of
    // refusing it.
    if (!NSStringExtensions::isHexText(hexText)) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> cipher = NSStringExtensions::hexToBytes(hexText);
    // Reached by "" and by a single digit. Padding means that enciphered text has at least one
    // block, so neither can be a valid value.
    if (cipher.empty()) {
        return std::nullopt;
    }
    AesCipherContexts contexts;
    if (setUp(material, contexts) != 0) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> plain = aes_decrypt(contexts.decryption, cipher);
    aes_cleanup(contexts);
    if (!plain) {
        return std::nullopt;
    }
    std::string clear(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
    // A wrong key can leave padding that looks valid by chance; bytes that are not UTF-8 are
    // refused here as a second check.
    if (!pl::isValidUtf8(clear)) {
        return std::nullopt;
    }
    return clear;
}

} // namespace tavrel
