#include "autoupdate/testserver/update_test_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::updateserver {
namespace {

// Checked before each read of up to 4096 bytes, so a header may reach 16384 + 4096 = 20480 bytes
// before it is turned down.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Connections served at the same time; acceptLoop closes a further one at once, without an answer.
constexpr std::size_t kConnectionLimit = 64;
// A client that says nothing for this long loses its connection.
constexpr int kIdleMilliseconds = 30'000;

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string base64(const std::string& bytes) {
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL, hence the
    // extra byte: 4 input bytes need 4 * 2 + 1 = 9. The resize below drops the NUL and leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Encodes the wanted pair and compares whole header values instead of decoding the client's, so
// the scheme must be spelled exactly "Basic" with one space after it. A missing header does not
// match.
bool matchesBasic(const std::optional<std::string>& header, const BasicCredentials& wanted) {
    return header && *header == "Basic " + base64(wanted.user + ":" + wanted.password);
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int index = 0; index < length; ++index) {
        // High half first, so the byte 0x5f becomes "5f". Digest hashes are computed over this
        // lower-case text, so the letter case matters.
        hex.push_back(kHex[digest[index] >> 4]);
        hex.push_back(kHex[digest[index] & 15]);
    }
    return hex;
}

// Realm and nonce go into the challenge that answer() sends and into the hash that matchesDigest()
// computes; both must use the same constants or no client could match.
constexpr const char* kDigestRealm = "update server";
constexpr const char* kDigestNonce = "5f1d0c9a2b7e4d3c";

// A Digest (MD5) Authorization of a GET that answers our fixed challenge with these
// credentials (RFC 7616, with or without qop=auth).
bool matchesDigest(const std::optional<std::string>& header, const BasicCredentials& wanted) {
    if (!header || !header->starts_with("Digest ")) {
        return false;
    }
    // Parameters by lower-cased name. Reading an absent one through [] yields an empty string, so
    // an incomplete header ends in a failed comparison, not an error.
    std::map<std::string, std::string> fields;
    std::string_view rest = std::string_view(*header).substr(7);
    while (!rest.empty()) {
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) {
            break;
        }
        std::string name(rest.substr(0, equals));
        // What is left of the previous parameter starts with its comma: after "qop=auth,
        // nc=00000001" gives up "auth", the next name is read as ", nc" and trimmed to "nc".
        name.erase(0, name.find_first_not_of(" ,"));
        rest.remove_prefix(equals + 1);
        std::string value;
        // A quoted value runs to its closing quote, so commas and equals signs inside it, as in a
        // uri with a query, do not split it. Without a closing quote the rest of the header is the
        // value.
        if (!rest.empty() && rest.front() == '"') {
            const std::size_t close = rest.find('"', 1);
            value = std::string(rest.substr(1, close - 1));
            rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
        } else {
            const std::size_t comma = rest.find(',');
            value = std::string(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
        }
        fields[lower(name)] = value;
    }
    const std::string ha1 = md5Hex(wanted.user + ":" + kDigestRealm + ":" + wanted.password);
    const std::string ha2 = md5Hex("GET:" + fields["uri"]);
    // With qop the client also hashes its counter and its own nonce; without it the shorter form
    // applies. The presence test must come before fields["qop"] is read, as that access would
    // insert the key.
    const std::string expected = fields.count("qop") != 0
                                     ? md5Hex(ha1 + ":" + kDigestNonce + ":" + fields["nc"] + ":" +
                                              fields["cnonce"] + ":" + fields["qop"] + ":" + ha2)
                                     : md5Hex(ha1 + ":" + kDigestNonce + ":" + ha2);
    return fields["username"] == wanted.user && fields["nonce"] == kDigestNonce &&
           fields["response"] == expected;
}

// One accepted socket, plain or TLS; every wait also watches the server's stop descriptor.
class Channel {
  public:
    // Takes ownership of fd and ssl, which the destructor releases; stopFd stays the server's. A
    // null ssl means plain HTTP.
    Channel(int fd, int stopFd, SSL* ssl) : fd_(fd), stopFd_(stopFd), ssl_(ssl) {}
    ~Channel() {
        if (ssl_ != nullptr) {
            // Sends the TLS close notice while the socket is still open, so the peer can tell an
            // orderly end from a cut connection.
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return fd_; }

    // True when the descriptor is readable within the time; false on stop or time-out.
    bool waitReadable(int milliseconds) {
        // OpenSSL may already hold decrypted bytes from an earlier record. The socket does not
        // show them, so poll could wait for data that has in fact arrived.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
            return true;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, milliseconds);
        // Stop wins over waiting data. Hang-up and error flags count as readable too, so that the
        // following read reports them.
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }

    // Bytes read, 0 at the end, -1 on failure, stop or time-out.
    long receive(char* buffer, std::size_t length) {
        if (!waitReadable(kIdleMilliseconds)) {
            return -1;
        }
        if (ssl_ != nullptr) {
            const int got = SSL_read(ssl_, buffer, static_cast<int>(length));
            // Only the peer's TLS close notice counts as the end; every other result of zero or
            // less is a failure.
            return got > 0 ? got : (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        const ssize_t got = recv(fd_, buffer, length, 0);
        return got;
    }

    bool sendAll(const char* bytes, std::size_t length) {
        while (length > 0) {
            long sent = 0;
            if (ssl_ != nullptr) {
                // SSL_write takes an int length, so one call gets at most 1 MiB and the loop sends
                // the rest.
                sent = SSL_write(ssl_, bytes,
                                 static_cast<int>(std::min<std::size_t>(length, 1 << 20)));
            } else {
                // MSG_NOSIGNAL turns a write to a peer that has left into an error return;
                // otherwise SIGPIPE would by default end the whole process.
                sent = send(fd_, bytes, length, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
            }
            if (sent <= 0) {
                return false;
            }
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    bool sendAll(const std::string& text) { return sendAll(text.data(), text.size()); }

    // Holds the connection open without answering until the peer leaves or the server stops.
    void stall() {
        char scratch[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            // After EINTR both revents are still the zeros they were set to, so the checks below
            // fall through and the wait starts again.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            // Arriving bytes must be drained, or poll would return at once on every turn. Zero
            // means that the peer closed its side.
            if (fds[0].revents != 0 && recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
                return;
            }
        }
    }

  private:
    int fd_;
    int stopFd_;
    SSL* ssl_;
};

struct ParsedRequest {
    // serveConnection fills in the connection number after parsing, before the request enters the
    // log.
    LoggedRequest logged;
    bool keepAlive = false;
};

// Reads one request header; none at the end of the connection or when it is too long.
std::optional<ParsedRequest> readRequest(Channel& channel, std::string& pending) {
    std::size_t end = std::string::npos;
    // pending outlives the call: a read may bring the end of one header together with the start of
    // the next, so the buffer is searched before the socket is asked for more.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kHeaderLimit) {
            return std::nullopt;
        }
        char buffer[4096];
        const long got = channel.receive(buffer, sizeof buffer);
        if (got <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream lines(pending.substr(0, end));
    // Removes the header and its 4-byte blank-line mark, and keeps whatever follows for the next
    // call.
    pending.erase(0, end + 4);
    ParsedRequest request;
    std::string line;
    std::getline(lines, line);
    // getline cuts at the line feed only, leaving the carriage return. The last line has neither,
    // because the text was cut before the closing mark, so the character is tested and not
    // assumed.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::istringstream first(line);
    std::string version;
    first >> request.logged.method >> request.logged.target >> version;
    if (request.logged.method.empty() || request.logged.target.empty()) {
        return std::nullopt;
    }
    request.keepAlive = version == "HTTP/1.1";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.logged.headers.emplace_back(line.substr(0, colon), value);
    }
    if (const auto connection = request.logged.header("Connection")) {
        const std::string word = lower(*connection);
        // HTTP/1.1 persists unless told "close", while older versions persist only when told
        // "keep-alive". So HTTP/1.0 with "Keep-Alive" stays open, and HTTP/1.1 with "close" does
        // not.
        request.keepAlive = word == "keep-alive" || (request.keepAlive && word != "close");
    }
    return request;
}

std::string reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    // Also reached by the 400, 403 and 502 sent below and by scripted codes without a case;
    // clients go by the number, not the phrase.
    default:
        return "Status";
    }
}

// extra holds complete header lines, each with its own line ending, or nothing. The length must
// equal the bytes sent after the head, or a client on a kept connection would lose its place.
std::string statusHead(int status, const std::string& extra, std::size_t length, bool keepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    head += extra;
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return head + "\r\n";
}

// A body to send: a scripted text, or a served file read slice by slice (files may be large).
struct BodySource {
    std::string text;
    // Negative means that text is the body; otherwise the file is, and the destructor closes it.
    int fd = -1;
    std::size_t size = 0;

    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    ~BodySource() {
        if (fd >= 0) {
            close(fd);
        }
    }

    // The bytes [offset, offset + length), or nullptr on a read failure.
    const char* slice(std::size_t offset, std::size_t length, std::vector<char>& scratch) const {
        if (fd < 0) {
            return text.data() + offset;
        }
        scratch.resize(length);
        for (std::size_t done = 0; done < length;) {
            const ssize_t got =
                pread(fd, scratch.data() + done, length - done, static_cast<off_t>(offset + done));
            // Zero means that the file ended before the size taken when it was opened. That counts
            // as failure, since the promised length can no longer be met.
            if (got <= 0) {
                return nullptr;
            }
            done += static_cast<std::size_t>(got);
        }
        return scratch.data();
    }
};

bool openFile(const std::string& path, BodySource& source) {
    // The descriptor goes into source at once, so its destructor closes it even when a check below
    // fails. Opening a directory for reading succeeds, which is why the file type is tested as
    // well.
    source.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (source.fd < 0 || fstat(source.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    source.size = static_cast<std::size_t>(status.st_size);
    return true;
}

// The percent escapes of a path replaced by their bytes, as servers read request paths; the
// path as sent when an escape is malformed or stands for a NUL.
std::string percentDecoded(const std::string& path) {
    std::string decoded;
    for (std::size_t index = 0; index < path.size(); ++index) {
        if (path[index] != '%') {
            decoded.push_back(path[index]);
            continue;
        }
        unsigned value = 0;
        // Both digits must be there, so "%4" at the end returns the path unchanged, while "%41"
        // becomes "A". The isxdigit tests are needed because sscanf would also accept a blank or a
        // sign in front of a single digit.
        if (index + 2 >= path.size() ||
            std::sscanf(path.substr(index + 1, 2).c_str(), "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(path[index + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(path[index + 2])) || value == 0) {
            return path;
        }
        decoded.push_back(static_cast<char>(value));
        // Skips the two digits; the loop's own step skips the percent sign.
        index += 2;
    }
    return decoded;
}

// The origin-form path of a target, also of an absolute-form one, percent-decoded; the query is
// dropped.
std::string pathOf(const std::string& target) {
    std::string path = target;
    if (const std::size_t scheme = path.find("://"); scheme != std::string::npos) {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return percentDecoded(path.substr(0, path.find('?')));
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

} // namespace

// Header names are compared without regard to case, as HTTP requires; with repeated names the
// first one sent wins.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

struct UpdateTestServer::Impl {
    ServerOptions options;
    int listenFd = -1;
    int stopFd = -1;
    // Null when serving plain HTTP; serveConnection decides by this whether to make a handshake.
    std::unique_ptr<SSL_CTX, ContextFree> tls;
    std::thread acceptor;
    std::mutex lock; // guards scripts, log, connections
    std::map<std::string, PathScript> scripts;
    std::vector<LoggedRequest> log;
    // Finished threads stay in the list until stop() joins them, so its length is not the number
    // of open connections; open holds that.
    std::list<std::thread> connections;
    std::atomic<std::size_t> open{0};
    // Points at the counter inside the owning server object, which must therefore stay in place
    // while the threads run.
    std::atomic<std::uint64_t>* accepted = nullptr;

    void acceptLoop();
    void serveConnection(int fd, std::uint64_t number);
    bool answer(Channel& channel, const ParsedRequest& request);
    bool serveBody(Channel& channel, const BodySource& body, const PathScript& script,
                   bool keepAlive);
    void tunnel(Channel& channel, const std::string& authority);
};

UpdateTestServer::UpdateTestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->accepted = &accepted_;
}

UpdateTestServer::~UpdateTestServer() {
    stop();
}

bool UpdateTestServer::start(std::string* error) {
    // Reads errno, so it has to be called before anything else can change it.
    auto fail = [&](const std::string& what) {
        if (error != nullptr) {
            *error = what + ": " + std::strerror(errno);
        }
        return false;
    };
    if (impl_->options.tls) {
        impl_->tls.reset(SSL_CTX_new(TLS_server_method()));
        BIO* certificates =
            BIO_new_mem_buf(impl_->options.tls->certificatePem.data(),
                            static_cast<int>(impl_->options.tls->certificatePem.size()));
        X509* leaf = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr);
        // The first certificate in the PEM text is the server's own and the rest form its chain.
        // The context takes its own reference to the first, which is then freed here, but takes
        // over each chain certificate, so those must not be freed.
        bool loaded = leaf != nullptr && SSL_CTX_use_certificate(impl_->tls.get(), leaf) == 1;
        X509_free(leaf);
        while (X509* chain = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr)) {
            SSL_CTX_add_extra_chain_cert(impl_->tls.get(), chain);
        }
        BIO_free(certificates);
        BIO* key = BIO_new_mem_buf(impl_->options.tls->keyPem.data(),
                                   static_cast<int>(impl_->options.tls->keyPem.size()));
        EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        loaded = loaded && privateKey != nullptr &&
                 SSL_CTX_use_PrivateKey(impl_->tls.get(), privateKey) == 1;
        EVP_PKEY_free(privateKey);
        BIO_free(key);
        // The chain loop ends on a failed PEM read, which leaves an entry in OpenSSL's error
        // queue. Left there, it could distort a later SSL_get_error on this thread.
        ERR_clear_error();
        if (!loaded) {
            // OpenSSL does not report its failures through errno, so a fitting value is set for
            // fail() to print.
            errno = EINVAL;
            return fail("TLS identity");
        }
    }
    impl_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0) {
        return fail("socket");
    }
    const int on = 1;
    setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(impl_->options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(impl_->listenFd, 64) != 0) {
        return fail("bind");
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the bound
    // socket.
    socklen_t length = sizeof address;
    getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Must exist before the acceptor starts, since that thread polls it from its first turn.
    impl_->stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl_->stopFd < 0) {
        return fail("eventfd");
    }
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
    return true;
}

void UpdateTestServer::stop() {
    // Covers a server that never started and a second call, such as the destructor's after an
    // explicit stop().
    if (!impl_->acceptor.joinable()) {
        return;
    }
    // Nobody reads this value back, so the descriptor stays readable and one write reaches every
    // thread that polls it, now or later.
    const std::uint64_t one = 1;
    (void)!write(impl_->stopFd, &one, sizeof one);
    // The acceptor goes first, so that no connection can be added once the list is taken.
    impl_->acceptor.join();
    std::list<std::thread> connections;
    {
        std::lock_guard guard(impl_->lock);
        // The threads are joined outside the lock, because a connection thread may still need it
        // to log or look up a script; joining with it held could deadlock. The descriptors are
        // closed last, as those threads poll stopFd.
        connections.swap(impl_->connections);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    close(impl_->listenFd);
    close(impl_->stopFd);
}

std::string UpdateTestServer::origin() const {
    return std::string(impl_->options.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier script for the path together with what was left of its status count. The
// key is compared with the decoded path without its query.
void UpdateTestServer::script(const std::string& path, PathScript script) {
    std::lock_guard guard(impl_->lock);
    impl_->scripts[path] = std::move(script);
}

// Returns a copy, so the caller can go through it while connections keep logging.
std::vector<LoggedRequest> UpdateTestServer::requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->log;
}

void UpdateTestServer::clearRequests() {
    std::lock_guard guard(impl_->lock);
    impl_->log.clear();
}

void UpdateTestServer::Impl::acceptLoop() {
    std::uint64_t number = 0;
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Comes before the counting below, so a refused socket neither raises the accepted count
        // nor uses up a connection number.
        if (open.load() >= kConnectionLimit) {
            close(fd);
            continue;
        }
        const int on = 1;
        // Sends small writes at once instead of gathering them, which keeps throttled slices
        // apart.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        accepted->fetch_add(1);
        // Raised here and not in the new thread, so that the next turn of the loop already sees
        // this connection when it checks the limit.
        ++open;
        std::lock_guard guard(lock);
        connections.emplace_back([this, fd, n = ++number] {
            serveConnection(fd, n);
            --open;
        });
    }
}

void UpdateTestServer::Impl::serveConnection(int fd, std::uint64_t number) {
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            // No Channel owns the socket yet, so a failed handshake has to release both by hand;
            // from the Channel onwards every return does it.
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
            return;
        }
    }
    Channel channel(fd, stopFd, ssl);
    std::string pending;
    for (;;) {
        std::optional<ParsedRequest> request = readRequest(channel, pending);
        if (!request) {
            return;
        }
        request->logged.connection = number;
        {
            std::lock_guard guard(lock);
            // Logged before the answer goes out, so a client that has its reply can already find
            // the request in requests().
            log.push_back(request->logged);
        }
        if (!answer(channel, *request) || !request->keepAlive) {
            return;
        }
    }
}

// Returns whether the connection may serve another request. Proxy checks come first, then the
// script's credentials, its status, the faults before a header, and last the body.
bool UpdateTestServer::Impl::answer(Channel& channel, const ParsedRequest& request) {
    const LoggedRequest& logged = request.logged;
    const bool absolute = logged.target.find("://") != std::string::npos;
    const bool connect = logged.method == "CONNECT";
    if ((absolute || connect) && !options.proxy) {
        // The "&& false" sends the reply and then closes, whether or not the sending worked.
        return channel.sendAll(statusHead(400, "", 0, false)) && false;
    }
    if ((absolute || connect) && options.proxyCredentials &&
        !matchesBasic(logged.header("Proxy-Authorization"), *options.proxyCredentials)) {
        return channel.sendAll(statusHead(407,
                                          "Proxy-Authenticate: Basic realm=\"update proxy\"\r\n", 0,
                                          request.keepAlive && !connect)) &&
               !connect;
    }
    if (connect) {
        tunnel(channel, logged.target);
        return false;
    }
    // For an absolute target the host is dropped, so a proxied request is answered from this
    // server's own scripts and folder.
    const std::string path = pathOf(logged.target);
    PathScript script;
    {
        std::lock_guard guard(lock);
        if (auto found = scripts.find(path); found != scripts.end()) {
            // Copied before the count is lowered, so the test further down sees the old value: a
            // count of 2 gives the status to two requests, and the third, with 0, goes on to the
            // body. The copy also lets a slow body be sent without the lock.
            script = found->second;
            if (script.status != 0 && found->second.statusCount > 0) {
                --found->second.statusCount;
            }
        }
    }
    const bool keepAlive = request.keepAlive;
    if (script.server && script.digest &&
        !matchesDigest(logged.header("Authorization"), *script.server)) {
        const std::string challenge = std::string("WWW-Authenticate: Digest realm=\"") +
                                      kDigestRealm + "\", nonce=\"" + kDigestNonce +
                                      "\", qop=\"auth\", algorithm=MD5\r\n";
        // A body, as real servers send with a challenge; the client must not take it for data.
        const std::string page = "<html>authorization required</html>";
        return channel.sendAll(statusHead(401, challenge, page.size(), keepAlive) + page);
    }
    if (script.server && !script.digest &&
        !matchesBasic(logged.header("Authorization"), *script.server)) {
        return channel.sendAll(
            statusHead(401, "WWW-Authenticate: Basic realm=\"update server\"\r\n", 0, keepAlive));
    }
    if (script.status != 0 && script.statusCount != 0) {
        std::string extra;
        if (!script.location.empty()) {
            extra = "Location: " + script.location + "\r\n";
        }
        if (script.status == 401) {
            extra += "WWW-Authenticate: Basic realm=\"update server\"\r\n";
        }
        return channel.sendAll(statusHead(script.status, extra, 0, keepAlive));
    }
    if (script.fault == BodyFault::StallBeforeHeader) {
        channel.stall();
        return false;
    }
    if (script.fault == BodyFault::CloseBeforeHeader) {
        return false;
    }
    BodySource body;
    if (script.body) {
        body.text = *script.body;
        // A scripted body takes precedence over a file. The test for "/.." runs on the decoded
        // path, so "/%2e%2e" is caught too, as are names such as "/..x"; these get the same 404 as
        // a missing file.
        body.size = body.text.size();
    } else if (path.find("/..") != std::string::npos || !openFile(options.folder + path, body)) {
        return channel.sendAll(statusHead(404, "", 0, keepAlive));
    }
    return serveBody(channel, body, script, keepAlive);
}

bool UpdateTestServer::Impl::serveBody(Channel& channel, const BodySource& body,
                                       const PathScript& script, bool keepAlive) {
    const bool faulty = script.fault != BodyFault::None;
    const bool chunked = script.fault == BodyFault::CloseMidBody;
    std::string head;
    if (chunked) {
        // Chunked, so that the close is a broken body whatever the peer's reading.
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    } else {
        head = statusHead(200, "Content-Type: application/octet-stream\r\n", body.size,
                          keepAlive && !faulty);
    }
    if (!channel.sendAll(head)) {
        return false;
    }
    // A faulty body stops halfway: of 1001 bytes, 500 are sent. When stalling, the head has still
    // promised all 1001, so the client keeps waiting.
    const std::size_t limit = faulty ? body.size / 2 : body.size;
    // One slice goes out per 50 ms pause, hence a twentieth of the rate: 1000 bytes per second
    // gives slices of 50. The minimum of 1 keeps the loop moving at rates below 20.
    const std::size_t step = script.bytesPerSecond != 0
                                 ? std::max<std::size_t>(script.bytesPerSecond / 20, 1)
                                 : std::size_t{1} << 20;
    std::vector<char> scratch;
    for (std::size_t sent = 0; sent < limit;) {
        const std::size_t now = std::min(step, limit - sent);
        const char* bytes = body.slice(sent, now, scratch);
        if (bytes == nullptr) {
            return false;
        }
        if (chunked) {
            char size[32];
            // Chunk sizes are hexadecimal, so 50 bytes are announced as "32". now is at least 1
            // here, which matters because a chunk of size 0 would mark the body as complete.
            std::snprintf(size, sizeof size, "%zx\r\n", now);
            if (!channel.sendAll(size)) {
                return false;
            }
        }
        if (!channel.sendAll(bytes, now) || (chunked && !channel.sendAll("\r\n"))) {
            return false;
        }
        sent += now;
        if (script.bytesPerSecond != 0) {
            // Throttling paces the sender; nothing in a test waits on this.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (script.fault == BodyFault::StallMidBody) {
        channel.stall();
    }
    // After a fault the client's view of the stream is broken, so the connection must not be used
    // again.
    return !faulty;
}

void UpdateTestServer::Impl::tunnel(Channel& channel, const std::string& authority) {
    const std::size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
    if ((host != "127.0.0.1" && host != "localhost") || port <= 0 || port > 65535) {
        channel.sendAll(statusHead(403, "", 0, false));
        return;
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Connects to the loopback address for either accepted host name, so "localhost" is never
    // looked up.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (upstream >= 0) {
            close(upstream);
        }
        channel.sendAll(statusHead(502, "", 0, false));
        return;
    }
    if (!channel.sendAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
        close(upstream);
        return;
    }
    char buffer[16384];
    for (;;) {
        pollfd fds[3] = {{channel.fd(), POLLIN, 0}, {upstream, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // Ends the tunnel on stop, on a poll error, or when neither side has sent anything for the
        // idle time.
        if (poll(fds, 3, kIdleMilliseconds) <= 0 || fds[2].revents != 0) {
            break;
        }
        // Moves one buffer in one direction per turn. If both sides are ready the client goes
        // first, and the next poll reports the other again.
        const int from = fds[0].revents != 0 ? channel.fd() : upstream;
        const int to = from == upstream ? channel.fd() : upstream;
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0 || send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
            break;
        }
    }
    close(upstream);
}

// The issuer and its key remain the caller's; the new key and certificate are freed here once
// their PEM text is made.
TlsIdentity issueLoopbackIdentity(X509* issuer, EVP_PKEY* issuerKey) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 100);
    // Valid from a day ago, so that a client whose clock runs somewhat behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30 * 24 * 60 * 60);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                     std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers everything set above, so any new field or extension has to be added
    // before this.
    X509_sign(certificate, issuerKey, EVP_sha256());
    auto pemOf = [](auto write) {
        BIO* out = BIO_new(BIO_s_mem());
        write(out);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        // The data belongs to the BIO and must be copied before it is freed.
        std::string text(data, static_cast<std::size_t>(length));
        BIO_free(out);
        return text;
    };
    TlsIdentity identity;
    // The server's certificate comes first and the issuer second, the order in which start() reads
    // them.
    identity.certificatePem = pemOf([&](BIO* out) { PEM_write_bio_X509(out, certificate); }) +
                              pemOf([&](BIO* out) { PEM_write_bio_X509(out, issuer); });
    identity.keyPem = pemOf([&](BIO* out) {
        // Written without a cipher, so start() can load the key without a passphrase.
        PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

} // namespace tavrel::updateserver
