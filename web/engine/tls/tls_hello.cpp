#include "web/engine/tls/tls_hello.h"

namespace ZTK {

namespace {

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;
constexpr std::size_t kRecordHeaderSize = 5;
constexpr std::size_t kSessionIdLengthOffset = 43;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr unsigned char kHostNameType = 0;
// A DNS name is at most 255 bytes; the field is two bytes wide only by the list's format.
constexpr std::size_t kMaxHostNameLength = 255;

std::size_t bigEndian16(const unsigned char* at) {
    return (static_cast<std::size_t>(at[0]) << 8) | at[1];
}

// Moves position past a field of lengthSize bytes and the bytes it counts, when both fit.
void skipField(const unsigned char* data, std::size_t count, std::size_t& position,
               std::size_t lengthSize) {
    if (position > count || count - position < lengthSize) {
        return;
    }
    const std::size_t length = lengthSize == 1 ? data[position] : bigEndian16(data + position);
    const std::size_t next = position + lengthSize + length;
    if (next <= count) {
        position = next;
    }
}

} // namespace

std::size_t findExtensionsOffset(const unsigned char* data, std::size_t count) {
    std::size_t position = kSessionIdLengthOffset;
    skipField(data, count, position, 1); // session id
    skipField(data, count, position, 2); // cipher suites
    skipField(data, count, position, 1); // compression methods
    if (position > count || count - position < 2) {
        return 0;
    }
    if (position + 2 + bigEndian16(data + position) > count) {
        return 0;
    }
    return position;
}

std::size_t findExtensionByType(const unsigned char* block, std::size_t count, std::uint16_t type) {
    if (count < 2) {
        return 0;
    }
    const std::size_t length = bigEndian16(block);
    std::size_t position = 2;
    for (;;) {
        // The bound on count too: the block's own length field is not trusted.
        if (position + 4 >= length || position + 4 > count) {
            return 0;
        }
        const std::size_t extensionLength = bigEndian16(block + position + 2);
        if (position + extensionLength > length) {
            return 0;
        }
        if (bigEndian16(block + position) == type) {
            return position;
        }
        position += 4 + extensionLength;
    }
}

int isSSL(const char* data, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (bytes == nullptr || count < kRecordHeaderSize) {
        return kTooFewBytes;
    }
    if (bytes[0] != kHandshakeRecord || bytes[1] != 3 || bytes[2] > 3) {
        return kNotTLSHandshake;
    }
    if (count < kRecordHeaderSize + 1) {
        return kTooFewBytes;
    }
    if (bytes[5] != kClientHello) {
        return kNotTLSHandshake;
    }
    if (kRecordHeaderSize + bigEndian16(bytes + 3) > count) {
        return kTooFewBytes;
    }
    const std::size_t extensions = findExtensionsOffset(bytes, count);
    if (extensions == 0) {
        return kClientHelloWithoutServerName;
    }
    if (findExtensionByType(bytes + extensions, count - extensions, kServerNameExtension) == 0) {
        return kClientHelloWithoutServerName;
    }
    return kClientHelloWithServerName;
}

std::string getSNI(const char* data, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (isSSL(data, count) != kClientHelloWithServerName) {
        return {};
    }
    const std::size_t extensions = findExtensionsOffset(bytes, count);
    const std::size_t at = extensions + findExtensionByType(bytes + extensions, count - extensions,
                                                            kServerNameExtension);
    // The extension: type, length n, then n bytes of data, all within count.
    const std::size_t dataStart = at + 4;
    const std::size_t dataLength = bigEndian16(bytes + at + 2);
    if (dataStart + dataLength > count || dataLength < 2) {
        return {};
    }
    // Its data: the list's length, then the first entry: type, name length, name.
    const std::size_t listLength = bigEndian16(bytes + dataStart);
    if (2 + listLength > dataLength || listLength < 3) {
        return {};
    }
    if (bytes[dataStart + 2] != kHostNameType) {
        return {};
    }
    const std::size_t nameLength = bigEndian16(bytes + dataStart + 3);
    if (nameLength == 0 || nameLength > kMaxHostNameLength || 3 + nameLength > listLength) {
        return {};
    }
    return std::string(data + dataStart + 5, nameLength);
}

} // namespace ZTK
