#include "platform/plist/codec.h"

#include "platform/plist/readers.h"
#include "platform/plist/writers.h"

#include <cstring>
#include <string>

namespace pl {

DecodeResult decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxInputSize) {
        DecodeResult result;
        result.error = "property list larger than " + std::to_string(kMaxInputSize) + " bytes";
        return result;
    }
    static constexpr char kBinaryPrefix[] = {'b', 'p', 'l', 'i', 's', 't'};
    if (bytes.size() >= sizeof(kBinaryPrefix) &&
        std::memcmp(bytes.data(), kBinaryPrefix, sizeof(kBinaryPrefix)) == 0) {
        return detail::readBinary(bytes);
    }
    return detail::readXml(bytes);
}

DecodeResult decodeBinary(std::span<const std::uint8_t> bytes) {
    static constexpr char kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    DecodeResult result;
    result.format = Format::Binary;
    if (bytes.size() > kMaxInputSize) {
        result.error = "property list larger than " + std::to_string(kMaxInputSize) + " bytes";
        return result;
    }
    if (bytes.size() < sizeof(kBinaryMagic) ||
        std::memcmp(bytes.data(), kBinaryMagic, sizeof(kBinaryMagic)) != 0) {
        result.error = "not a binary property list";
        return result;
    }
    return detail::readBinary(
        bytes, detail::DecodeBudget(bytes.size(), bytes.size() * kDecodedBytesPerInputByte));
}

DecodeResult decode(std::string_view text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

EncodeResult encode(const Value& value, Format format) {
    if (format == Format::Binary) {
        return detail::writeBinary(value);
    }
    return detail::writeXml(value);
}

EncodeResult encodeBinaryAfterRoom(const Value& value, std::size_t leadingRoom) {
    return detail::writeBinary(value, leadingRoom);
}

} // namespace pl
