// The AES-256-CBC routines of the product keychain and the pre-configuration file, over
// OpenSSL's EVP interface: a key and initialisation vector derived from a key material
// (EVP_BytesToKey, SHA-1, the material's 8-byte salt, its 32 bytes of key data, 5 rounds), and
// one context per direction. Each call starts again from that key and vector, so equal
// plain texts give equal cipher texts: this hides passwords from a glance at the file, no more
// (keychain_secrets.h says what protects them).
//
// Not for: the credential obscuring of kbqcoder, or enciphering anything new.
//
// Threads: contexts belong to their caller; the routines share no state and may run on any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace tavrel {

struct AesCipherContexts;

// One direction of the cipher with the key and vector it was set up with; they are wiped when
// it is cleaned up or destroyed.
class AesCipherContext {
  public:
    AesCipherContext();
    ~AesCipherContext();
    AesCipherContext(const AesCipherContext&) = delete;
    AesCipherContext& operator=(const AesCipherContext&) = delete;

    bool isSetUp() const { return setUp_; }

  private:
    friend int aes_init(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                        AesCipherContexts&);
    friend int aes_cleanup(AesCipherContexts&);
    friend std::optional<std::vector<std::uint8_t>> aes_encrypt(AesCipherContext&,
                                                                std::span<const std::uint8_t>);
    friend std::optional<std::vector<std::uint8_t>> aes_decrypt(AesCipherContext&,
                                                                std::span<const std::uint8_t>);
    void wipe();

    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 16> vector_{};
    bool setUp_ = false;
};

struct AesCipherContexts {
    AesCipherContext encryption;
    AesCipherContext decryption;
};

// Derives the key and vector from the key data and the 8-byte salt and sets up both contexts;
// -1 when the salt is not 8 bytes, the derived key is not 32 bytes, or OpenSSL fails.
int aes_init(std::span<const std::uint8_t> keyData, std::span<const std::uint8_t> salt,
             AesCipherContexts& contexts);
// aes_init from the keychain's key material; on failure prints "Couldn't initialize AES
// cipher" on standard output.
int aes_setup(AesCipherContexts& contexts);
// aes_init from the pre-configuration key material, silently.
int aes_setup_config(AesCipherContexts& contexts);
// Wipes both contexts; always 0.
int aes_cleanup(AesCipherContexts& contexts);

// The cipher text (PKCS padding) of the bytes; nullopt when the context is not set up or
// OpenSSL fails.
std::optional<std::vector<std::uint8_t>> aes_encrypt(AesCipherContext& context,
                                                     std::span<const std::uint8_t> bytes);
// The plain text of a cipher text; nullopt when the context is not set up or the cipher text
// does not decipher (wrong length or padding: the wrong key, or damaged data).
std::optional<std::vector<std::uint8_t>> aes_decrypt(AesCipherContext& context,
                                                     std::span<const std::uint8_t> bytes);

// Which key material a text cipher uses.
enum class AesKeyMaterialKind { Keychain, Preconfiguration };

// The cipher text of the text's UTF-8 bytes as lower-case hexadecimal text; nullopt when the
// cipher cannot be set up.
std::optional<std::string> encipherToHexText(std::string_view text, AesKeyMaterialKind material);
// The inverse: nullopt when the text is not hexadecimal, gives no bytes, does not decipher or
// does not decipher to UTF-8 text.
std::optional<std::string> decipherHexText(std::string_view hexText, AesKeyMaterialKind material);

} // namespace tavrel
