// Feeds the signature and chain check certificate blocks, signatures, trust anchors and
// revocation lists that are either fuzzed bytes or real ones from a test PKI with fuzzed bytes
// changed, so that the DER readers and the chain logic are both reached. Nothing may crash,
// leak or hang.
#include "autoupdate/testsupport/manifest_writer.h"
#include "autoupdate/testsupport/test_pki.h"
#include "autoupdate/verify/verification_tool.h"
#include "autoupdate/verify/verify_exceptions.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <unistd.h>

namespace {

using namespace tavrel;

struct Material {
    std::string body;
    std::string signerDer;
    std::string intermediateDer;
    std::string signature;
    std::string anchors;
    std::string lists;
    std::string folder;
};

std::string derOf(const updatetest::Identity& identity) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(identity.certificate.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

const Material& material() {
    static const Material made = [] {
        const updatetest::TestPki pki;
        Material m;
        m.body = "\"a\" 1 " + std::string(64, 'a') + "\n";
        m.signerDer = derOf(pki.signer(updatetest::SignerKind::Good));
        m.intermediateDer = derOf(pki.intermediate());
        m.signature = VerificationToolCrypto::base64_decode(
            pki.signBase64(m.body, updatetest::SignerKind::Good));
        m.anchors = pki.root().pem();
        m.lists = pki.revocationListsPem();
        // Plain bytes, so that the clean-up at exit never meets a destroyed object.
        static char folder[] = "/tmp/tv-chainfuzz.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        m.folder = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        // One real check first, so that OpenSSL's lazily filled tables are not taken for leaks.
        VerificationTool::digest_buffer_checker checker;
        checker.body = m.body;
        checker.certificate = pki.signer(updatetest::SignerKind::Good).pem();
        checker.chain = pki.chainPems(updatetest::SignerKind::Good);
        checker.signature = updatetest::base64Lines(m.signature);
        pki.writeTrustFiles(m.folder);
        if (!checker.verify_all(m.folder + "/tv_rootca.crt", m.folder + "/tv.crl")) {
            std::abort();
        }
        return m;
    }();
    return made;
}

// The real bytes with fuzzed changes, or fuzzed bytes.
std::string part(FuzzedDataProvider& input, const std::string& real) {
    if (!input.ConsumeBool()) {
        return input.ConsumeRandomLengthString(4096);
    }
    std::string bytes = real;
    const int edits = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
        bytes[at] = input.ConsumeIntegral<char>();
    }
    return bytes;
}

std::string pem(const std::string& der) {
    return "-----BEGIN CERTIFICATE-----\n" + updatetest::base64Lines(der) +
           "-----END CERTIFICATE-----\n";
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Material& real = material();
    FuzzedDataProvider input(data, size);
    VerificationTool::digest_buffer_checker checker;
    checker.body = real.body;
    checker.certificate = pem(part(input, real.signerDer));
    checker.chain = {pem(part(input, real.intermediateDer))};
    checker.signature = updatetest::base64Lines(part(input, real.signature));
    const std::string anchors = real.folder + "/tv_rootca.crt";
    const std::string lists = real.folder + "/tv.crl";
    write(anchors, part(input, real.anchors));
    write(lists, part(input, real.lists));
    try {
        (void)checker.verify_all(anchors, lists);
    } catch (const verify_exceptions::ve_base&) {
    }
    return 0;
}
