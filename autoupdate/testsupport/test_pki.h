// A certificate authority made at run time for tests, the repository builder and benchmarks: no
// key or certificate is ever stored in the tree. It holds a current root, an intermediate, a
// code-signing signer under the intermediate, signers that must be refused (expired, not yet
// valid, revoked, TLS-server-only, under a foreign root), the revocation lists of the root and
// the intermediate, and writes an installation's "tv_rootca.crt" and "tv.crl".
// Not for: installed programs (test and demo code only).
#pragma once

#include "autoupdate/verify/verification_tool_crypto.h"

#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::updatetest {

using VerificationToolCrypto::BioPtr;
using VerificationToolCrypto::EvpPkeyPtr;
using VerificationToolCrypto::MdCtxPtr;
using VerificationToolCrypto::X509Ptr;

enum class SignerKind { Good, Expired, NotYetValid, Revoked, TlsServerOnly, Foreign };
enum class ListAge { Current, PastNextUpdate };

struct Identity {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::string pem() const;
};

class TestPki {
  public:
    TestPki();

    const Identity& root() const { return root_; }
    const Identity& intermediate() const { return intermediate_; }
    const Identity& foreignRoot() const { return foreignRoot_; }
    const Identity& signer(SignerKind kind) const;

    // The certificates a manifest carries after the signer's: the intermediate, or none for the
    // signer under the foreign root.
    std::vector<std::string> chainPems(SignerKind kind) const;

    // The root's list (revoking nothing) and the intermediate's (revoking the revoked signer).
    std::string revocationListsPem(ListAge age = ListAge::Current) const;

    // Writes "tv_rootca.crt" (the root) and "tv.crl" into folder; false on failure.
    bool writeTrustFiles(const std::string& folder, ListAge age = ListAge::Current) const;

    // The signature of data by the signer, as base64 lines of 64 characters with line feeds.
    std::string signBase64(std::string_view data, SignerKind kind,
                           const EVP_MD* digest = EVP_sha256()) const;

  private:
    Identity root_;
    Identity intermediate_;
    Identity foreignRoot_;
    std::vector<Identity> signers_; // indexed by SignerKind
};

// Standard base64 of bytes in lines of lineLength characters, each ended by a line feed.
std::string base64Lines(std::string_view bytes, std::size_t lineLength = 64);

} // namespace tavrel::updatetest
