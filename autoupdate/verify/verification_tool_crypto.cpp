/*
 * Decodes PEM certificates and base64 text, checks a SHA-256 signature, and checks a certificate
 * against trust anchors and revocation lists. During the chain check OpenSSL calls
 * verify_callback, which puts each problem it does not forgive in the process-wide
 * CertificateTracker; throwBadCertificate then copies that record into a ve_badcert. Both checks
 * separate a refusal (ve_badsig, ve_badcert) from a check that could not be run (ve_crypt). When
 * OpenSSL refuses, its error queue is cleared, because a later ve_crypt would collect the
 * leftovers.
 */
#include "autoupdate/verify/verification_tool_crypto.h"

#include "autoupdate/verify/verify_exceptions.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tavrel::VerificationToolCrypto {
namespace {

using verify_exceptions::CertificateTracker;
using verify_exceptions::ve_badcert;
using verify_exceptions::ve_crypt;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
// Frees only the stack; the certificates on it stay owned by the caller of
// verify_certificate_path.
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Certificates are never encrypted: a PEM header asking for a password is refused instead of
// prompting on a terminal.
int noPassword(char*, int, int, void*) {
    return 0;
}

// Takes the text between "CN=" and the next "/" of the one-line subject, or its end. In
// "/C=XX/CN=Signer/O=Org" start is 6 and end is 15, so 15 - 6 - 3 = 6 characters, "Signer", are
// returned; without "CN=" the result is empty.
std::string commonName(X509* certificate) {
    char* line = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
    if (line == nullptr) {
        return "";
    }
    const std::string subject(line);
    OPENSSL_free(line);
    const std::size_t start = subject.find("CN=");
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = subject.find('/', start);
    return subject.substr(start + 3,
                          end == std::string::npos ? std::string::npos : end - start - 3);
}

[[noreturn]] void throwBadCertificate() {
    const CertificateTracker& tracker = CertificateTracker::GetInstance();
    throw ve_badcert(tracker.subjects(), tracker.problems());
}

void requireCodeSigning(X509* certificate) {
    // OpenSSL reports all usage bits as set for a certificate without the extension, so without
    // this flag test such a certificate would pass.
    const bool hasUsage = (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
    if (!hasUsage || (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) {
        const std::string subject = commonName(certificate);
        CertificateTracker::GetInstance().AddProblem(
            "certificate not allowed for code signing; " + subject, subject);
        throwBadCertificate();
    }
}

} // namespace

X509Ptr X509_decode(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
}

std::string base64_decode(std::string_view text) {
    // Four characters give at most three bytes, and 3 spare bytes cover the rounding: "YWJj" with
    // a line feed is 5 characters, so 5 / 4 * 3 + 3 = 6 bytes are reserved and resize cuts them to
    // 3.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    if (context == nullptr) {
        return "";
    }
    EVP_DecodeInit(context);
    int length = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    // EVP_DecodeUpdate returns 0 when padding has ended the data and 1 when more may follow, so
    // only a negative result is an error; EVP_DecodeFinal refuses a leftover that is not a full
    // group of four.
    const bool decoded =
        EVP_DecodeUpdate(context, out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) >= 0 &&
        EVP_DecodeFinal(context, out + length, &last) == 1;
    EVP_ENCODE_CTX_free(context);
    if (!decoded) {
        return "";
    }
    bytes.resize(static_cast<std::size_t>(length + last));
    return bytes;
}

bool verify_signature(std::string_view data, std::string_view signature, EVP_PKEY* key) {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        throw ve_crypt("Error verifying signature");
    }
    const int verified = EVP_DigestVerify(
        context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (verified == 1) {
        return true;
    }
    if (verified == 0) {
        ERR_clear_error();
        throw verify_exceptions::ve_badsig();
    }
    throw ve_crypt("Error verifying signature");
}

bool verify_certificate_path(X509* certificate, const std::string& trustAnchorPath,
                             const std::vector<X509*>& chain,
                             const std::string& revocationListPath) {
    // The context is declared last so that it is freed first, while the store and stack it points
    // to still exist.
    std::unique_ptr<STACK_OF(X509), StackFree> stack(sk_X509_new_null());
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
    if (!stack) {
        throw ve_crypt("Error creating certificate stack");
    }
    for (X509* member : chain) {
        if (sk_X509_push(stack.get(), member) <= 0) {
            throw ve_crypt("Error creating certificate stack");
        }
    }
    if (!store) {
        throw ve_crypt("Error creating X509_STORE object");
    }
    // Must come before X509_STORE_CTX_init, which copies the callback from the store into the
    // context.
    X509_STORE_set_verify_cb(store.get(), verify_callback);
    if (X509_STORE_load_file(store.get(), trustAnchorPath.c_str()) != 1) {
        throw ve_crypt("Error loading trusted certificates file");
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (lookup == nullptr) {
        throw ve_crypt("Error creating X509_LOOKUP object");
    }
    if (!revocationListPath.empty()) {
        if (X509_load_crl_file(lookup, revocationListPath.c_str(), X509_FILETYPE_PEM) <= 0) {
            throw ve_crypt("Error loading revocation list file");
        }
        // CRL_CHECK alone covers only the signer's certificate; CRL_CHECK_ALL extends it to the
        // whole chain and has no effect without the first flag.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (!context) {
        throw ve_crypt("Error creating X509_STORE_CTX object");
    }
    // The chain certificates only help to build a path; trust comes from the store.
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate, stack.get()) != 1) {
        throw ve_crypt("Error initialising verification context");
    }
    const int verified = X509_verify_cert(context.get());
    if (verified == 0) {
        ERR_clear_error();
        throwBadCertificate();
    }
    if (verified != 1) {
        throw ve_crypt("Verifying certificate");
    }
    requireCodeSigning(certificate);
    return true;
}

// The forgiven error returns before anything is recorded, so it does not appear among the
// tracker's problems. Any other failure is recorded and passed back as 0, which ends OpenSSL's
// check.
int verify_callback(int ok, X509_STORE_CTX* context) {
    if (ok != 0) {
        return ok;
    }
    // An old revocation list still names what it revoked; only its age is forgiven.
    if (context != nullptr && X509_STORE_CTX_get_error(context) == X509_V_ERR_CRL_HAS_EXPIRED) {
        return 1;
    }
    try {
        std::string subject;
        const std::string problem =
            context != nullptr ? MakeErrString(context, subject) : "OpenSSL store not available.";
        CertificateTracker::GetInstance().AddProblem(problem, subject);
    } catch (...) {
        // Out of memory inside OpenSSL's call: the failure itself still stands.
    }
    return ok;
}

std::string MakeErrString(X509_STORE_CTX* context, std::string& subject) {
    std::string text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    if (X509* current = X509_STORE_CTX_get_current_cert(context)) {
        subject = commonName(current);
    }
    return text + "; " + subject;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        // Where char is signed, a byte from 0x80 up would give a negative index without this cast.
        // For 0xa7 the high half is 10, "a", and the low half 7, giving "a7".
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(kDigits[value >> 4]);
        text.push_back(kDigits[value & 0x0f]);
    }
    return text;
}

} // namespace tavrel::VerificationToolCrypto
