// ClientHellos of real clients, captured at test time: a listener on the loopback reads a
// client's first TLS record and closes the connection before any answer. The clients are
// OpenSSL's (in process), curl and, where installed, chromium; each names the server given.
// Test code only.
#pragma once

#include "platform/testsupport/program_run.h"
#include "web/engine/tls/tls_hello.h"

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace enginetest {

inline constexpr const char* kCapturedServerName = "good.test";

// The first record the client sent, read until it is whole; nullopt when the client sent none
// within a minute. `client` is started with the port to connect to.
inline std::optional<std::string> captureHello(const std::function<void(std::uint16_t)>& client) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return std::nullopt;
    }
    std::thread running(client, ntohs(address.sin_port));
    std::optional<std::string> hello;
    pollfd waiting{listener, POLLIN, 0};
    // A client's own start (chromium's above all) is slow on a busy machine; a client that never
    // connects ends this wait, as it ends itself within 30 s.
    if (::poll(&waiting, 1, 60'000) == 1) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string bytes;
        pollfd reading{connection, POLLIN, 0};
        while (ZTK::isSSL(bytes.data(), bytes.size()) == ZTK::kTooFewBytes &&
               ::poll(&reading, 1, 30'000) == 1) {
            char block[4096];
            const ssize_t got = ::read(connection, block, sizeof block);
            if (got <= 0) {
                break;
            }
            bytes.append(block, static_cast<std::size_t>(got));
        }
        if (!bytes.empty()) {
            hello = bytes;
        }
        ::close(connection);
    }
    ::close(listener);
    running.join();
    return hello;
}

inline void openSSLClient(std::uint16_t port) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, kCapturedServerName);
        SSL_connect(ssl); // fails: the listener closes after the hello
    }
    ::close(fd);
    SSL_free(ssl);
    SSL_CTX_free(context);
}

inline std::string resolveRule(std::uint16_t port) {
    return std::string(kCapturedServerName) + ":" + std::to_string(port) + ":127.0.0.1";
}

inline std::string targetUrl(std::uint16_t port) {
    return std::string("https://") + kCapturedServerName + ":" + std::to_string(port) + "/";
}

inline void curlClient(std::uint16_t port) {
    tavrel::testing::runProgram({"/usr/bin/curl", "-sk", "--max-time", "10", "--resolve",
                                 resolveRule(port), targetUrl(port)},
                                std::chrono::seconds(15));
}

// The installed chromium, or empty.
inline std::string chromiumPath() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return {};
}

inline void chromiumClient(std::uint16_t port) {
    const std::string profile = "/tmp/tls-hello-chromium-" + std::to_string(::getpid());
    tavrel::testing::runProgram(
        {chromiumPath(), "--headless", "--no-sandbox", "--disable-gpu",
         "--user-data-dir=" + profile,
         "--host-resolver-rules=MAP " + std::string(kCapturedServerName) + " 127.0.0.1",
         "--timeout=5000", "--dump-dom", targetUrl(port)},
        std::chrono::seconds(30));
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
}

} // namespace enginetest
