/*
 * Makes digests with OpenSSL and stores them in a fixed, zero-filled buffer beside a type number.
 * digestSize() links the two: it decides how many bytes are copied in and how many are printed.
 * Comparison and archiving use the whole buffer instead, so the unused bytes must have defined
 * values.
 */
#include "foundation/hashvalue/hash_value.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <openssl/evp.h>

namespace tavrel {
namespace {

constexpr std::size_t kMD5Size = 16;
constexpr std::size_t kSHA256Size = 32;

// The 0 for an unknown type makes the constructor copy nothing and description() return an empty
// string.
std::size_t digestSize(std::int32_t type) {
    switch (type) {
    case HashValue::kTypeMD5:
        return kMD5Size;
    case HashValue::kTypeSHA256:
        return kSHA256Size;
    default:
        return 0;
    }
}

std::optional<HashValue> digestOf(std::span<const std::uint8_t> data, const EVP_MD* algorithm,
                                  std::int32_t type) {
    HashValue::Buffer digest{};
    unsigned int length = 0;
    // The null test must come first, as the algorithm is used by the next operand. The length test
    // ties OpenSSL's result to the size the constructor will copy.
    if (algorithm == nullptr ||
        EVP_Digest(data.data(), data.size(), digest.data(), &length, algorithm, nullptr) != 1 ||
        length != digestSize(type)) {
        return std::nullopt;
    }
    return HashValue(std::span(digest).first(length), type);
}

} // namespace

std::optional<HashValue> HashValue::md5HashWithData(std::span<const std::uint8_t> data) {
    return digestOf(data, EVP_md5(), kTypeMD5);
}

std::optional<HashValue> HashValue::sha256HashWithData(std::span<const std::uint8_t> data) {
    return digestOf(data, EVP_sha256(), kTypeSHA256);
}

HashValue::HashValue(std::span<const std::uint8_t> buffer, std::int32_t type) : type_(type) {
    // A buffer shorter than the digest is copied as far as it goes, and the rest stays zero.
    const std::size_t count = std::min(digestSize(type), buffer.size());
    std::copy_n(buffer.begin(), count, value_.begin());
}

std::string HashValue::description() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < digestSize(type_); ++i) {
        text += kDigits[value_[i] >> 4];
        text += kDigits[value_[i] & 0x0f];
    }
    return text;
}

std::uint32_t HashValue::hash() const {
    std::uint32_t first = 0;
    // memcpy reads the four bytes without needing the array to be aligned for a 32-bit integer.
    std::memcpy(&first, value_.data(), sizeof first);
    return first;
}

bool HashValue::isEqual(const HashValue& other) const {
    return type_ == other.type_ && value_ == other.value_;
}

pl::Value HashValue::encodeWithCoder() const {
    return pl::Dictionary{{"value", pl::Data(value_.begin(), value_.end())}, {"type", type_}};
}

std::optional<HashValue> HashValue::initWithCoder(const pl::Value& archive) {
    const pl::Value* value = archive.find("value");
    const pl::Value* type = archive.find("type");
    const pl::Data* bytes = value != nullptr ? value->ifData() : nullptr;
    const std::optional<std::int64_t> number = type != nullptr ? type->ifInteger() : std::nullopt;
    // The range is checked before the cast below, which would otherwise change a larger number
    // into another type.
    if (bytes == nullptr || !number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    HashValue decoded;
    decoded.type_ = static_cast<std::int32_t>(*number);
    // Unlike the constructor, this copies by buffer size and not by the type's digest length, so
    // an archive gets back all 48 bytes, whatever its type. Shorter data leaves zeros at the end.
    std::copy_n(bytes->begin(), std::min(bytes->size(), kValueSize), decoded.value_.begin());
    return decoded;
}

} // namespace tavrel
