// Classifying the first bytes of a connection as a TLS ClientHello.

#include "web/engine/tls_hello.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string bigEndian(std::size_t value, int bytes) {
    std::string text;
    for (int i = bytes - 1; i >= 0; --i) {
        text += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return text;
}

// A ClientHello record; extensions are given whole (type, length, data), or none at all.
std::string clientHello(const std::string& extensions, bool withExtensions = true) {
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

std::string serverName(const std::string& host) {
    const std::string data =
        bigEndian(host.size() + 3, 2) + std::string{0} + bigEndian(host.size(), 2) + host;
    return bigEndian(0, 2) + bigEndian(data.size(), 2) + data;
}

std::string otherExtension() {
    return bigEndian(23, 2) + bigEndian(0, 2);
}

struct ClassifyCase {
    const char* name;
    std::string bytes;
    int classification;
};

TEST(TLSHelloTest, ClassifiesFirstBytes) {
    const std::string hello = clientHello(otherExtension() + serverName("example.com"));
    const std::vector<ClassifyCase> cases = {
        {"empty", "", ZTK::kTooFewBytes},
        {"record header only", std::string{22, 3, 1, 0, 40}, ZTK::kTooFewBytes},
        {"ServerHello", std::string{22, 3, 1, 0, 40, 2}, ZTK::kNotTLSHandshake},
        {"not a handshake record", std::string{23, 3, 1, 0, 40, 1}, ZTK::kNotTLSHandshake},
        {"version byte too high", std::string{22, 3, 4, 0, 40, 1}, ZTK::kNotTLSHandshake},
        {"HTTP", "GET / HTTP/1.1\r\n", ZTK::kNotTLSHandshake},
        {"announces more than came", hello.substr(0, hello.size() - 1), ZTK::kTooFewBytes},
        {"with a server name", hello, ZTK::kClientHelloWithServerName},
        {"other extension only", clientHello(otherExtension()), ZTK::kClientHelloWithoutServerName},
        {"no extensions", clientHello("", false), ZTK::kClientHelloWithoutServerName},
        {"record length 0", std::string{22, 3, 1, 0, 0, 1}, ZTK::kClientHelloWithoutServerName},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the bytes, so that a read past them is caught by the sanitizer.
        const std::vector<char> copy(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(ZTK::isSSL(copy.data(), copy.size()), c.classification);
    }
}

TEST(TLSHelloTest, LengthsThatRunPastTheBlockAreNotFollowed) {
    std::string hello = clientHello(serverName("example.com"));
    // Every byte of the body in turn set to 0xFF: no read past the bytes, whatever they claim.
    for (std::size_t at = 5; at < hello.size(); ++at) {
        std::string mutated = hello;
        mutated[at] = static_cast<char>(0xFF);
        const std::vector<char> copy(mutated.begin(), mutated.end());
        const int classification = ZTK::isSSL(copy.data(), copy.size());
        EXPECT_GE(classification, 0);
        EXPECT_LE(classification, 3);
    }
}

} // namespace
