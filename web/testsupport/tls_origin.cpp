/*
 * Runs a small HTTPS server inside the calling process. The constructor builds an authority, then
 * a key, certificate and context for each name, opens the listening socket and starts the accept
 * thread last. That thread gives each connection its own thread, which shakes hands, reads one
 * request head, sends one answer and closes. The contexts and the body size stay fixed once the
 * accept thread runs, so they are read without a lock, while the socket list and the recorded
 * names each have their own mutex. The destructor stops accepting first, then ends and joins the
 * connection threads.
 */
#include "web/testsupport/tls_origin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavrel::web::testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// A handshake that does not finish, or a client that stops reading, ends its connection.
constexpr int kSocketTimeoutSeconds = 20;
// A whole number of the pattern's 26 letters, so that blocks follow on from each other.
constexpr std::size_t kPatternBlock = 26 * 2520;
// Sent as "Content-Length: 1024" followed by 1024 times 'x'.
constexpr std::size_t kSmallBody = 1024;

std::string smallResponse() {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSmallBody) +
           "\r\nConnection: close\r\n\r\n" + std::string(kSmallBody, 'x');
}

// Turns a failed step into a std::runtime_error naming it, such as "TLS origin: listen".
void require(bool done, const char* what) {
    if (!done) {
        throw std::runtime_error(std::string("TLS origin: ") + what);
    }
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key, so that key must be set before this call. X509_add_ext stores a copy,
// which is why the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for commonName with key, signed by the issuer (itself when null).
Certificate makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuerKey, long serial) {
    Certificate certificate(X509_new());
    X509* made = certificate.get();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
    // Validity starts an hour in the past, so a client whose clock runs slightly behind still
    // accepts the certificate. It ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made), 7 * 86400);
    X509_set_pubkey(made, key);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject must be
    // filled in before this point.
    X509* signer = issuer != nullptr ? issuer : made;
    X509_set_issuer_name(made, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(made, signer, NID_ext_key_usage, "serverAuth");
        addExtension(made, signer, NID_subject_alt_name, "DNS:" + commonName);
    }
    addExtension(made, signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature's length, or 0 on failure.
    require(X509_sign(made, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return certificate;
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation");
    return key;
}

// Loops until all the bytes are accepted, and returns false on the first failure, including a send
// timeout. A count of 0 succeeds without a write.
bool writeAll(SSL* ssl, const char* data, std::size_t count) {
    while (count != 0) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl, data, count, &written) != 1) {
            return false;
        }
        data += written;
        count -= written;
    }
    return true;
}

} // namespace

// Declared public in the class so that chooseCertificate, a free function, can cast its argument
// to it.
struct TlsOrigin::Impl {
    Key caKey;
    Certificate ca;
    // One context per name, and the first one as the default of every handshake.
    std::map<std::string, Context> contexts;
    std::vector<Key> keys;
    std::vector<Certificate> certificates;
    std::uint64_t bigSize = 0;
    int listener = -1;
    // Read end first, write end second; one byte written to it wakes acceptLoop out of poll.
    int stopPipe[2] = {-1, -1};
    std::thread acceptor;
    // Guards open and connections; the names seen are under the separate TlsOrigin::mutex_.
    std::mutex mutex;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> connections;
    // Descriptors whose serve call has not ended yet, handshakes in progress included.
    std::vector<int> open;
};

namespace {

// OpenSSL calls this during SSL_accept. An exact match swaps in that name's context; an absent or
// unknown name keeps the default certificate and the handshake goes on, leaving the client to
// judge the mismatch.
int chooseCertificate(SSL* ssl, int*, void* arg) {
    auto* impl = static_cast<TlsOrigin::Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) {
        if (const auto found = impl->contexts.find(name); found != impl->contexts.end()) {
            SSL_set_SSL_CTX(ssl, found->second.get());
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

TlsOrigin::TlsOrigin(const std::string& address, std::uint16_t port,
                     const std::vector<std::string>& names, std::uint64_t bigSize)
    : impl_(std::make_unique<Impl>()) {
    require(!names.empty(), "no server name");
    impl_->bigSize = bigSize;
    impl_->caKey = newKey();
    impl_->ca = makeCertificate("Tavrel Test CA", impl_->caKey.get(), nullptr, nullptr, 1);
    long serial = 2;
    for (const std::string& name : names) {
        Key key = newKey();
        Certificate certificate =
            makeCertificate(name, key.get(), impl_->ca.get(), impl_->caKey.get(), serial++);
        Context context(SSL_CTX_new(TLS_server_method()));
        require(context != nullptr, "context");
        require(SSL_CTX_use_certificate(context.get(), certificate.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1,
                "certificate");
        // Each context gets the callback, since the map's order decides which one serve starts
        // with. The argument stays valid because Impl lives on the heap until the destructor has
        // joined the threads.
        SSL_CTX_set_tlsext_servername_callback(context.get(), chooseCertificate);
        SSL_CTX_set_tlsext_servername_arg(context.get(), impl_.get());
        // A repeated name keeps the context made first.
        impl_->contexts.emplace(name, std::move(context));
        impl_->keys.push_back(std::move(key));
        impl_->certificates.push_back(std::move(certificate));
    }
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    require(::inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1, "address");
    require(::bind(impl_->listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                ::listen(impl_->listener, 128) == 0,
            "listen");
    // The pipe must exist before the thread starts, as acceptLoop polls it at once. Listening has
    // begun by then too, so clients can connect as soon as the constructor returns.
    require(::pipe2(impl_->stopPipe, O_CLOEXEC) == 0, "pipe");
    impl_->acceptor = std::thread([this] { acceptLoop(); });
}

TlsOrigin::~TlsOrigin() {
    static_cast<void>(::write(impl_->stopPipe[1], "s", 1));
    // Once the acceptor is joined, no connection can be added, so the shutdown loop misses none
    // and connections can be walked without the lock.
    impl_->acceptor.join();
    {
        // Shutting the sockets down makes blocked reads and writes return. The lock is released
        // before the joins because serve takes it to finish; holding it would deadlock.
        std::lock_guard lock(impl_->mutex);
        for (const int fd : impl_->open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& connection : impl_->connections) {
        connection.join();
    }
    ::close(impl_->listener);
    ::close(impl_->stopPipe[0]);
    ::close(impl_->stopPipe[1]);
}

std::string TlsOrigin::caPem() const {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, impl_->ca.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    // The data pointer refers to memory owned by the BIO, so it is copied before BIO_free.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return pem;
}

bool TlsOrigin::writeCa(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const std::string pem = caPem();
    const bool written = std::fwrite(pem.data(), 1, pem.size(), file) == pem.size();
    // fclose comes first in the expression so that the file is closed even after a short write; it
    // also reports errors from flushing buffered data.
    return std::fclose(file) == 0 && written;
}

std::string TlsOrigin::response(const std::string& path) const {
    if (path == "/small") {
        return smallResponse();
    }
    if (path != "/big") {
        return kTlsOriginPage;
    }
    // Must stay byte for byte what serve sends for "/big". The whole body is held in memory here,
    // whereas serve sends it in blocks.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(impl_->bigSize) +
                       "\r\nConnection: close\r\n\r\n";
    std::string body(impl_->bigSize, '\0');
    for (std::size_t at = 0; at < body.size(); ++at) {
        body[at] = static_cast<char>('a' + at % 26);
    }
    return head + body;
}

int TlsOrigin::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->open.size());
}

std::vector<std::string> TlsOrigin::namesSeen() const {
    std::lock_guard lock(mutex_);
    return names_;
}

void TlsOrigin::acceptLoop() {
    for (;;) {
        pollfd waiting[2] = {{impl_->listener, POLLIN, 0}, {impl_->stopPipe[0], POLLIN, 0}};
        // The stop pipe is checked before accepting, so a stop wins over a waiting client.
        if (::poll(waiting, 2, -1) < 0 || waiting[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        ++accepted_;
        // The limit applies to each single read or write on the socket, so a slow but steady
        // client may stay longer than 20 seconds.
        const timeval timeout{kSocketTimeoutSeconds, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        std::lock_guard lock(impl_->mutex);
        // Listed before its thread starts, so serve always finds its entry to erase.
        impl_->open.push_back(connection);
        impl_->connections.emplace_back([this, connection] { serve(connection); });
    }
}

void TlsOrigin::serve(int connection) {
    // The default is the name that sorts first, not the one passed first: for "b.test", "a.test"
    // it is "a.test".
    SSL* ssl = SSL_new(impl_->contexts.begin()->second.get());
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex_);
            // Recorded only after a completed handshake, with an empty string when the client sent
            // no name.
            names_.emplace_back(name != nullptr ? name : "");
        }
        std::string head;
        char buffer[4096];
        // Searches the whole head each time, so a blank line split across two reads is still
        // found. The size check stops a head that never ends.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
                break;
            }
            head.append(buffer, got);
        }
        // For "GET /big HTTP/1.1" the spaces are at 3 and 8, giving the four characters "/big". A
        // query string stays part of the path, so "/big?x" gets the default page.
        const std::size_t pathStart = head.find(' ');
        const std::size_t pathEnd = head.find(' ', pathStart + 1);
        const std::string path = pathStart == std::string::npos || pathEnd == std::string::npos
                                     ? "/"
                                     : head.substr(pathStart + 1, pathEnd - pathStart - 1);
        // A head cut off by a close, a timeout or the size limit gets no answer.
        if (head.find("\r\n\r\n") != std::string::npos) {
            if (path == "/big") {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(impl_->bigSize) +
                    "\r\nConnection: close\r\n\r\n";
                std::string block(kPatternBlock, '\0');
                for (std::size_t at = 0; at < block.size(); ++at) {
                    block[at] = static_cast<char>('a' + at % 26);
                }
                bool sending = writeAll(ssl, answer.data(), answer.size());
                // With a size of 65522, one full block of 65520 bytes goes out, then "ab", which
                // continues the pattern after 'z'. A size of 0 sends the head alone.
                for (std::uint64_t left = impl_->bigSize; sending && left != 0;) {
                    const std::size_t size =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                    sending = writeAll(ssl, block.data(), size);
                    left -= size;
                }
            } else {
                const std::string answer = path == "/small" ? smallResponse() : kTlsOriginPage;
                writeAll(ssl, answer.data(), answer.size());
            }
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    std::lock_guard lock(impl_->mutex);
    // SSL_free leaves the descriptor open, so it is closed here. Erasing and closing under one
    // lock keeps the destructor from shutting down a number the system has already reused.
    std::erase(impl_->open, connection);
    ::close(connection);
}

} // namespace tavrel::web::testing
