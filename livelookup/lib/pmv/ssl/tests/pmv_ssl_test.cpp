/*
 * Runs TLS server and client sessions against each other over loopback, inside one process and one
 * event loop. The suite first writes a CA certificate and three server identities to a temporary
 * directory; start() then brings up the library with one of those identities and opens a listener.
 * Callbacks gather connected and closed objects, received bytes and log lines in file-scope
 * variables, and the tests drive the loop until those variables show the expected state. Each
 * start() needs a matching TearDown(), and the session and object counts at the end of a test show
 * whether a close released what it held.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/ssl/pmv_ssl.h"
#include "platform/testsupport/eventually.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Certificates for the tests, made here with OpenSSL: two CAs, and server certificates for an
// address signed by one of them.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    // The identity owns both pointers. OpenSSL's free functions accept null, so a partly built
    // identity can be destroyed too. A copy would free the same objects twice, so identities are
    // passed by reference or pointer.
    ~Identity() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

// Builds the extension from OpenSSL's text syntax and appends it (-1 means at the end).
// X509_add_ext stores its own copy, so the local one is freed here. A failed ASSERT leaves only
// this function; the caller runs on.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signed by issuer, or by itself when issuer is null.
void make_identity(Identity& made, const char* common_name, const Identity* issuer,
                   const char* ip_address) {
    made.key = EVP_EC_gen("P-256");
    made.certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions.
    X509_set_version(made.certificate, 2);
    // The counter lives across calls, so certificates from the same CA get different serial
    // numbers.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), serial++);
    // Valid from an hour ago until a day from now, so the certificate is already in force when the
    // handshake checks it.
    X509_gmtime_adj(X509_getm_notBefore(made.certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made.certificate), 86400);
    X509_set_pubkey(made.certificate, made.key);
    X509_NAME* name = X509_get_subject_name(made.certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pmv tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself, so its subject must be
    // filled in before it is copied to the issuer name.
    X509* signer = issuer != nullptr ? issuer->certificate : made.certificate;
    X509_set_issuer_name(made.certificate, X509_get_subject_name(signer));
    // No address means a CA, which needs the right to sign certificates; an address means a
    // server, and the address goes into the subject alternative name, where the client's address
    // check looks.
    if (ip_address == nullptr) {
        add_extension(made.certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(made.certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        const std::string alt = std::string("IP:") + ip_address;
        add_extension(made.certificate, signer, NID_subject_alt_name, alt.c_str());
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature size, or 0 on failure.
    ASSERT_GT(X509_sign(made.certificate, issuer != nullptr ? issuer->key : made.key, EVP_sha256()),
              0);
}

// Writes whichever of the two is given, so the same helper makes certificate files and key files.
// The result of fclose is checked because buffered data may fail to reach the disk only then.
void write_pem(const std::string& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    if (certificate != nullptr) {
        PEM_write_X509(file, certificate);
    }
    if (key != nullptr) {
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    ASSERT_EQ(std::fclose(file), 0);
}

// What the callbacks saw, in order of arrival. start() empties all four, so nothing leaks from one
// test or loop round into the next.
std::vector<PMV*> connected;
std::vector<PMV*> closed;
std::string received;
std::vector<std::string> warnings;

void on_connected(PMV* object) {
    connected.push_back(object);
}
void on_closed(PMV* object) {
    closed.push_back(object);
}
// The unread bytes lie between in_consumed and in_total. They are copied out before the buffer is
// cleared for the next read.
void on_read(PMV* object, std::uint32_t) {
    received.append(object->in_buf + object->in_consumed, object->in_total - object->in_consumed);
    pmv_buf_clear(object);
}
// The server side echoes what it reads, through a ring of queued copies.
void echo_read(PMV* object, std::uint32_t) {
    // The input buffer is cleared before the send, so the bytes must live elsewhere while they are
    // queued. A slot is used again after 32 reads; an echo still pending by then would be
    // overwritten.
    static char copies[32][PMV_BUF_SIZE];
    static PMV_BUFFER buffers[32];
    static unsigned next = 0;
    const unsigned slot = next++ % 32;
    const std::uint32_t length = object->in_total - object->in_consumed;
    std::memcpy(copies[slot], object->in_buf + object->in_consumed, length);
    pmv_buf_clear(object);
    pmv_buffer_construct(&buffers[slot], copies[slot], length, length);
    pmv_send_buffer(object, &buffers[slot]);
}
void keep_lines(std::uint32_t, const char* line) {
    warnings.emplace_back(line);
}

class PmvSslTest : public ::testing::Test {
  protected:
    // The files are made once for the whole suite. "stranger" has the right address but an unknown
    // signer, and "elsewhere" has the trusted signer but another address, so each breaks exactly
    // one check.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/pmvsslXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // mkdtemp replaces the X characters in place, so the path is copied only after the call.
        dir_ = new std::string(pattern);
        Identity trusted_ca;
        Identity unknown_ca;
        Identity good;
        Identity stranger;
        Identity elsewhere;
        make_identity(trusted_ca, "pmv trusted root", nullptr, nullptr);
        make_identity(unknown_ca, "pmv unknown root", nullptr, nullptr);
        make_identity(good, "pmv server", &trusted_ca, "127.0.0.1");
        make_identity(stranger, "pmv server", &unknown_ca, "127.0.0.1");
        make_identity(elsewhere, "pmv server", &trusted_ca, "192.0.2.1");
        // Only the trusted root goes to disk; the unknown root is used for signing and then
        // dropped, so no session can be told to trust it.
        write_pem(file("ca.pem"), trusted_ca.certificate, nullptr);
        for (const auto& [name, identity] :
             {std::pair{"good", &good}, {"stranger", &stranger}, {"elsewhere", &elsewhere}}) {
            write_pem(file(std::string(name) + ".crt"), identity->certificate, nullptr);
            write_pem(file(std::string(name) + ".key"), nullptr, identity->key);
        }
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + *dir_).c_str());
        delete dir_;
    }
    static std::string file(const std::string& name) { return *dir_ + "/" + name; }

    // The server presents the named certificate; the client trusts only the trusted CA.
    void start(const char* server_identity, std::uint32_t sessions = 4) {
        // The log hook is set before the library starts, and pmv_register and pmv_init come before
        // the SSL calls. The six objects registered here are the id range a later test scans.
        pmv_log_set_level(3);
        pmv_log_hook_line_out(keep_lines);
        pmv_register(6, 0);
        ASSERT_EQ(pmv_init(), PMV_RETURN_OK);
        pmv_ssl_register(sessions);
        const std::string certificate = file(std::string(server_identity) + ".crt");
        const std::string key = file(std::string(server_identity) + ".key");
        const std::string ca = file("ca.pem");
        ASSERT_EQ(pmv_ssl_init(certificate.c_str(), key.c_str(), ca.c_str(), nullptr),
                  PMV_RETURN_OK);
        connected.clear();
        closed.clear();
        received.clear();
        warnings.clear();
        // Port 0 lets the system pick a free port, which connect_client() reads back from the
        // listener, so parallel runs do not collide.
        listener_ = pmv_new_tcp(nullptr, "127.0.0.1", 0, on_connected, echo_read, on_closed);
        pmv_ssl_enable(listener_);
        ASSERT_EQ(pmv_listen_plus(listener_, 0, 0, 0), PMV_RETURN_OK);
    }
    // Objects go down before the SSL layer they may still use, and the log hook is removed last.
    void TearDown() override {
        EXPECT_EQ(pmv_fini(), PMV_RETURN_OK);
        pmv_ssl_fini();
        pmv_log_hook_line_out(nullptr);
    }
    PMV* connect_client() {
        PMV* client = pmv_new_tcp(nullptr, "INADDR_ANY", 0, on_connected, on_read, on_closed);
        pmv_ssl_enable(client);
        EXPECT_EQ(pmv_connect_plus(client, "127.0.0.1", pmv_get_local_port(listener_), 0, 0),
                  PMV_RETURN_OK);
        return client;
    }
    // Both ends of a connection are served by this loop, so the test must keep turning it while it
    // waits. Each step is one non-blocking pass and a pause of 1 ms, for up to 30 seconds.
    template <typename Condition> static bool run_until(Condition condition) {
        return tavrel::testing::eventually(condition, std::chrono::seconds(30), [] {
            ev_run(pmv_get_main_loop(), EVRUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    static bool logged(const char* text) {
        for (const std::string& line : warnings) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static std::string* dir_;
    PMV* listener_ = nullptr;
};
std::string* PmvSslTest::dir_ = nullptr;

TEST_F(PmvSslTest, HandshakeAndEchoBothWaysThenACleanCloseGivesEndOfFile) {
    start("good");
    PMV* client = connect_client();
    // Two entries, since the client and the accepted server object each report; the order is not
    // fixed, so the server is whichever is not the client.
    ASSERT_TRUE(run_until([] { return connected.size() == 2; }));
    PMV* server = connected[0] == client ? connected[1] : connected[0];
    std::uint32_t* verified;
    char* cipher;
    std::uint32_t* bits;
    char* version;
    pmv_ssl_get_info(client, &verified, &cipher, &bits, &version);
    EXPECT_EQ(*verified, 1u);
    EXPECT_GE(*bits, 128u);
    EXPECT_NE(std::string(cipher), "");
    EXPECT_TRUE(std::string(version) == "TLSv1.3" || std::string(version) == "TLSv1.2") << version;
    char text[64];
    // The returned length leaves out the NUL: "pmv server" has 10 characters and "pmv trusted
    // root" has 16.
    EXPECT_EQ(pmv_ssl_get_peer_CN(client, text, sizeof text), 10u);
    EXPECT_STREQ(text, "pmv server");
    EXPECT_EQ(pmv_ssl_get_peer_issuer(client, text, sizeof text), 16u);
    EXPECT_STREQ(text, "pmv trusted root");

    // Larger than one receive buffer, so the echo runs through several reads and writes.
    std::string message;
    // Counting up makes every part of the text different, so a lost or swapped piece would show.
    // The numbers 0 to 999 give 3890 bytes, and 1000 to 1221 add 222 times 5, which makes exactly
    // 5000.
    for (int i = 0; message.size() < 5000; ++i) {
        message += std::to_string(i) + ",";
    }
    EXPECT_EQ(pmv_send(client, message.data(), static_cast<std::uint32_t>(message.size()),
                       [](PMV*, int) {}),
              PMV_RETURN_OK);
    ASSERT_TRUE(run_until([&] { return received.size() >= message.size(); }));
    EXPECT_EQ(received, message);

    EXPECT_EQ(pmv_close(client), PMV_RETURN_OK);
    // The close notification reaches the server's socket.
    ASSERT_TRUE(tavrel::testing::eventually([server] {
        // Only polls the socket and does not turn the loop, so the end of file is left for the
        // direct pmv_ssl_read below to report.
        pollfd readable{server->socket, POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }));
    EXPECT_EQ(pmv_ssl_read(server), PMV_RETURN_END_OF_FILE);
    // Only the server appears: the client was closed by the test's own pmv_close, which does not
    // call its close callback.
    EXPECT_EQ(closed, std::vector<PMV*>{server});
    EXPECT_EQ(pmv_ssl_diag_get_free_count(), 4u);
    EXPECT_EQ(pmv_diag_get_used_count(), 1u); // the listener
}

TEST_F(PmvSslTest, UntrustedOrMisaddressedServerIsRefusedAndTheClientClosed) {
    for (const char* identity : {"stranger", "elsewhere"}) {
        SCOPED_TRACE(identity);
        start(identity);
        PMV* client = connect_client();
        ASSERT_TRUE(run_until(
            [client] { return std::find(closed.begin(), closed.end(), client) != closed.end(); }));
        // The server side is not checked here; what matters is that the client never reported a
        // connection to a peer it refused.
        EXPECT_TRUE(std::find(connected.begin(), connected.end(), client) == connected.end());
        EXPECT_TRUE(logged("certificate verify failed")) << identity;
        EXPECT_EQ(client->ssl_id, -1);
        // Ends this round by hand so that the next start() finds the library down.
        TearDown();
    }
    start("good"); // for the fixture's own TearDown
}

TEST_F(PmvSslTest, AllSessionsInUseIsAWarningAndTheObjectStaysPlain) {
    start("good", 1);
    int other = -1;
    PMV* pair = pmv_new_socketpair(nullptr, &other, nullptr, on_read, on_closed);
    PMV* client = connect_client(); // takes the one session once connected
    // Waits on the free count and not on the connected callback, since the empty pool is the state
    // this test needs.
    ASSERT_TRUE(run_until([] { return pmv_ssl_diag_get_free_count() == 0; }));
    EXPECT_EQ(pmv_ssl_connect(pair), PMV_RETURN_NO_UNUSED_ELEMENTS);
    EXPECT_TRUE(logged("ran out of SSL connections; SSL concurrency too high"));
    EXPECT_EQ(pair->flags & PMV_FLAG_IS_SSL, 0u);
    EXPECT_EQ(pair->ssl_id, -1);
    pmv_close(client);
    // The far end of the pair is a bare descriptor that the test owns.
    close(other);
}

TEST_F(PmvSslTest, CloseDuringTheHandshakeIsUncleanAndFreesEverything) {
    start("good");
    // A raw peer that connects and never speaks: the server session stays in its handshake.
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    PMV_SOCKADDR address;
    pmv_construct_address(&address, "127.0.0.1", pmv_get_local_port(listener_));
    ASSERT_EQ(connect(peer, &address.sa, sizeof address.in), 0);
    // One of the four sessions is taken as soon as the server side starts its handshake, although
    // the peer has sent nothing.
    ASSERT_TRUE(run_until([] { return pmv_ssl_diag_get_free_count() == 3; }));
    PMV* server = nullptr;
    // The accepted object is found by walking the registered ids 0 to 5: it is the valid one that
    // is not the listener and holds a session.
    for (std::uint32_t id = 0; id < 6; ++id) {
        PMV* object = pmv_from_id(id);
        if (object != listener_ && pmv_is_valid(object) && object->ssl_id >= 0) {
            server = object;
        }
    }
    ASSERT_NE(server, nullptr);
    // The close still returns OK; that it was unclean shows only in the log line.
    EXPECT_EQ(pmv_close(server), PMV_RETURN_OK);
    EXPECT_TRUE(
        logged("SSL shutdown: cannot shutdown in state CONNECTED; doing an unclean shutdown"));
    EXPECT_EQ(pmv_ssl_diag_get_free_count(), 4u);
    EXPECT_EQ(pmv_diag_get_used_count(), 1u);
    close(peer);
}

} // namespace
