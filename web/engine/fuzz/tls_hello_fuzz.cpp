// Fuzzes ZTK::isSSL and ZTK::getSNI on exactly the bytes given (the corpus holds hellos of real
// clients), and on a ClientHello with a server name that the input mutates (byte positions and
// values) and cuts: no read past the count (the sanitizer watches the copy's end), an answer
// from 0 to 3, and a name only from a hello with one, at most 255 bytes, taken from the bytes.

#include "web/engine/tls/tls_hello.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void classify(const std::string& bytes) {
    const std::vector<char> copy(bytes.begin(), bytes.end());
    const int classification = ZTK::isSSL(copy.data(), copy.size());
    check(classification >= 0 && classification <= 3);
    const std::string name = ZTK::getSNI(copy.data(), copy.size());
    check(name.empty() || classification == ZTK::kClientHelloWithServerName);
    check(name.size() <= 255 && bytes.find(name) != std::string::npos);
}

std::string clientHello() {
    const std::string host = "www.example.com";
    std::string extension = {0,
                             0,
                             0,
                             static_cast<char>(host.size() + 5),
                             0,
                             static_cast<char>(host.size() + 3),
                             0,
                             0,
                             static_cast<char>(host.size())};
    extension += host;
    std::string body = std::string{3, 3} + std::string(32, 'r') + std::string{0} +
                       std::string{0, 2, 0x13, 0x01} + std::string{1, 0};
    body += std::string{0, static_cast<char>(extension.size())} + extension;
    std::string hello = std::string{1, 0, 0, static_cast<char>(body.size())} + body;
    return std::string{22, 3, 1, 0, static_cast<char>(hello.size())} + hello;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    classify(raw);
    static const std::string hello = clientHello();
    std::string mutated = hello;
    for (std::size_t at = 0; at + 1 < size; at += 2) {
        mutated[data[at] % mutated.size()] = static_cast<char>(data[at + 1]);
    }
    const std::size_t cut = size == 0 ? mutated.size() : data[0] % (mutated.size() + 1);
    classify(mutated.substr(0, cut));
    classify(mutated);
    return 0;
}
