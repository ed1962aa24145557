// HashValue: an MD5 or SHA-256 digest as a small value that can be compared, hashed, printed and
// archived in a property list.
//
// For: keeping and comparing file digests. Not for: computing digests of streams (hash the bytes
// you have, or use OpenSSL's EVP interface directly).
#pragma once

#include "platform/plist/value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrel {

class HashValue {
  public:
    enum : std::int32_t { kTypeMD5 = 0, kTypeSHA256 = 1 };
    // Room for the largest digest; unused bytes stay zero.
    static constexpr std::size_t kValueSize = 48;
    using Buffer = std::array<std::uint8_t, kValueSize>;

    // The digest of the bytes; nullopt only when the digest library fails.
    static std::optional<HashValue> md5HashWithData(std::span<const std::uint8_t> data);
    static std::optional<HashValue> sha256HashWithData(std::span<const std::uint8_t> data);

    // Copies the digest length of the type (16 or 32 bytes, at most buffer.size()); any other
    // type copies nothing and is kept as it is.
    HashValue(std::span<const std::uint8_t> buffer, std::int32_t type);

    const Buffer& value() const { return value_; }
    std::int32_t type() const { return type_; }

    // Lower-case hexadecimal of the digest's bytes; "" for an unknown type.
    std::string description() const;
    // The first four bytes of the value in native byte order.
    std::uint32_t hash() const;
    // Same type and all 48 bytes equal.
    bool isEqual(const HashValue& other) const;
    bool operator==(const HashValue& other) const { return isEqual(other); }

    // {"value": data of all 48 bytes, "type": integer}.
    pl::Value encodeWithCoder() const;
    // Reads an archive made by encodeWithCoder, taking at most 48 bytes of "value"; nullopt when
    // it is not a dictionary, "value" is not data or "type" is not a 32-bit integer.
    static std::optional<HashValue> initWithCoder(const pl::Value& archive);

  private:
    HashValue() = default;

    Buffer value_{};
    std::int32_t type_ = kTypeMD5;
};

} // namespace tavrel
