/*
 * Makes a throwaway certificate hierarchy in memory and signs data with it. The constructor
 * creates a root, an intermediate below it, a foreign root and one signer per kind, most of them
 * differing from the good one in a single respect. The other methods read these identities to give
 * out PEM texts, revocation lists, trust files and signatures. Keys are new for each object, so
 * what one TestPki signs does not verify against another's trust files.
 */
#include "autoupdate/testsupport/test_pki.h"

#include "autoupdate/testsupport/catalogue_writer.h"

#include <memory>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace tavrel::updatetest {
namespace {

// In seconds, the unit X509_gmtime_adj() takes.
constexpr long kDay = 24 * 60 * 60;

struct CrlFree {
    void operator()(X509_CRL* list) const { X509_CRL_free(list); }
};

// Throws rather than answering false, because the constructor has no other way to report a failed
// step.
void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

EvpPkeyPtr newKey() {
    // P-256: key generation is quick enough to make a whole PKI per test.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The context supplies the subject's key for "hash" and the issuer's key identifier for
    // "keyid:always".
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext() stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
}

// The two day counts are relative to now, negative ones in the past: -30 and -1 make a certificate
// that ran out yesterday.
struct CertificateRecipe {
    const char* commonName;
    long serial;
    long notBeforeDays;
    long notAfterDays;
    bool authority;
    const char* extendedUsage; // null: none
};

// Without an issuer the certificate is self-signed: it takes its own name as issuer and its own
// key for the signature.
Identity makeIdentity(const CertificateRecipe& recipe, const Identity* issuer) {
    Identity made{newKey(), X509Ptr(X509_new())};
    X509* certificate = made.certificate.get();
    require(certificate != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), recipe.serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), recipe.notBeforeDays * kDay);
    X509_gmtime_adj(X509_getm_notAfter(certificate), recipe.notAfterDays * kDay);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tavrel Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(recipe.commonName), -1, -1,
                               0);
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    // The public key must be in place before the subject key identifier is hashed from it. That
    // identifier comes next, because a self-signed certificate's authority identifier is read from
    // it.
    X509_set_pubkey(certificate, made.key.get());
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    if (recipe.authority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        // An authority needs both usages: one to sign certificates, the other to sign the
        // revocation lists below.
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    }
    if (recipe.extendedUsage != nullptr) {
        addExtension(certificate, issuerCertificate, NID_ext_key_usage, recipe.extendedUsage);
    }
    // Signing comes last, as a field changed afterwards would no longer match the signature.
    require(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signing a certificate");
    return made;
}

std::string revocationListPem(const Identity& issuer, const std::vector<const Identity*>& revoked,
                              ListAge age) {
    std::unique_ptr<X509_CRL, CrlFree> list(X509_CRL_new());
    require(list != nullptr, "revocation list");
    X509_CRL_set_version(list.get(), 1);
    X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer.certificate.get()));
    // A current list runs from one day ago to 30 days ahead; an old one from 30 days ago to 2 days
    // ago, so its next update is overdue.
    const bool old = age == ListAge::PastNextUpdate;
    ASN1_TIME* last = X509_gmtime_adj(nullptr, (old ? -30 : -1) * kDay);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, (old ? -2 : 30) * kDay);
    // The set1 calls copy the times, so both are freed further down; last also serves as the
    // revocation date until then.
    X509_CRL_set1_lastUpdate(list.get(), last);
    X509_CRL_set1_nextUpdate(list.get(), next);
    for (const Identity* member : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(member->certificate.get()));
        X509_REVOKED_set_revocationDate(entry, last);
        // The list takes ownership of the entry, so it is not freed here.
        X509_CRL_add0_revoked(list.get(), entry);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Sorting reorders the entries that get signed, so it has to happen before the signature.
    X509_CRL_sort(list.get());
    require(X509_CRL_sign(list.get(), issuer.key.get(), EVP_sha256()) > 0, "signing a list");
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(out.get(), list.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    // The data belongs to the memory BIO and must be copied before that is released on return.
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

std::string Identity::pem() const {
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Issuers are made before what they sign. The signers are pushed in the order of SignerKind,
// because signer() uses the kind's value as an index; a new kind needs its certificate at the
// matching place.
TestPki::TestPki() {
    root_ = makeIdentity({"Tavrel Test Root", 1, -1, 3650, true, nullptr}, nullptr);
    intermediate_ = makeIdentity({"Tavrel Test Intermediate", 2, -1, 3650, true, nullptr}, &root_);
    foreignRoot_ = makeIdentity({"Foreign Root", 3, -1, 3650, true, nullptr}, nullptr);
    const char* codeSigning = "codeSigning";
    signers_.push_back(
        makeIdentity({"Tavrel Update Signer", 10, -1, 3650, false, codeSigning}, &intermediate_));
    // Valid from 30 days ago until yesterday; the future signer below starts tomorrow.
    signers_.push_back(
        makeIdentity({"Expired Signer", 11, -30, -1, false, codeSigning}, &intermediate_));
    signers_.push_back(
        makeIdentity({"Future Signer", 12, 1, 30, false, codeSigning}, &intermediate_));
    signers_.push_back(
        makeIdentity({"Revoked Signer", 13, -1, 3650, false, codeSigning}, &intermediate_));
    signers_.push_back(
        makeIdentity({"TLS Server", 14, -1, 3650, false, "serverAuth"}, &intermediate_));
    signers_.push_back(
        makeIdentity({"Foreign Signer", 15, -1, 3650, false, codeSigning}, &foreignRoot_));
}

const Identity& TestPki::signer(SignerKind kind) const {
    // A kind with no certificate made for it throws std::out_of_range.
    return signers_.at(static_cast<std::size_t>(kind));
}

std::vector<std::string> TestPki::chainPems(SignerKind kind) const {
    // The foreign signer was issued directly by the foreign root, so there is no intermediate to
    // send, and nothing links it to the trusted root.
    if (kind == SignerKind::Foreign) {
        return {};
    }
    return {intermediate_.pem()};
}

std::string TestPki::revocationListsPem(ListAge age) const {
    // Each issuer signs its own list: the root's is empty, the intermediate's names the revoked
    // signer.
    return revocationListPem(root_, {}, age) +
           revocationListPem(intermediate_, {&signer(SignerKind::Revoked)}, age);
}

bool TestPki::writeTrustFiles(const std::string& folder, ListAge age) const {
    return writeWholeFile(folder + "/tv_rootca.crt", root_.pem()) &&
           writeWholeFile(folder + "/tv.crl", revocationListsPem(age));
}

std::string TestPki::signBase64(std::string_view data, SignerKind kind,
                                const EVP_MD* digest) const {
    MdCtxPtr context(EVP_MD_CTX_new());
    require(context && EVP_DigestSignInit(context.get(), nullptr, digest, nullptr,
                                          signer(kind).key.get()) == 1,
            "signature context");
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // With no buffer this call only asks for the largest possible size.
    require(EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) == 1, "sizing");
    std::string signature(length, '\0');
    require(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, bytes, data.size()) == 1,
            "signing");
    // An ECDSA signature varies in length: for P-256 up to 72 bytes are reserved and often 70 or
    // 71 used, so the unused tail is cut off.
    signature.resize(length);
    return base64Lines(signature);
}

std::string base64Lines(std::string_view bytes, std::size_t lineLength) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock() writes: 70
    // bytes need 4 * 24 + 1 = 97. The resize below drops the NUL.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    std::string lines;
    // The last line may be shorter: 96 characters at 64 a line give 64 and 32. Empty input gives
    // no line, and lineLength must not be zero or the loop would not advance.
    for (std::size_t offset = 0; offset < encoded.size(); offset += lineLength) {
        lines += encoded.substr(offset, lineLength);
        lines.push_back('\n');
    }
    return lines;
}

} // namespace tavrel::updatetest
