// Loopback TCP bulk transfer: pmv stream sends against a plain blocking send loop, and the TLS
// layer against OpenSSL's SSL_write loop on a raw socket. Each side sends to a receiver thread
// that reads and drops (decrypting for the TLS pair), so only the sending path differs.
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/ssl/pmv_ssl.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One iteration of each benchmark here hands over kChunk bytes, and SetBytesProcessed multiplies
// iterations by it, so the four rates compare only while they all share this constant.
constexpr std::uint32_t kChunk = 65535;
// The senders only read this buffer, so one filled copy serves every benchmark and run.
std::vector<char> chunk(kChunk, 'b');
std::string certificate_path;
std::string key_path;

// A self-signed certificate for 127.0.0.1, which the client also takes as its trust anchor.
void make_certificate() {
    // A non-empty path doubles as the "already made" flag. Google Benchmark may call a benchmark
    // function several times while it settles the iteration count, and two benchmarks need the
    // pair, so later calls reuse it.
    if (!certificate_path.empty()) {
        return;
    }
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // X.509 versions count from zero: 2 means v3, the version that may carry extensions such as
    // the alternative name added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Both limits are offsets in seconds from now, so the certificate is valid from an hour ago
    // until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer equal to subject, with the signature made by the same key, is what makes the
    // certificate self-signed and lets it serve as its own trust anchor.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // A client that checks its peer by IP address looks for an address entry in the alternative
    // names; the common name "bench" would not match 127.0.0.1.
    X509_EXTENSION* alt =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the original extension still has to be freed here. The -1
    // appends it.
    X509_add_ext(certificate, alt, -1);
    X509_EXTENSION_free(alt);
    // The signature covers all the fields set above, so signing has to stay the last change to the
    // certificate.
    X509_sign(certificate, key, EVP_sha256());
    certificate_path = "/tmp/pmv_bench_" + std::to_string(getpid()) + ".crt";
    key_path = "/tmp/pmv_bench_" + std::to_string(getpid()) + ".key";
    FILE* file = std::fopen(certificate_path.c_str(), "w");
    // The null test has to come first, as it guards the write. fclose is checked too because
    // buffered output may fail only when it is flushed.
    if (file == nullptr || PEM_write_X509(file, certificate) != 1 || std::fclose(file) != 0) {
        std::perror(certificate_path.c_str());
        std::exit(1);
    }
    file = std::fopen(key_path.c_str(), "w");
    if (file == nullptr ||
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        std::fclose(file) != 0) {
        std::perror(key_path.c_str());
        std::exit(1);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    (void)std::atexit([] {
        // The handler is registered while main runs, after the two global path strings were
        // constructed, so it runs before they are destroyed.
        unlink(certificate_path.c_str());
        unlink(key_path.c_str());
    });
}

// Accepts one connection on a loopback port and drops everything it reads, through TLS when
// asked.
class Receiver {
  public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
    // listening before the thread starts, so a client may connect at once and wait in the backlog
    // until accept runs. The thread comes last because run() uses listener_.
    explicit Receiver(bool tls) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        PMV_SOCKADDR address;
        pmv_construct_address(&address, "127.0.0.1", 0);
        bind(listener_, &address.sa, sizeof address.in);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, &address.sa, &length);
        port_ = pmv_sockaddr_port(&address);
        thread_ = std::thread([this, tls] { run(tls); });
    }
    // The join returns once run() has seen the connection end, so a sender must close its side
    // before the Receiver goes out of scope, or this blocks for good.
    ~Receiver() {
        thread_.join();
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    void run(bool tls) {
        const int fd = accept(listener_, nullptr, nullptr);
        std::vector<char> buffer(262144);
        if (!tls) {
            while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
            close(fd);
            return;
        }
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        SSL_CTX_use_certificate_file(context, certificate_path.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context, key_path.c_str(), SSL_FILETYPE_PEM);
        SSL* session = SSL_new(context);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) == 1) {
            while (SSL_read(session, buffer.data(), static_cast<int>(buffer.size())) > 0) {
            }
        }
        // SSL_set_fd leaves ownership of the descriptor with the caller, hence the separate close
        // after the session is freed. A failed handshake also ends here, without reading.
        SSL_free(session);
        SSL_CTX_free(context);
        close(fd);
    }
    int listener_;
    std::uint16_t port_;
    std::thread thread_;
};

bool connected_flag = false;
bool done_flag = false;
void on_connected(PMV*) {
    connected_flag = true;
}
void on_done(PMV*, int) {
    done_flag = true;
}

// Shared body of the two pmv benchmarks. It brings the library up and down on each call, connects,
// then keeps one send outstanding at a time by turning the main loop until the completion callback
// sets done_flag.
void run_pmv_sender(benchmark::State& state, bool tls) {
    pmv_log_set_level(2);
    pmv_register(2, 0);
    pmv_init();
    if (tls) {
        make_certificate();
        pmv_ssl_register(1);
        pmv_ssl_init(nullptr, nullptr, certificate_path.c_str(), nullptr);
    }
    {
        Receiver receiver(tls);
        PMV* sender = pmv_new_tcp(nullptr, "INADDR_ANY", 0, on_connected, nullptr, nullptr);
        if (tls) {
            pmv_ssl_enable(sender);
        }
        // An earlier call of this function leaves the flag true, and the wait below would then end
        // before this connection is up.
        connected_flag = false;
        pmv_connect_plus(sender, "127.0.0.1", receiver.port(), 0, 0);
        while (!connected_flag) {
            ev_run(pmv_get_main_loop(), EVRUN_ONCE);
        }
        for (auto _ : state) {
            // Cleared before the send, so a completion reported at any point after it is not lost.
            done_flag = false;
            if (pmv_send(sender, chunk.data(), kChunk, on_done) == PMV_RETURN_IN_PROGRESS) {
                while (!done_flag) {
                    ev_run(pmv_get_main_loop(), EVRUN_ONCE);
                }
            }
        }
        // The close has to happen inside this block: the receiver's destructor at its end waits
        // for the connection to finish.
        pmv_close(sender);
    }
    pmv_fini();
    if (tls) {
        pmv_ssl_fini();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}

int raw_connect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    PMV_SOCKADDR address;
    pmv_construct_address(&address, "127.0.0.1", port);
    connect(fd, &address.sa, sizeof address.in);
    return fd;
}

void BM_PmvSendBulk(benchmark::State& state) {
    run_pmv_sender(state, false);
}
// Wall-clock time sets the rate, since CPU time would leave out the time the sender spends blocked
// on a full socket.
BENCHMARK(BM_PmvSendBulk)->UseRealTime()->MinTime(1.0);

void BM_PlainSendLoopBulk(benchmark::State& state) {
    pmv_socket_init();
    {
        Receiver receiver(false);
        const int fd = raw_connect(receiver.port());
        for (auto _ : state) {
            for (std::size_t sent = 0; sent < kChunk;) {
                // send may take part of the chunk. If the first call takes 40000 bytes, the next
                // offers the remaining 25535 from offset 40000. MSG_NOSIGNAL turns a closed peer
                // into an error return instead of SIGPIPE.
                const ssize_t n = send(fd, chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_PlainSendLoopBulk)->UseRealTime()->MinTime(1.0);

void BM_PmvTlsSendBulk(benchmark::State& state) {
    run_pmv_sender(state, true);
}
BENCHMARK(BM_PmvTlsSendBulk)->UseRealTime()->MinTime(1.0);

void BM_OpensslWriteLoopBulk(benchmark::State& state) {
    make_certificate();
    {
        Receiver receiver(true);
        const int fd = raw_connect(receiver.port());
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(context, certificate_path.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL* session = SSL_new(context);
        SSL_set_fd(session, fd);
        SSL_connect(session);
        for (auto _ : state) {
            // On a blocking socket without partial-write mode, SSL_write returns success only
            // after the whole chunk is written, so no inner loop is needed. TLS records hold at
            // most 16384 bytes of plaintext, so a chunk takes at least four: three full ones and
            // 16383 bytes.
            SSL_write(session, chunk.data(), kChunk);
        }
        // Sends the close notification, on which the receiver's SSL_read stops returning data and
        // its loop ends.
        SSL_shutdown(session);
        SSL_free(session);
        SSL_CTX_free(context);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_OpensslWriteLoopBulk)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
