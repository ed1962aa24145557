// Writing "manifest.dat" for tests and the repository builder: a body of file lines, the
// signature, the signer certificate and the chain, each part replaceable so that tests can
// write every malformed variant the reader must refuse.
// Not for: installed programs (test and demo code only).
#pragma once

#include "autoupdate/testsupport/test_pki.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::updatetest {

struct ManifestFile {
    std::string path; // as written between the quotes
    std::uint64_t size = 0;
    std::string digest;
};

// One '"path" size digest' line per file.
std::string manifestBody(const std::vector<ManifestFile>& files);

// A listed file for the content at folder/relativePath, written with "\" separators, with its
// SHA-256 (or the digest given).
ManifestFile listedFile(const std::string& folder, const std::string& relativePath,
                        const EVP_MD* digest = EVP_sha256());

struct ManifestParts {
    std::string body;      // ends with its line feed, which opens the signature marker
    std::string signature; // base64 lines
    std::string certificate;
    std::vector<std::string> chain;
    std::string trailing; // bytes after the last certificate

    std::string text() const;
};

// The body signed by the signer with its chain (SHA-256 unless told).
ManifestParts signedManifest(const TestPki& pki, std::string body,
                             SignerKind kind = SignerKind::Good,
                             const EVP_MD* digest = EVP_sha256());

} // namespace tavrel::updatetest
