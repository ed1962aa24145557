// TLS records crafted for the engine's tests: ClientHellos with the extensions given, server_name
// extensions whose fields may disagree with each other. Test code only.
#pragma once

#include <cstddef>
#include <string>

namespace enginetest {

inline std::string bigEndian(std::size_t value, int bytes) {
    std::string text;
    for (int i = bytes - 1; i >= 0; --i) {
        text += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return text;
}

// A ClientHello record; extensions are given whole (type, length, data), or none at all.
inline std::string clientHello(const std::string& extensions, bool withExtensions = true) {
    std::string body = std::string{3, 3} + std::string(32, 'r'); // version, random
    body += std::string{0};                                      // session id
    body += bigEndian(2, 2) + std::string{0x13, 0x01};           // one cipher suite
    body += std::string{1, 0};                                   // one compression method
    if (withExtensions) {
        body += bigEndian(extensions.size(), 2) + extensions;
    }
    const std::string handshake = std::string{1} + bigEndian(body.size(), 3) + body;
    return std::string{22, 3, 1} + bigEndian(handshake.size(), 2) + handshake;
}

inline std::string serverName(const std::string& host) {
    const std::string data =
        bigEndian(host.size() + 3, 2) + std::string{0} + bigEndian(host.size(), 2) + host;
    return bigEndian(0, 2) + bigEndian(data.size(), 2) + data;
}

// A server_name extension whose fields are given one by one, so that they may disagree.
inline std::string serverNameFields(std::size_t listLength, char nameType, std::size_t nameLength,
                                    const std::string& name) {
    const std::string data =
        bigEndian(listLength, 2) + std::string{nameType} + bigEndian(nameLength, 2) + name;
    return bigEndian(0, 2) + bigEndian(data.size(), 2) + data;
}

inline std::string otherExtension() {
    return bigEndian(23, 2) + bigEndian(0, 2);
}

} // namespace enginetest
