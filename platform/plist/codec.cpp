/*
 * Picks the reader or writer for a property list and applies the input limits that must hold
 * before one runs. The general decoder takes either format and chooses by the first bytes. The two
 * binary-only entry points share one refusal check and then one budget sized to the input, and
 * differ in what they ask the reader to deliver. Encoding only chooses the writer, which reports
 * its own errors.
 */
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
    // The version digits are left out, so a list such as "bplist15" goes to the binary reader
    // instead of being tried as XML.
    static constexpr char kBinaryPrefix[] = {'b', 'p', 'l', 'i', 's', 't'};
    if (bytes.size() >= sizeof(kBinaryPrefix) &&
        std::memcmp(bytes.data(), kBinaryPrefix, sizeof(kBinaryPrefix)) == 0) {
        return detail::readBinary(bytes);
    }
    return detail::readXml(bytes);
}

namespace {

constexpr char kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// Why bytes from another process are refused before any parser runs; empty when they are not.
std::string refusalOfForeignBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxInputSize) {
        return "property list larger than " + std::to_string(kMaxInputSize) + " bytes";
    }
    if (bytes.size() < sizeof(kBinaryMagic) ||
        std::memcmp(bytes.data(), kBinaryMagic, sizeof(kBinaryMagic)) != 0) {
        return "not a binary property list";
    }
    return {};
}

detail::DecodeBudget budgetForForeignBytes(std::span<const std::uint8_t> bytes) {
    // Must run after refusalOfForeignBytes: its size limit keeps the product at or below 512 MiB,
    // so it cannot overflow. A message of 1000 bytes may build 1000 objects and 8000 bytes of
    // strings and data.
    return detail::DecodeBudget(bytes.size(), bytes.size() * kDecodedBytesPerInputByte);
}

} // namespace

DecodeResult decodeBinary(std::span<const std::uint8_t> bytes) {
    DecodeResult result;
    // Set before the check, because a refused input would otherwise report the default, Xml.
    result.format = Format::Binary;
    result.error = refusalOfForeignBytes(bytes);
    if (!result.error.empty()) {
        return result;
    }
    return detail::readBinary(bytes, budgetForForeignBytes(bytes));
}

bool decodeBinaryEntries(std::span<const std::uint8_t> bytes,
                         std::span<const std::string_view> keys, std::span<Value> slots,
                         std::string* error) {
    if (std::string refusal = refusalOfForeignBytes(bytes); !refusal.empty()) {
        if (error != nullptr) {
            *error = std::move(refusal);
        }
        return false;
    }
    return detail::readBinaryEntries(bytes, budgetForForeignBytes(bytes), keys, slots, error);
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

bool encodeBinaryAfterRoom(const Value& value, std::size_t leadingRoom,
                           std::vector<std::uint8_t>& bytes, std::string* error) {
    return detail::writeBinaryInto(value, leadingRoom, bytes, error);
}

} // namespace pl
