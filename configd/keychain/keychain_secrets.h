// The secrets built into the product keychain's code: the keychain's password and the two AES
// key materials (the keychain's, for item passwords, and the pre-configuration file's). Each is
// a setting of the common preferences ("/Library/Preferences/com.tavrel.kvq.plist") whose
// default is the built-in value, read afresh at each use; an installation that sets one must
// keep it, or what was enciphered with the old value can no longer be read.
//
// None of them protects anything on its own: the built-in values ship with every copy of the
// program. The product keychain is protected by its root-only file (platform/security).
//
// Not for: the credential obscuring key of kbqcoder (foundation/crypto/kbqcoder.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

struct AesKeyMaterial {
    std::array<std::uint8_t, 32> keyData;
    std::array<std::uint8_t, 8> salt;
    bool operator==(const AesKeyMaterial&) const = default;
};

// Settings (common preferences) and what a value must be to be used: a string for the
// password; data of exactly 32 bytes for key data and 8 bytes for a salt. Any other value is
// logged and the built-in one used.
inline constexpr std::string_view kKeychainPasswordPreference = "KeychainPassword";
inline constexpr std::string_view kKeychainCipherKeyPreference = "KeychainCipherKey";
inline constexpr std::string_view kKeychainCipherSaltPreference = "KeychainCipherSalt";
inline constexpr std::string_view kPreconfigurationCipherKeyPreference =
    "PreconfigurationCipherKey";
inline constexpr std::string_view kPreconfigurationCipherSaltPreference =
    "PreconfigurationCipherSalt";

// The built-in values. They never change from release to release: stored passwords and the
// installation tooling's pre-configuration files depend on them.
inline constexpr std::string_view kBuiltInKeychainPassword = "Brenqa";
inline constexpr AesKeyMaterial kBuiltInKeychainMaterial{
    {0x43, 0xa1, 0xf7, 0xfb, 0x31, 0xda, 0xda, 0x58, 0xbf, 0x74, 0x29,
     0xf7, 0xd6, 0xb2, 0xcd, 0x34, 0xd9, 0x9c, 0x75, 0x7e, 0xa1, 0xf7,
     0x7b, 0xeb, 0xa7, 0x4c, 0x4b, 0x30, 0x7c, 0x23, 0x6d, 0x4f},
    {0x25, 0x9b, 0xdb, 0xcc, 0xe5, 0x69, 0xb4, 0x87}};
inline constexpr AesKeyMaterial kBuiltInPreconfigurationMaterial{
    {0xed, 0xb3, 0x6c, 0x74, 0xed, 0xe3, 0xb8, 0x83, 0x2b, 0xd5, 0xec,
     0x32, 0x96, 0xc9, 0xbe, 0x14, 0x1f, 0xab, 0x09, 0x6c, 0xc1, 0x8e,
     0xa3, 0x5f, 0x0e, 0x3f, 0x7c, 0xe8, 0x36, 0xe1, 0x54, 0x64},
    {0xfc, 0x4e, 0x1d, 0xed, 0x06, 0x40, 0x73, 0xf7}};

std::string keychainPassword();
AesKeyMaterial keychainKeyMaterial();
AesKeyMaterial preconfigurationKeyMaterial();

} // namespace tavrel
