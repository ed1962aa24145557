// Classifying the first bytes of a connection as a TLS ClientHello and reading its server name,
// on crafted hellos and on hellos of real clients captured at test time.

#include "web/engine/tests/captured_hello.h"
#include "web/engine/tests/tls_records.h"
#include "web/engine/tls/tls_hello.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using enginetest::bigEndian;
using enginetest::clientHello;
using enginetest::otherExtension;
using enginetest::serverName;
using enginetest::serverNameFields;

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

struct NameCase {
    const char* name;
    std::string bytes;
    int classification;
    std::string serverName;
};

// Exactly the bytes, so that a read past them is caught by the sanitizer.
int classify(const std::string& bytes) {
    const std::vector<char> copy(bytes.begin(), bytes.end());
    return ZTK::isSSL(copy.data(), copy.size());
}

std::string nameOf(const std::string& bytes) {
    const std::vector<char> copy(bytes.begin(), bytes.end());
    return ZTK::getSNI(copy.data(), copy.size());
}

TEST(TLSHelloTest, ReadsTheServerNameOnlyWhereItsLengthsAgree) {
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    const std::string farTooLong(300, 'a');
    const std::vector<NameCase> cases = {
        {"record header only", std::string{22, 3, 1, 0, 40}, ZTK::kTooFewBytes, ""},
        {"ServerHello", std::string{22, 3, 3, 0, 40, 2}, ZTK::kNotTLSHandshake, ""},
        {"no extensions", clientHello("", false), ZTK::kClientHelloWithoutServerName, ""},
        {"a name", clientHello(serverName("good.test")), ZTK::kClientHelloWithServerName,
         "good.test"},
        {"after other extensions",
         clientHello(otherExtension() + otherExtension() + serverName("good.test")),
         ZTK::kClientHelloWithServerName, "good.test"},
        {"name length 0", clientHello(serverName("")), ZTK::kClientHelloWithServerName, ""},
        {"name length 255", clientHello(serverName(longest)), ZTK::kClientHelloWithServerName,
         longest},
        {"name length 256", clientHello(serverName(tooLong)), ZTK::kClientHelloWithServerName, ""},
        // Its low byte alone would read 44 bytes of it: a name the server never sees.
        {"name length 300", clientHello(serverName(farTooLong)), ZTK::kClientHelloWithServerName,
         ""},
        {"name type 1", clientHello(serverNameFields(12, 1, 9, "good.test")),
         ZTK::kClientHelloWithServerName, ""},
        {"list longer than the extension", clientHello(serverNameFields(40, 0, 9, "good.test")),
         ZTK::kClientHelloWithServerName, ""},
        {"list too short for an entry", clientHello(serverNameFields(2, 0, 9, "good.test")),
         ZTK::kClientHelloWithServerName, ""},
        {"name longer than the list", clientHello(serverNameFields(12, 0, 10, "good.test\0")),
         ZTK::kClientHelloWithServerName, ""},
        {"empty extension", clientHello(bigEndian(0, 2) + bigEndian(0, 2) + otherExtension()),
         ZTK::kClientHelloWithServerName, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.bytes), c.classification);
        EXPECT_EQ(nameOf(c.bytes), c.serverName);
    }
}

// A hello cut short at any byte is not yet a hello, and names nothing.
void expectWholeOnlyWhenComplete(const std::string& hello, const std::string& serverName) {
    for (std::size_t cut = 0; cut < hello.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(classify(hello.substr(0, cut)), ZTK::kTooFewBytes);
        EXPECT_EQ(nameOf(hello.substr(0, cut)), "");
    }
    EXPECT_EQ(classify(hello), ZTK::kClientHelloWithServerName);
    EXPECT_EQ(nameOf(hello), serverName);
}

TEST(TLSHelloTest, CutAtEveryByteACraftedHelloWaits) {
    expectWholeOnlyWhenComplete(clientHello(otherExtension() + serverName("good.test")),
                                "good.test");
}

struct CapturedCase {
    const char* client;
    void (*start)(std::uint16_t port);
};

TEST(TLSHelloTest, HellosOfRealClientsNameTheirServer) {
    std::vector<CapturedCase> clients = {{"OpenSSL", enginetest::openSSLClient},
                                         {"curl", enginetest::curlClient}};
    if (!enginetest::chromiumPath().empty()) {
        clients.push_back({"chromium", enginetest::chromiumClient});
    }
    for (const CapturedCase& c : clients) {
        SCOPED_TRACE(c.client);
        const std::optional<std::string> hello = enginetest::captureHello(c.start);
        ASSERT_TRUE(hello.has_value());
        expectWholeOnlyWhenComplete(*hello, enginetest::kCapturedServerName);
    }
}

} // namespace
