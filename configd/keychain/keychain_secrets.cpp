/*
 * Supplies the keychain password and the two AES key materials, taking each value from the common
 * preferences when it has the required form and from the built-in constants otherwise. Every
 * request reads the preferences file again through commonSetting, so nothing is cached and a
 * changed setting takes effect at the next call.
 */
#include "configd/keychain/keychain_secrets.h"

#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <optional>

namespace tavrel {
namespace {

// The setting's value, nullopt when it is not set (or the preferences cannot be read).
std::optional<pl::Value> commonSetting(std::string_view key) {
    pl::DecodeResult preferences = pl::readFile(paths::resolve(paths::kCommonPreferences));
    if (!preferences) {
        return std::nullopt;
    }
    const pl::Value* value = preferences.value->find(key);
    // The value is copied because the pointer leads into preferences, which is destroyed on
    // return.
    return value != nullptr ? std::optional(*value) : std::nullopt;
}

void logIgnored(std::string_view key) {
    tavrellogger_log(log::Level::Warning,
                     "Ignoring the setting " + std::string(key) + ": not of the required form");
}

// Size is deduced from the built-in array, so the default also fixes the length required: 32 bytes
// for key data, 8 for a salt.
template <std::size_t Size>
std::array<std::uint8_t, Size> bytesSetting(std::string_view key,
                                            const std::array<std::uint8_t, Size>& builtIn) {
    std::optional<pl::Value> value = commonSetting(key);
    if (!value) {
        return builtIn;
    }
    const pl::Data* data = value->ifData();
    // The size must match exactly, as nothing is padded or cut: 31 bytes given for key data are
    // logged and the built-in key is used. This check also keeps the copy below within its array.
    if (data == nullptr || data->size() != Size) {
        logIgnored(key);
        return builtIn;
    }
    std::array<std::uint8_t, Size> bytes{};
    std::copy(data->begin(), data->end(), bytes.begin());
    return bytes;
}

AesKeyMaterial material(std::string_view keyPreference, std::string_view saltPreference,
                        const AesKeyMaterial& builtIn) {
    // Key data and salt fall back separately, so setting only the key combines it with the
    // built-in salt.
    return {bytesSetting(keyPreference, builtIn.keyData),
            bytesSetting(saltPreference, builtIn.salt)};
}

} // namespace

std::string keychainPassword() {
    std::optional<pl::Value> value = commonSetting(kKeychainPasswordPreference);
    if (!value) {
        return std::string(kBuiltInKeychainPassword);
    }
    if (const std::string* password = value->ifString()) {
        return *password;
    }
    logIgnored(kKeychainPasswordPreference);
    return std::string(kBuiltInKeychainPassword);
}

AesKeyMaterial keychainKeyMaterial() {
    return material(kKeychainCipherKeyPreference, kKeychainCipherSaltPreference,
                    kBuiltInKeychainMaterial);
}

AesKeyMaterial preconfigurationKeyMaterial() {
    return material(kPreconfigurationCipherKeyPreference, kPreconfigurationCipherSaltPreference,
                    kBuiltInPreconfigurationMaterial);
}

} // namespace tavrel
