// The cryptographic half of package verification, on OpenSSL 3: decoding the signer and chain
// certificates, checking the manifest signature over SHA-256, checking the chain against the
// trust anchors and the revocation lists at the current time, and the file digests.
//
// A chain verifies only when every certificate in it chains to a trust anchor, is valid now, is
// not revoked (each issuer's list must be present; a list past its next-update date still
// counts, so an old installation can take the package that brings it a new one), and the signer
// carries the code-signing extended key usage.
// Not for: reading the manifest (verification_tool.h).
#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::VerificationToolCrypto {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The certificate of a PEM text; null when it does not decode.
X509Ptr X509_decode(std::string_view pem);

// The bytes of base64 text with line feeds; empty when it does not decode.
std::string base64_decode(std::string_view text);

// True when signature is a SHA-256 signature of data under key; throws ve_badsig when it does
// not match, ve_crypt when the check cannot be made.
bool verify_signature(std::string_view data, std::string_view signature, EVP_PKEY* key);

// True when certificate verifies as described above; throws ve_badcert when it does not,
// ve_crypt when the check cannot be made. An empty revocationListPath checks no revocation.
bool verify_certificate_path(X509* certificate, const std::string& trustAnchorPath,
                             const std::vector<X509*>& chain,
                             const std::string& revocationListPath);

// The chain check's callback: records each problem in the tracker. It accepts only an expired
// revocation list, and changes no other outcome.
int verify_callback(int ok, X509_STORE_CTX* context);

// The problem text of the context's current error, and the common name of its certificate.
std::string MakeErrString(X509_STORE_CTX* context, std::string& subject);

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

} // namespace tavrel::VerificationToolCrypto
